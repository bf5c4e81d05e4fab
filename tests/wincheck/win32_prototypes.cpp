// The Win32 calls, structures and constants the plug-in uses, written down
// as the Windows headers declare them. The same file compiles twice: on
// Linux against our layer (a mismatch fails the test build) and in the
// Windows check against the real headers (a mistake here fails there), so
// the layer cannot drift from Windows unnoticed.
#include <cstddef>
#include <ctime>
#include <type_traits>

#include "Win32.h"

// Everything here is checked while compiling and nothing runs: the build passes only if each
// function type, width, layout and constant matches what is written. The macro takes the address
// of a function and compares its exact type, so a parameter that would merely convert still fails.
// The prototype is passed as variable arguments because its own commas would otherwise split it.
// Prototypes come first, then the widths they build on, the structures and the values.
#define EXPECT_PROTOTYPE(fn, ...) \
    static_assert(std::is_same_v<decltype(&fn), __VA_ARGS__>, #fn " differs from its Win32 prototype")

// errors
EXPECT_PROTOTYPE(GetLastError, DWORD(WINAPI*)());
// WINAPI is part of each pointer type because a 32-bit Windows build counts the calling convention
// as part of the function's type.
EXPECT_PROTOTYPE(SetLastError, void(WINAPI*)(DWORD));

// handles, events, waits
EXPECT_PROTOTYPE(CloseHandle, BOOL(WINAPI*)(HANDLE));
EXPECT_PROTOTYPE(CreateEventW, HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR));
EXPECT_PROTOTYPE(SetEvent, BOOL(WINAPI*)(HANDLE));
EXPECT_PROTOTYPE(ResetEvent, BOOL(WINAPI*)(HANDLE));
EXPECT_PROTOTYPE(WaitForSingleObject, DWORD(WINAPI*)(HANDLE, DWORD));
EXPECT_PROTOTYPE(Sleep, void(WINAPI*)(DWORD));

// devices
EXPECT_PROTOTYPE(CreateFileW,
                 HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE));
EXPECT_PROTOTYPE(DeviceIoControl,
                 BOOL(WINAPI*)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED));

// files
EXPECT_PROTOTYPE(GetFileType, DWORD(WINAPI*)(HANDLE));
EXPECT_PROTOTYPE(GetFileSizeEx, BOOL(WINAPI*)(HANDLE, PLARGE_INTEGER));
EXPECT_PROTOTYPE(ReadFile, BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED));

// loader
EXPECT_PROTOTYPE(LoadLibraryW, HMODULE(WINAPI*)(LPCWSTR));
EXPECT_PROTOTYPE(LoadLibraryExW, HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD));
EXPECT_PROTOTYPE(FreeLibrary, BOOL(WINAPI*)(HMODULE));
EXPECT_PROTOTYPE(GetProcAddress, FARPROC(WINAPI*)(HMODULE, LPCSTR));
EXPECT_PROTOTYPE(GetModuleHandleW, HMODULE(WINAPI*)(LPCWSTR));
EXPECT_PROTOTYPE(GetModuleFileNameW, DWORD(WINAPI*)(HMODULE, LPWSTR, DWORD));

// paths and text
EXPECT_PROTOTYPE(PathCchRemoveFileSpec, HRESULT(APIENTRY*)(PWSTR, std::size_t));
EXPECT_PROTOTYPE(PathFileExistsW, BOOL(WINAPI*)(LPCWSTR));
// Aliases do not matter to the comparison: LPCWCH and LPCWSTR both name a pointer to constant
// WCHAR and would pass alike.
EXPECT_PROTOTYPE(WideCharToMultiByte, int(WINAPI*)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL));
EXPECT_PROTOTYPE(MultiByteToWideChar, int(WINAPI*)(UINT, DWORD, LPCCH, int, LPWSTR, int));

// memory
EXPECT_PROTOTYPE(LocalFree, HLOCAL(WINAPI*)(HLOCAL));

