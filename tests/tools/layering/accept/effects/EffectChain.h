#include "EffectAbi.h"
#include "pipeline/FrameCodec.h"
