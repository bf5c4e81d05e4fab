#include "driver/DriverProtocol.h"
#include "pipeline/FrameCodec.h"
