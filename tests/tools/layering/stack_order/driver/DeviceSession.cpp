#include "session/Telemetry.h"
#include "pipeline/JpegCodec.h"
