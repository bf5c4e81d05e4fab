#include <cstdint>
#include "base/ByteBuffer.h"