// sessions, tokens, accounts
EXPECT_PROTOTYPE(WTSGetActiveConsoleSessionId, DWORD(WINAPI*)());
// Written with ULONG and not a fixed-width type, since the name may stand for a different 4-byte
// type on each side.
EXPECT_PROTOTYPE(WTSQueryUserToken, BOOL(WINAPI*)(ULONG, PHANDLE));
EXPECT_PROTOTYPE(WTSEnumerateSessionsW, BOOL(WINAPI*)(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW*, DWORD*));
EXPECT_PROTOTYPE(WTSFreeMemory, void(WINAPI*)(PVOID));
EXPECT_PROTOTYPE(ImpersonateLoggedOnUser, BOOL(WINAPI*)(HANDLE));
EXPECT_PROTOTYPE(RevertToSelf, BOOL(WINAPI*)());
// The result is the one-byte BOOLEAN, unlike the four-byte BOOL of its neighbours.
EXPECT_PROTOTYPE(GetUserNameExW, BOOLEAN(WINAPI*)(EXTENDED_NAME_FORMAT, LPWSTR, PULONG));
EXPECT_PROTOTYPE(LookupAccountNameW,
                 BOOL(WINAPI*)(LPCWSTR, LPCWSTR, PSID, LPDWORD, LPWSTR, LPDWORD, PSID_NAME_USE));
EXPECT_PROTOTYPE(ConvertSidToStringSidW, BOOL(WINAPI*)(PSID, LPWSTR*));

// The plug-in's own clock: the C run-time's clock() on Windows.
static_assert(std::is_same_v<decltype(ProcessClock()), std::clock_t>);

// Widths the wire formats and the host interfaces rely on. WCHAR is left
// out on purpose: 16 bits on Windows, 32 on Linux.
static_assert(sizeof(BYTE) == 1 && sizeof(BOOLEAN) == 1 && sizeof(WORD) == 2);
// A plain unsigned long would fail here on 64-bit Linux, where it has 8 bytes.
static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4);
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(UINT) == 4 && sizeof(HRESULT) == 4);
static_assert(sizeof(HANDLE) == sizeof(void*) && sizeof(ULONG_PTR) == sizeof(void*));
static_assert(sizeof(SIZE_T) == sizeof(std::size_t));
static_assert(sizeof(LONGLONG) == 8 && std::is_signed_v<LONGLONG> && sizeof(LARGE_INTEGER) == 8);
// Signedness counts as well as width: an HRESULT reports failure through its top bit, which
// SUCCEEDED and FAILED read as a negative number.
static_assert(std::is_unsigned_v<DWORD> && std::is_signed_v<LONG> && std::is_signed_v<HRESULT>);

// Structures the calls fill in.
static_assert(offsetof(SECURITY_ATTRIBUTES, nLength) == 0);
// Offsets are given in pointer sizes so that they hold for both word lengths. With 8-byte
// pointers, the 4-byte length is padded and the fields lie at 0, 8 and 16.
static_assert(offsetof(SECURITY_ATTRIBUTES, lpSecurityDescriptor) == sizeof(void*));
static_assert(offsetof(SECURITY_ATTRIBUTES, bInheritHandle) == 2 * sizeof(void*));
static_assert(offsetof(WTS_SESSION_INFOW, SessionId) == 0);
static_assert(offsetof(WTS_SESSION_INFOW, pWinStationName) == sizeof(void*));
static_assert(offsetof(WTS_SESSION_INFOW, State) == 2 * sizeof(void*));
// The state is padded to a full pointer, making 24 bytes with 8-byte pointers. The size is also
// the step from one session to the next in the enumerated array.
static_assert(sizeof(WTS_SESSION_INFOW) == 3 * sizeof(void*));
static_assert(std::is_same_v<decltype(LARGE_INTEGER{}.QuadPart), LONGLONG>);
static_assert(std::is_same_v<PLARGE_INTEGER, LARGE_INTEGER*>);

