#include "session/Telemetry.h"
