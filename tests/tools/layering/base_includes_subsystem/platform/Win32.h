#include "win32compat.h"
