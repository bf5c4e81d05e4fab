#include "settings/SettingsStore.h"
#include "KxFileUtil.h"
#include "pipeline/FrameCodec.h"
