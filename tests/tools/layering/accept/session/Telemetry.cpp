#include "session/Telemetry.h"
#include "KxDataReport.h"
