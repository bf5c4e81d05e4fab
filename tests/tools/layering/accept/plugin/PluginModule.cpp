#include "SmartCameraPlugin.h"
#include "Win32.h"
