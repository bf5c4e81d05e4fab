// Registry values over the shared SQLite store: round trips, type rules,
// case rules, other processes reading and writing, and bad stores.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KxFileUtil.h"

namespace fs = std::filesystem;

namespace {

// Exercises Registry::GetValue and Registry::SetValue on a store that each test has to itself. The
// four short helpers fix the access mask and default the key and root, so a test names only what
// it varies. SetUp points SMARTCAM_REGISTRY at a path in a temporary folder but creates no file
// there; the first successful write does that. Sql opens the same file on its own connection to
// inspect rows or plant unusual ones. Tests switch stores midway by changing the environment
// variable, so the path must be looked up again after a change.
const std::wstring kKey = L"S-1-22-1-1000\\SOFTWARE\\Kestrix\\Pelmora\\SmartCamera";

// The type of out decides which stored type can match. On failure out keeps its old value, which
// several tests check with a marker value.
bool GetInt(const std::wstring& name, int& out, const std::wstring& key = kKey, HKEY root = HKEY_USERS) {
    return Registry::GetValue(root, key, name, out, KEY_ALL_ACCESS);
}
bool GetStr(const std::wstring& name, std::wstring& out, const std::wstring& key = kKey, HKEY root = HKEY_USERS) {
    return Registry::GetValue(root, key, name, out, KEY_ALL_ACCESS);
}
bool SetInt(const std::wstring& name, int v, const std::wstring& key = kKey, HKEY root = HKEY_USERS) {
    return Registry::SetValue(root, key, name, v, KEY_ALL_ACCESS);
}
bool SetStr(const std::wstring& name, const std::wstring& v, const std::wstring& key = kKey,
            HKEY root = HKEY_USERS) {
    return Registry::SetValue(root, key, name, v, KEY_ALL_ACCESS);
}

// Runs body in a forked process; its result is the child's exit code (0 = pass).
int InChildProcess(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // _exit ends the child at once, without exit handlers or a flush of stdio buffers copied from
    // the parent, so the child cannot run or print the rest of the test program.
    if (pid == 0) ::_exit(body());
    int status = 0;
    // A failed wait or a child killed by a signal gives -1, which no exit code can equal because
    // those lie between 0 and 255.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/smartcam-regtest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Only the path is chosen here. ReadingNeverCreatesTheStore needs the file itself to be
        // absent at the start.
        db_ = dir_ / "registry.db";
        ::setenv("SMARTCAM_REGISTRY", db_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SMARTCAM_REGISTRY");
        ::unsetenv("SMARTCAM_STATE_DIR");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Direct SQL on the store, as an outside tool would run it.
    std::string Sql(const std::string& sql) const {
        sqlite3* db = nullptr;
        std::string result;
        if (sqlite3_open(db_.c_str(), &db) == SQLITE_OK) {
            // Waits up to five seconds for a lock held by another connection instead of failing at
            // once.
            sqlite3_busy_timeout(db, 5000);
            // The return code is not looked at, so a statement that fails shows up as an empty or
            // shorter result in the caller's comparison.
            sqlite3_exec(
                db, sql.c_str(),
                [](void* out, int n, char** values, char**) {
                    auto* s = static_cast<std::string*>(out);
                    for (int i = 0; i < n; ++i) {
                        // Columns and rows run together with bars between them, as in
                        // "4|integer|1". A null value appears as the word NULL, so it differs from
                        // empty text.
                        if (!s->empty()) s->push_back('|');
                        s->append(values[i] != nullptr ? values[i] : "NULL");
                    }
                    // Any other value would make SQLite stop the query after this row.
                    return 0;
                },
                &result, nullptr);
        }
        // Runs after a failed open too, since SQLite normally hands back a handle even then and it
        // still has to be released.
        sqlite3_close(db);
        return result;
    }

    fs::path dir_;
    fs::path db_;
};

TEST_F(RegistryTest, RoundTripsIntegersAndStrings) {
    for (const int v : {0, 1, -1, 5, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(v);
        ASSERT_TRUE(SetInt(L"BackgroundMode", v));
        // This number is not among the tested values, so a getter that reports success without
        // storing anything is caught.
        int out = 12345;
        ASSERT_TRUE(GetInt(L"BackgroundMode", out));
        EXPECT_EQ(out, v);
    }
    // The explicit length 3 keeps the null character inside the last text; built from the literal
    // alone it would end after "a". The third text covers characters of two, three and four UTF-8
    // bytes.
    for (const std::wstring& v : {std::wstring(), std::wstring(L"C:\\Users\\me\\Pictures\\beach.jpg"),
                                  std::wstring(L"\u00e9t\u00e9 \u6c34 \U0001F600"), std::wstring(L"a\0b", 3)}) {
        ASSERT_TRUE(SetStr(L"UserBackground", v));
        std::wstring out = L"stale";
        ASSERT_TRUE(GetStr(L"UserBackground", out));
        EXPECT_EQ(out, v);
    }
}

TEST_F(RegistryTest, StoreLayoutIsWhatOutsideToolsRead) {
    ASSERT_TRUE(SetInt(L"SwitchOn", 1));
    ASSERT_TRUE(SetStr(L"UserBackground", L"caf\u00e9"));
    EXPECT_EQ(Sql("PRAGMA journal_mode"), "wal");
    // Type 4 is a DWORD and must be stored as an SQLite integer, not as digits in text.
    EXPECT_EQ(Sql("SELECT root, key, type, typeof(value), value FROM registry_values WHERE name='SwitchOn'"),
              "HKEY_USERS|S-1-22-1-1000\\SOFTWARE\\Kestrix\\Pelmora\\SmartCamera|4|integer|1");
    // The hex form shows the bytes themselves: 63 61 66 for "caf", then C3 A9 for the accented
    // letter.
    EXPECT_EQ(Sql("SELECT type, typeof(value), hex(value) FROM registry_values WHERE name='UserBackground'"),
              "1|text|636166C3A9");
    // Case rules are the columns' own, so a tool's plain SQL agrees with the library.
    EXPECT_EQ(Sql("SELECT count(*) FROM registry_values WHERE key LIKE 's-1-22-1-1000%' AND name='switchon'"), "1");
}

TEST_F(RegistryTest, GetterMatchesOnlyItsOwnType) {
    ASSERT_TRUE(SetInt(L"Number", 7));
    ASSERT_TRUE(SetStr(L"Text", L"7"));
    int i = -5;
    std::wstring s = L"unchanged";
    EXPECT_FALSE(GetStr(L"Number", s));
    EXPECT_FALSE(GetInt(L"Text", i));
    EXPECT_FALSE(GetInt(L"Missing", i));
    EXPECT_FALSE(GetStr(L"Missing", s));
    // A subkey is a different key: values of the parent are not inherited. The next line checks
    // the same for another root.
    EXPECT_FALSE(GetInt(L"Number", i, kKey + L"\\Sub"));
    EXPECT_FALSE(GetInt(L"Number", i, kKey, HKEY_LOCAL_MACHINE));
    EXPECT_EQ(i, -5);
    EXPECT_EQ(s, L"unchanged");

    // Replacing a value may change its type; the old type no longer reads.
    ASSERT_TRUE(SetStr(L"Number", L"now text"));
    EXPECT_FALSE(GetInt(L"Number", i));
    ASSERT_TRUE(GetStr(L"Number", s));
    EXPECT_EQ(s, L"now text");
    // Two rows, Number and Text, show that the change of type replaced the row and did not add one
    // beside it.
    EXPECT_EQ(Sql("SELECT count(*) FROM registry_values"), "2");
}

TEST_F(RegistryTest, KeyAndNameCompareWithoutCase) {
    ASSERT_TRUE(SetInt(L"EffectEnabled", 1));
    int out = 0;
    std::wstring upperKey = L"s-1-22-1-1000\\software\\KESTRIX\\pelmora\\smartcamera";
    ASSERT_TRUE(GetInt(L"EFFECTENABLED", out, upperKey));
    EXPECT_EQ(out, 1);
    ASSERT_TRUE(SetInt(L"effectenabled", 0, upperKey));  // replaces, does not add
    ASSERT_TRUE(GetInt(L"EffectEnabled", out));
    EXPECT_EQ(out, 0);
    // A single row shows that both spellings reached the same value.
    EXPECT_EQ(Sql("SELECT count(*) FROM registry_values"), "1");
}

TEST_F(RegistryTest, ValuesWrittenByOtherToolsFollowTheTypeRules) {
    ASSERT_TRUE(SetInt(L"Seed", 0));  // creates the store
    // Plain inserts get past the checks of the setters, which could not produce these rows. The
    // values are root, key, name, type and data, in that order.
    Sql("INSERT INTO registry_values VALUES('HKEY_USERS', 'K', 'Unsigned', 4, 4294967295);"
        "INSERT INTO registry_values VALUES('HKEY_USERS', 'K', 'TooBig', 4, 4294967296);"
        "INSERT INTO registry_values VALUES('HKEY_USERS', 'K', 'IntAsText', 4, 'abc');"
        "INSERT INTO registry_values VALUES('HKEY_USERS', 'K', 'TextAsInt', 1, 42);"
        "INSERT INTO registry_values VALUES('HKEY_USERS', 'K', 'BadUtf8', 1, CAST(x'ff41' AS TEXT));"
        "INSERT INTO registry_values VALUES('HKEY_USERS', 'K', 'Binary', 3, x'0102');");
    int i = 0;
    std::wstring s;
    ASSERT_TRUE(GetInt(L"Unsigned", i, L"K"));
    EXPECT_EQ(i, -1);  // a DWORD written unsigned is the same 32 bits
    // 4294967296 is 2 to the power 32 and needs 33 bits. It must be refused, because cutting it to
    // 32 bits would read as 0.
    EXPECT_FALSE(GetInt(L"TooBig", i, L"K"));
    EXPECT_FALSE(GetInt(L"IntAsText", i, L"K"));
    EXPECT_FALSE(GetStr(L"TextAsInt", s, L"K"));
    // FF cannot begin a UTF-8 character, so this row has the right type but no wide form.
    EXPECT_FALSE(GetStr(L"BadUtf8", s, L"K"));
    // Type 3 belongs to neither getter, so both must refuse the row.
    EXPECT_FALSE(GetInt(L"Binary", i, L"K"));
    EXPECT_FALSE(GetStr(L"Binary", s, L"K"));
}

TEST_F(RegistryTest, UnsupportedRootOrUnconvertibleTextIsRefused) {
    const HKEY bogus = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000099u));
    int i = 0;
    std::wstring s;
    EXPECT_FALSE(SetInt(L"X", 1, kKey, bogus));
    EXPECT_FALSE(SetStr(L"X", L"v", kKey, bogus));
    EXPECT_FALSE(GetInt(L"X", i, kKey, bogus));
    EXPECT_FALSE(GetStr(L"X", s, kKey, bogus));
    EXPECT_FALSE(SetInt(L"X", 1, kKey, nullptr));
    // Half of a surrogate pair has no UTF-8 form. It is refused as a name and as a value, and also
    // when reading.
    const std::wstring lone(1, static_cast<wchar_t>(0xDC00));
    EXPECT_FALSE(SetInt(lone, 1));
    EXPECT_FALSE(SetStr(L"X", lone));
    EXPECT_FALSE(GetInt(lone, i));
}

TEST_F(RegistryTest, ReadingNeverCreatesTheStore) {
    int i = 0;
    EXPECT_FALSE(GetInt(L"X", i));
    // Checked after a failed read, because SQLite's default way of opening a file would create it.
    EXPECT_FALSE(fs::exists(db_));
}

TEST_F(RegistryTest, DefaultStoreIsInTheStateFolder) {
    ::unsetenv("SMARTCAM_REGISTRY");
    const fs::path state = dir_ / "state" / "smartcam";
    ::setenv("SMARTCAM_STATE_DIR", state.c_str(), 1);
    // Neither "state" nor "smartcam" exists yet, so this write has to make the folders as well as
    // the database.
    ASSERT_TRUE(SetInt(L"X", 3));
    EXPECT_TRUE(fs::exists(state / "registry.db"));
    int i = 0;
    ASSERT_TRUE(GetInt(L"X", i));
    EXPECT_EQ(i, 3);
}

TEST_F(RegistryTest, AnotherProcessSeesCommittedWritesBothWays) {
    ASSERT_TRUE(SetStr(L"FromParent", L"hello child"));
    // The child's exit code tells which half failed: 1 for reading the parent's value, 2 for
    // writing its own.
    EXPECT_EQ(InChildProcess([] {
                  std::wstring s;
                  if (!GetStr(L"FromParent", s) || s != L"hello child") return 1;
                  return SetInt(L"FromChild", 42) ? 0 : 2;
              }),
              0);
    int i = 0;
    // The child has already been waited for, so its write must be visible now without any retry.
    ASSERT_TRUE(GetInt(L"FromChild", i));
    EXPECT_EQ(i, 42);
}

TEST_F(RegistryTest, ConcurrentWritersFromProcessesAndThreadsAllLand) {
    constexpr int kProcesses = 3;
    constexpr int kThreads = 4;
    constexpr int kWritesEach = 40;
    // Each writer has its own prefix, so no other writer touches the names it reads back. The row
    // "Shared" is the exception and is never compared with a value.
    auto writer = [](const std::wstring& prefix) {
        int failures = 0;
        for (int n = 0; n < kWritesEach; ++n) {
            const std::wstring name = prefix + std::to_wstring(n);
            if (!SetInt(name, n)) ++failures;
            if (!SetStr(L"Shared", name)) ++failures;  // everyone fights over one row too
            int back = -1;
            if (!GetInt(name, back) || back != n) ++failures;
        }
        return failures;
    };
    // The store does not exist yet: the first writers race to create it.
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The forks come before any thread is started. A child gets only the forking thread, and
        // could inherit a lock held by another thread that no longer exists there.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(writer(L"p" + std::to_wstring(p) + L"_") == 0 ? 0 : 1);
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own element and needs no
    // lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { failures[t] = writer(L"t" + std::to_wstring(t) + L"_"); });
    for (auto& th : threads) th.join();
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0);
    // Three processes and four threads with 40 integers each make 280 rows. The filter on type 4
    // leaves out "Shared", which is a string.
    EXPECT_EQ(Sql("SELECT count(*) FROM registry_values WHERE type = 4"),
              std::to_string((kProcesses + kThreads) * kWritesEach));
    std::wstring shared;
    // Which writer comes last is a matter of timing, so only the presence of the value is checked.
    EXPECT_TRUE(GetStr(L"Shared", shared));
}

