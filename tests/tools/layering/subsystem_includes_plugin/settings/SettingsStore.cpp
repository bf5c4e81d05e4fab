#include "settings/SmartCameraSettings.h"
#include "plugin/SmartCameraPlugin.h"
