#include <memory>
#include "OrvPlugin.h"
#include "Win32.h"
#include "base/SharedString.h"
#include "driver/DeviceSession.h"
#include "effects/EffectChain.h"
#include "settings/SettingsStore.h"