TEST_F(RegistryTest, DamagedOrUnopenableStoreFailsQuietly) {
    std::string garbage(8192, '\0');
    // A fixed pattern, beginning 7, 138, 18, can be compared byte for byte at the end and does not
    // begin like an SQLite file.
    for (std::size_t n = 0; n < garbage.size(); ++n) garbage[n] = static_cast<char>((n * 131 + 7) % 251);
    std::ofstream(db_, std::ios::binary) << garbage;
    // A truncated real store: valid header, pages missing.
    const fs::path truncated = dir_ / "truncated.db";
    ::setenv("SMARTCAM_REGISTRY", truncated.c_str(), 1);
    // 200 values of 200 characters are at least 40,000 bytes, enough to spread the store over
    // several pages.
    for (int n = 0; n < 200; ++n) ASSERT_TRUE(SetStr(L"Filler" + std::to_wstring(n), std::wstring(200, L'x')));
    ASSERT_GT(fs::file_size(truncated), 8192u);  // the last close folded the log into the file
    // 3000 bytes keep the 100-byte SQLite header but lose most of what it refers to.
    fs::resize_file(truncated, 3000);
    std::ofstream(dir_ / "plain-file") << "x";

    // In order: garbage, the cut store, a folder, a path below a plain file, and a path in a
    // folder that does not exist.
    for (const fs::path& bad : {db_, truncated, dir_, dir_ / "plain-file" / "under.db", dir_ / "no" / "such.db"}) {
        SCOPED_TRACE(bad);
        ::setenv("SMARTCAM_REGISTRY", bad.c_str(), 1);
        // Markers for the checks below: a failed read must leave both outputs as they were.
        int i = 9;
        std::wstring s = L"keep";
        EXPECT_FALSE(GetInt(L"Filler1", i));
        EXPECT_FALSE(GetStr(L"Filler1", s));
        EXPECT_FALSE(SetInt(L"X", 1));
        EXPECT_FALSE(SetStr(L"X", L"v"));
        EXPECT_EQ(i, 9);
        EXPECT_EQ(s, L"keep");
    }
    std::ifstream in(db_, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, garbage) << "a damaged store must not be overwritten";
    // A path given through SMARTCAM_REGISTRY does not get its missing folders made, unlike the
    // default one in the state folder.
    EXPECT_FALSE(fs::exists(dir_ / "no"));
}

}  // namespace
