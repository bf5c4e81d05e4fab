#ifdef _WIN32
#include <windows.h>
#else
#include "win32compat.h"
#endif
