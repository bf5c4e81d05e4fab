// Brings the three effect libraries into the state the settings ask for, once
// per decoded frame and before anything uses them.
#include "effects/AlgoLibManager.h"
#include "plugin/SmartCameraPlugin.h"

namespace {

// Each setting is read where it is tested: a refresh on the IPC thread that
// lands later takes effect on the next frame.
bool IsWanted(const SmartCameraSettings& settings, std::int32_t algoType) {
    bool settingOn = false;
    switch (algoType) {
        case ALGO_BACK:
            // Every mode but off, the one without a picture included.
            settingOn = settings.backgroundMode.load() != BACKGROUND_OFF;
            break;
        case ALGO_CORRECT:
            settingOn = settings.eyeCorrection.load();
            break;
        case ALGO_SHADOW:
            settingOn = settings.personTrack.load();
            break;
        default:
            return false;
    }
    return settingOn && settings.switchOn.load();
}

}  // namespace

std::int32_t SmartCameraPlugin::UpdateAlgoLibs(std::int32_t width, std::int32_t height) {
    // Fixed order; the first failure ends the pass and later effects keep
    // the state they had.
    for (std::int32_t type : {ALGO_BACK, ALGO_CORRECT, ALGO_SHADOW}) {
        if (IsWanted(settings, type)) {
            if (algoActive[type]) {
                if (frameTypeChanged == 0) continue;
                // A new size needs a new instance, never a second Create. On a
                // failed re-activation the flag stays set so that the
                // thread's exit destroys whatever is left.
                if (algoLibs.DeactivateAlgo(type) == 0) return 0;
                if (algoLibs.ActivateAlgo(type, width, height) == 0) return 0;
            } else {
                if (algoLibs.ActivateAlgo(type, width, height) == 0) return 0;
                algoActive[type] = true;
            }
        } else if (algoActive[type]) {
            // Cleared first: the chain must not use an instance being destroyed,
            // whatever Destroy answers.
            algoActive[type] = false;
            if (algoLibs.DeactivateAlgo(type) == 0) return 0;
        }
    }
    return 1;
}
