#include "SettingsStor.h"
#include "win32compat.h"
#include "Win32.h"
