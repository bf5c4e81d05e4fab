#include "LogHelper.h"
#include "session/Telemetry.h"
