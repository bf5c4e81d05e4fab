// Until the effect chain is in place, every frame passes unchanged.
#include "plugin/SmartCameraPlugin.h"

void SmartCameraPlugin::ProcessEffects(std::uint8_t** /*frame*/, std::int32_t /*width*/, std::int32_t /*height*/) {}
