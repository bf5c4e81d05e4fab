#include "pipeline/FrameCodec.h"
#include "JpegCodec.h"
#include <opencv2/core.hpp>
