#include "DriverProtocol.h"
#include "session/Telemetry.h"