// Values.
static_assert(TRUE == 1 && FALSE == 0 && MAX_PATH == 260);
static_assert(S_OK == 0 && S_FALSE == 1);
// The unsigned literal is beyond a signed 32-bit range, so it needs the cast to compare as the
// negative HRESULT.
static_assert(E_INVALIDARG == static_cast<HRESULT>(0x80070057u));
static_assert(E_OUTOFMEMORY == static_cast<HRESULT>(0x8007000Eu));
// Error 122 is 0x7A, which goes into the low 16 bits below 0x8007.
static_assert(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) == static_cast<HRESULT>(0x8007007Au));
// Zero has to stay zero; adding the failure bits to it would turn success into an error.
static_assert(HRESULT_FROM_WIN32(ERROR_SUCCESS) == S_OK);
// S_FALSE is 1 and not negative, so it counts as success although it differs from S_OK.
static_assert(SUCCEEDED(S_FALSE) && FAILED(E_INVALIDARG));
static_assert(ERROR_SUCCESS == 0 && ERROR_FILE_NOT_FOUND == 2 && ERROR_PATH_NOT_FOUND == 3);
static_assert(ERROR_ACCESS_DENIED == 5 && ERROR_INVALID_HANDLE == 6 && ERROR_NOT_ENOUGH_MEMORY == 8);
static_assert(ERROR_BAD_LENGTH == 24 && ERROR_GEN_FAILURE == 31 && ERROR_NOT_SUPPORTED == 50);
static_assert(ERROR_INVALID_PARAMETER == 87 && ERROR_SEM_TIMEOUT == 121 && ERROR_INSUFFICIENT_BUFFER == 122);
static_assert(ERROR_MOD_NOT_FOUND == 126 && ERROR_PROC_NOT_FOUND == 127 && ERROR_BAD_EXE_FORMAT == 193);
static_assert(ERROR_MORE_DATA == 234 && ERROR_NO_TOKEN == 1008 && ERROR_NO_UNICODE_TRANSLATION == 1113);
static_assert(ERROR_DLL_INIT_FAILED == 1114 && ERROR_PRIVILEGE_NOT_HELD == 1314 && ERROR_NONE_MAPPED == 1332);
static_assert(ERROR_DEVICE_REMOVED == 1617);
// INFINITE and WAIT_FAILED share one value: the first is passed in as a time-out, the second comes
// back as a result.
static_assert(INFINITE == 0xFFFFFFFFu && WAIT_OBJECT_0 == 0 && WAIT_TIMEOUT == 0x102 && WAIT_FAILED == 0xFFFFFFFFu);
static_assert(GENERIC_READ == 0x80000000u && GENERIC_WRITE == 0x40000000u);
static_assert(FILE_SHARE_READ == 1 && FILE_SHARE_WRITE == 2 && OPEN_EXISTING == 3);
static_assert(FILE_ATTRIBUTE_NORMAL == 0x80 && FILE_SHARE_DELETE == 4 && FILE_FLAG_BACKUP_SEMANTICS == 0x02000000);
static_assert(FILE_TYPE_UNKNOWN == 0 && FILE_TYPE_DISK == 1 && FILE_TYPE_CHAR == 2 && FILE_TYPE_PIPE == 3);
static_assert(ERROR_INVALID_FUNCTION == 1 && ERROR_TOO_MANY_OPEN_FILES == 4 && ERROR_BROKEN_PIPE == 109);
static_assert(ERROR_NO_DATA == 232);
// The device type 0x22 is shifted by 16 and the function by 2: 0x810 becomes 0x2040, and method 0
// adds nothing, which gives 0x00222040.
static_assert(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS) == 0x00222040u);
// Here 0x812 becomes 0x2048, and method 2 in the low bits makes it 0x204A.
static_assert(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x812, METHOD_OUT_DIRECT, FILE_ANY_ACCESS) == 0x0022204Au);
static_assert(METHOD_IN_DIRECT == 1 && METHOD_NEITHER == 3);
static_assert(DLL_PROCESS_DETACH == 0 && DLL_PROCESS_ATTACH == 1);
static_assert(DLL_THREAD_ATTACH == 2 && DLL_THREAD_DETACH == 3);
static_assert(LOAD_WITH_ALTERED_SEARCH_PATH == 8);
static_assert(CP_ACP == 0 && CP_UTF8 == 65001);
static_assert(KEY_ALL_ACCESS == 0xF003F && REG_SZ == 1 && REG_DWORD == 4);
// Checking late members as well as the first catches an enumeration that leaves out a state and so
// shifts those after it.
static_assert(WTSActive == 0 && WTSConnected == 1 && WTSDisconnected == 4 && WTSInit == 9);
// These numbers have gaps, so a layer that simply counted upwards would fail at NameUserPrincipal.
static_assert(NameSamCompatible == 2 && NameDisplay == 3 && NameUserPrincipal == 8 && NameSurname == 14);
static_assert(SidTypeUser == 1 && SidTypeWellKnownGroup == 5 && SidTypeLabel == 10);
