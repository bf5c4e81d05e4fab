// Rejected by the Windows check, accepted on Linux: our layer's ULONG is
// std::uint32_t, Windows' is unsigned long, so a size passed as a
// std::uint32_t only converts against the layer.
#include <cstdint>

#include "Win32.h"

bool ConsoleUserNameFits() {
    wchar_t name[64] = {};
    std::uint32_t size = 64;
    return GetUserNameExW(NameSamCompatible, name, &size) != 0;
}
