#include "plugin/SmartCameraPlugin.h"
#include "pipeline/ProcessThread.h"
#include "session/Telemetry.h"
