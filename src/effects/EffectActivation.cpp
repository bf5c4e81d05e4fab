// Until the effect libraries are loaded, no effect is ever active: the
// activation pass succeeds with nothing to do.
#include "effects/AlgoLibManager.h"
#include "plugin/SmartCameraPlugin.h"

std::int32_t AlgoLibManager::DeactivateAllAlgos(bool* activeFlags) {
    if (activeFlags == nullptr) return 0;
    for (int type = 0; type < ALGO_COUNT; ++type) activeFlags[type] = false;
    return 0;
}

std::int32_t SmartCameraPlugin::UpdateAlgoLibs(std::int32_t /*width*/, std::int32_t /*height*/) { return 1; }
