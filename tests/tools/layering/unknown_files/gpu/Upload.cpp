#include "Win32.h"
