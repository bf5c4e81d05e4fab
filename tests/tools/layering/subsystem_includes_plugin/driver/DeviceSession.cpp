#include <plugin/SmartCameraPlugin.h>
