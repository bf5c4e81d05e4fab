// Registry values of any kind and content, written straight into the store
// as another tool could, read back through the reads the plug-in uses: the
// integer and string GetValue and the settings load. A read succeeds exactly
// when the value has the kind asked for and a form the caller can hold, and
// then gives the stored value; the settings follow what was read.
//
// Input: byte 0 the registry type, byte 1 the storage class, byte 2 the
// value name, the rest the value (an integer from up to 8 bytes, or text or
// blob bytes).
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>

#include "FuzzSupport.h"
#include "KxFileUtil.h"
#include "linux_text.h"
#include "plugin/SmartCameraPlugin.h"

namespace {

const wchar_t* const NAMES[] = {L"smart_camera_switch", L"smart_camera_background_replacement",
                                L"smart_camera_person_track", L"smart_camera_eye_correction",
                                L"smart_camera_background_image_path"};
const wchar_t* const SID = L"S-1-22-1-1";
std::wstring key;
std::string store;
std::string storeDir;
sqlite3* db = nullptr;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0, min = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; min = 0x10000; }
        else return false;
        if (i + n >= s.size()) return false;  // cut short
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fuzz::Fail(sqlite3_errmsg(db));
}

void RemoveStore() {
    std::error_code ec;
    if (!storeDir.empty()) std::filesystem::remove_all(storeDir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    const std::string home = fuzz::PrivateHome();
    // The store in memory-backed storage where there is one: every input
    // commits a transaction.
    char pattern[] = "/dev/shm/smartcam-fuzz-registry.XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
        storeDir = pattern;
        std::atexit(RemoveStore);
        store = storeDir + "/registry.db";
    } else {
        store = home + "/registry.db";
    }
    setenv("SMARTCAM_REGISTRY", store.c_str(), 1);
    // The store and its table as the registry code makes them.
    if (!Registry::SetValue(HKEY_USERS, L"probe", L"probe", 1, KEY_ALL_ACCESS)) fuzz::Fail("cannot create the store");
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fuzz::Fail("cannot open the store");
    sqlite3_busy_timeout(db, 5000);
    key = std::wstring(SID) + SETTINGS_KEY;
    fuzz::Plugin().userSid.Set(SID);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // Mostly the two kinds the reads know, now and then any other.
    const std::int64_t type = data[0] < 100 ? REG_DWORD : data[0] < 200 ? REG_SZ : data[0] - 200;
    const int storage = data[1] % 4;  // integer, text, blob, real
    const wchar_t* name = NAMES[data[2] % 5];
    const std::uint8_t* value = data + 3;
    const std::size_t valueSize = size - 3;

    std::int64_t integer = 0;
    std::memcpy(&integer, value, valueSize < 8 ? valueSize : 8);
    if (valueSize < 8 && valueSize > 0 && (value[valueSize - 1] & 0x80)) integer -= std::int64_t{1} << (8 * valueSize);
    const std::string bytes(reinterpret_cast<const char*>(value), valueSize);

    Exec("DELETE FROM registry_values");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO registry_values (root, key, name, type, value) VALUES (?1, ?2, ?3, ?4, ?5)",
                           -1, &insert, nullptr) != SQLITE_OK) {
        fuzz::Fail("cannot prepare the insert");
    }
    std::string keyUtf8, nameUtf8;
    compat::WideToUtf8(key, keyUtf8);
    compat::WideToUtf8(name, nameUtf8);
    sqlite3_bind_text(insert, 1, "HKEY_USERS", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, keyUtf8.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, nameUtf8.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, type);
    double real = 0;
    if (storage == 0) sqlite3_bind_int64(insert, 5, integer);
    if (storage == 1) sqlite3_bind_text64(insert, 5, bytes.data(), bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (storage == 2) sqlite3_bind_blob64(insert, 5, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (storage == 3) {
        real = static_cast<double>(integer) / 7.0;
        sqlite3_bind_double(insert, 5, real);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) fuzz::Fail("cannot insert the value");
    sqlite3_finalize(insert);

    int number = 12345;
    const bool gotNumber = Registry::GetValue(HKEY_USERS, key, name, number, KEY_ALL_ACCESS);
    const bool numberExpected = type == REG_DWORD && storage == 0 && integer >= INT32_MIN && integer <= UINT32_MAX;
    if (gotNumber != numberExpected) fuzz::Fail("integer read disagrees with the stored kind");
    if (gotNumber && number != static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(integer))))
        fuzz::Fail("integer read gives another value");

    std::wstring text = L"unchanged";
    const bool gotText = Registry::GetValue(HKEY_USERS, key, name, text, KEY_ALL_ACCESS);
    const bool textExpected = type == REG_SZ && storage == 1 && IsUtf8(bytes);
    if (gotText != textExpected) fuzz::Fail("string read disagrees with the stored kind");
    if (!gotText && text != L"unchanged") fuzz::Fail("failed string read changed the value");
    if (gotText) {
        std::string back;
        if (!compat::WideToUtf8(text, back) || back != bytes) fuzz::Fail("string read gives another text");
    }

    // The settings load on top: what it read, or its default.
    SmartCameraPlugin& plugin = fuzz::Plugin();
    plugin.LoadSettings();
    const bool isSwitch = std::wcscmp(name, L"smart_camera_switch") == 0;
    const bool isTrack = std::wcscmp(name, L"smart_camera_person_track") == 0;
    if (isSwitch && plugin.settings.switchOn != (gotNumber ? number != 0 : true)) fuzz::Fail("switch not as read");
    if (isTrack && plugin.settings.personTrack != (gotNumber && number == 1)) fuzz::Fail("person track not as read");
    return 0;
}
