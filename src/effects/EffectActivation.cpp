// Brings the effect libraries into the state the settings ask for, once per
// decoded frame and before anything uses them.
#include "effects/EffectChain.h"
#include "effects/EffectTable.h"

std::int32_t UpdateEffectLibraries(AlgoLibManager& libs, bool (&active)[ALGO_COUNT],
                                   const SmartCameraSettings& settings, std::int32_t width, std::int32_t height,
                                   bool frameTypeChanged) {
    // Fixed order; the first failure ends the pass and later effects keep
    // the state they had.
    for (const AlgoType type : ACTIVATION_ORDER) {
        if (IsEffectWanted(EFFECTS[type], settings)) {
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
