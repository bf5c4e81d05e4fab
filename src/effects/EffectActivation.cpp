// Brings the three effect libraries into the state the settings ask for, once
// per decoded frame and before anything uses them.
#include "effects/EffectChain.h"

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

std::int32_t UpdateEffectLibraries(AlgoLibManager& libs, bool (&active)[ALGO_COUNT],
                                   const SmartCameraSettings& settings, std::int32_t width, std::int32_t height,
                                   bool frameTypeChanged) {
    // Fixed order; the first failure ends the pass and later effects keep
    // the state they had.
    for (std::int32_t type : {ALGO_BACK, ALGO_CORRECT, ALGO_SHADOW}) {
        if (IsWanted(settings, type)) {
            if (active[type]) {
                if (!frameTypeChanged) continue;
                // A new size needs a new instance, never a second Create. On a
                // failed re-activation the flag stays set so that the
                // thread's exit destroys whatever is left.
                if (libs.DeactivateAlgo(type) == 0) return 0;
                if (libs.ActivateAlgo(type, width, height) == 0) return 0;
            } else {
                if (libs.ActivateAlgo(type, width, height) == 0) return 0;
                active[type] = true;
            }
        } else if (active[type]) {
            // Cleared first: the chain must not use an instance being destroyed,
            // whatever Destroy answers.
            active[type] = false;
            if (libs.DeactivateAlgo(type) == 0) return 0;
        }
    }
    return 1;
}
