// Registry values in the real Windows registry: the same roots, keys, value
// names and value types as the Linux stand-in's store.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KxFileUtil.h"

namespace {

// A string value larger than this is not a setting of ours: refused, not read.
constexpr DWORD kMaxStringBytes = 64 * 1024;

// The roots the Linux store knows; any other root is refused there too.
bool IsSupportedRoot(HKEY root) {
    return root == HKEY_USERS || root == HKEY_LOCAL_MACHINE || root == HKEY_CURRENT_USER ||
           root == HKEY_CLASSES_ROOT;
}

// Only the view flags of the caller's access are kept; the rights asked for
// are the least each call needs.
REGSAM ViewOf(REGSAM access) { return access & (KEY_WOW64_32KEY | KEY_WOW64_64KEY); }

class Key {
public:
    Key() = default;
    ~Key() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool Open(HKEY root, const std::wstring& subKey, REGSAM rights) {
        return RegOpenKeyExW(root, subKey.c_str(), 0, rights, &key_) == ERROR_SUCCESS;
    }
    bool Create(HKEY root, const std::wstring& subKey, REGSAM rights) {
        return RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, rights, nullptr, &key_,
                               nullptr) == ERROR_SUCCESS;
    }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

bool Registry::GetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, int& value,
                        REGSAM access) {
    try {
        if (!IsSupportedRoot(root)) return false;
        Key key;
        if (!key.Open(root, subKey, KEY_QUERY_VALUE | ViewOf(access))) return false;
        DWORD type = 0;
        DWORD data = 0;
        DWORD size = sizeof data;
        if (RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
            ERROR_SUCCESS)
            return false;
        if (type != REG_DWORD || size != sizeof data) return false;
        // A DWORD written as unsigned reads back as its int bit pattern.
        value = static_cast<int>(static_cast<std::int32_t>(data));
        return true;
    } catch (...) {
        return false;
    }
}

bool Registry::GetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, std::wstring& value,
                        REGSAM access) {
    try {
        if (!IsSupportedRoot(root)) return false;
        Key key;
        if (!key.Open(root, subKey, KEY_QUERY_VALUE | ViewOf(access))) return false;
        std::vector<BYTE> data(256);
        DWORD type = 0;
        for (;;) {
            DWORD size = static_cast<DWORD>(data.size());
            const LONG rc = RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, data.data(), &size);
            if (rc == ERROR_SUCCESS) {
                data.resize(size);
                break;
            }
            // The value may grow between two reads: ask again with its new size.
            if (rc != ERROR_MORE_DATA || size > kMaxStringBytes) return false;
            data.resize(size);
        }
        if (type != REG_SZ) return false;
        // Stored data need not end with a terminator, nor be of even length.
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        value = std::move(text);
        return true;
    } catch (...) {
        return false;
    }
}

bool Registry::SetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName, const int& value,
                        REGSAM access) {
    try {
        if (!IsSupportedRoot(root)) return false;
        Key key;
        if (!key.Create(root, subKey, KEY_SET_VALUE | ViewOf(access))) return false;
        const DWORD data = static_cast<DWORD>(static_cast<std::uint32_t>(value));
        return RegSetValueExW(key.Get(), valueName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                              sizeof data) == ERROR_SUCCESS;
    } catch (...) {
        return false;
    }
}

bool Registry::SetValue(HKEY root, const std::wstring& subKey, const std::wstring& valueName,
                        const std::wstring& value, REGSAM access) {
    try {
        if (!IsSupportedRoot(root)) return false;
        // With its terminator, as REG_SZ data is expected to end.
        const std::size_t bytes = (value.size() + 1) * sizeof(wchar_t);
        if (bytes > kMaxStringBytes) return false;
        Key key;
        if (!key.Create(root, subKey, KEY_SET_VALUE | ViewOf(access))) return false;
        return RegSetValueExW(key.Get(), valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>(bytes)) == ERROR_SUCCESS;
    } catch (...) {
        return false;
    }
}
