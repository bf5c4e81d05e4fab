#include "effects/EffectChain.h"
// #include "plugin/SmartCameraPlugin.h"
/* The chain once reached into the plug-in object:
#include "plugin/SmartCameraPlugin.h"
*/
const char* kNote = "/* not a comment";
const char* kUsage = R"(
#include "plugin/SmartCameraPlugin.h"
)";
const int kBudget = 1'000; /* per second, not
#include "plugin/SmartCameraPlugin.h"
*/
#include "base/PluginLog.h"
