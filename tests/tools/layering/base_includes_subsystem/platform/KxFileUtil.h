#include "Win32.h"
#include "driver/DriverProtocol.h"
