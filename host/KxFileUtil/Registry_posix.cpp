// Registry values kept in a SQLite store shared with other processes (the
// settings UI, the control tool, tests). Each call opens its own connection:
// the store's location is read from the environment every time, and no
// connection state is shared between the threads that call in unserialised.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "KxFileUtil.h"
#include "linux_paths.h"
#include "linux_text.h"

namespace {

// Other processes may hold the write lock briefly; wait well past the 2 s
// that the store's users are promised before giving up on a call.
constexpr int kBusyTimeoutMs = 5000;
constexpr unsigned kStateDirMode = 0755;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS registry_values ("
    " root  TEXT    NOT NULL,"
    " key   TEXT    NOT NULL COLLATE NOCASE,"
    " name  TEXT    NOT NULL COLLATE NOCASE,"
    " type  INTEGER NOT NULL,"
    " value         NOT NULL,"
    " PRIMARY KEY (root, key, name))";
constexpr const char* kSelect = "SELECT type, value FROM registry_values WHERE root = ?1 AND key = ?2 AND name = ?3";
constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO registry_values (root, key, name, type, value) VALUES (?1, ?2, ?3, ?4, ?5)";

// Root names as the store keeps them; any other root is not supported.
const char* RootName(HKEY root) {
    if (root == HKEY_USERS) return "HKEY_USERS";
    if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
    return nullptr;
}

class Connection {
public:
    Connection() = default;
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Open(const std::string& path, int flags) {
        Close();
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
        db_ = db;  // a failed open still hands back a handle that must be closed
        if (rc != SQLITE_OK) {
            Close();
            return false;
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        return true;
    }
    void Close() {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    sqlite3* Get() const { return db_; }
    bool Exec(const char* sql) const { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Valid() const { return stmt_ != nullptr; }
    sqlite3_stmt* Get() const { return stmt_; }
    bool BindText(int index, const std::string& text) const {
        return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
               SQLITE_OK;
    }
    bool BindInt(int index, std::int64_t value) const { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

std::string StorePath() {
    const char* env = std::getenv("SMARTCAM_REGISTRY");
    if (env != nullptr && env[0] != '\0') return env;
    return compat::StateDir() + "/registry.db";
}

// Address of a value in the store's terms: root name and UTF-8 key and name.
struct ValueAddress {
    const char* root = nullptr;
    std::string key;
    std::string name;
};

bool MakeAddress(HKEY root, const std::wstring& subKey, const std::wstring& valueName, ValueAddress& out) {
    out.root = RootName(root);
    return out.root != nullptr && compat::WideToUtf8(subKey, out.key) && compat::WideToUtf8(valueName, out.name);
}

// Reading never creates the store: a missing file is simply "no value".
bool OpenForRead(Connection& conn) { return conn.Open(StorePath(), SQLITE_OPEN_READWRITE); }

bool OpenForWrite(Connection& conn) {
    const char* env = std::getenv("SMARTCAM_REGISTRY");
    if (env == nullptr || env[0] == '\0') compat::MakeDirs(compat::StateDir(), kStateDirMode);
    if (!conn.Open(StorePath(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return false;
    // Another writer may be switching a new store to WAL at this moment; it
    // ends in WAL either way, so only a real failure (a damaged file) counts.
    Statement wal(conn.Get(), "PRAGMA journal_mode=WAL");
    if (!wal.Valid()) return false;
    const int rc = sqlite3_step(wal.Get());
    return rc == SQLITE_ROW || rc == SQLITE_DONE || rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// One row of the value, stepped and ready to read; false when there is none.
bool LookUp(const ValueAddress& address, const Statement& select) {
    if (!select.Valid()) return false;
    if (!select.BindText(1, address.root) || !select.BindText(2, address.key) || !select.BindText(3, address.name))
        return false;
    return sqlite3_step(select.Get()) == SQLITE_ROW;
}

// The value as one committed transaction; a failure leaves the store as it was.
bool Store(const ValueAddress& address, std::int64_t type, const std::int64_t* intValue, const std::string* text) {
    Connection conn;
    if (!OpenForWrite(conn)) return false;
    if (!conn.Exec("BEGIN IMMEDIATE")) return false;
    bool ok = conn.Exec(kCreateTable);
    if (ok) {
        Statement upsert(conn.Get(), kUpsert);
        ok = upsert.Valid() && upsert.BindText(1, address.root) && upsert.BindText(2, address.key) &&
             upsert.BindText(3, address.name) && upsert.BindInt(4, type) &&
             (intValue != nullptr ? upsert.BindInt(5, *intValue) : upsert.BindText(5, *text)) &&
             sqlite3_step(upsert.Get()) == SQLITE_DONE;
    }
    if (ok) ok = conn.Exec("COMMIT");
    if (!ok) conn.Exec("ROLLBACK");
    return ok;
}

// Looks a value up and hands its row to read, only when the value has the
// given registry type and is stored as the given SQLite type.
template <class Read>
bool ReadValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, DWORD type, int storage,
               Read read) {
    try {
        ValueAddress address;
        if (!MakeAddress(root, subKey, valueName, address)) return false;
        Connection conn;
        if (!OpenForRead(conn)) return false;
        Statement select(conn.Get(), kSelect);
        if (!LookUp(address, select)) return false;
        sqlite3_stmt* row = select.Get();
        if (sqlite3_column_type(row, 0) != SQLITE_INTEGER || sqlite3_column_int64(row, 0) != type) return false;
        if (sqlite3_column_type(row, 1) != storage) return false;
        return read(row);
    } catch (...) {
        return false;
    }
}

}  // namespace

bool Registry::GetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, int& value,
                        REGSAM /*access*/) {
    return ReadValue(root, subKey, valueName, REG_DWORD, SQLITE_INTEGER, [&](sqlite3_stmt* row) {
        const std::int64_t stored = sqlite3_column_int64(row, 1);
        // A DWORD written by another tool as unsigned reads back as its int bit pattern.
        if (stored < std::numeric_limits<std::int32_t>::min() || stored > std::numeric_limits<std::uint32_t>::max())
            return false;
        value = static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(stored)));
        return true;
    });
}

bool Registry::GetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, std::wstring& value,
                        REGSAM /*access*/) {
    return ReadValue(root, subKey, valueName, REG_SZ, SQLITE_TEXT, [&](sqlite3_stmt* row) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
        const int bytes = sqlite3_column_bytes(row, 1);  // after column_text, as SQLite asks
        std::string utf8;
        if (text != nullptr && bytes > 0) utf8.assign(text, static_cast<std::size_t>(bytes));
        std::wstring wide;
        if (!compat::Utf8ToWide(utf8, wide)) return false;
        value = std::move(wide);
        return true;
    });
}

bool Registry::SetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, const int& value,
                        REGSAM /*access*/) {
    try {
        ValueAddress address;
        if (!MakeAddress(root, subKey, valueName, address)) return false;
        const std::int64_t stored = value;
        return Store(address, REG_DWORD, &stored, nullptr);
    } catch (...) {
        return false;
    }
}

bool Registry::SetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName,
                        const std::wstring& value, REGSAM /*access*/) {
    try {
        ValueAddress address;
        if (!MakeAddress(root, subKey, valueName, address)) return false;
        std::string text;
        if (!compat::WideToUtf8(value, text)) return false;
        return Store(address, REG_SZ, nullptr, &text);
    } catch (...) {
        return false;
    }
}
