#include "settings/SmartCameraSettings.h"
