#include <string>
#include "../plugin/SmartCameraPlugin.h"
