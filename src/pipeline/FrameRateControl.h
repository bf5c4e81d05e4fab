// The drop rate: "plugins\FPSControl.xml" names how often a camera frame is
// left unprocessed (0: none is).
#pragma once

#include <cstdint>

#include "base/OperationLog.h"

// log: the operation that asks.
std::int32_t ReadDropFrameRate(const OperationLog& log) noexcept;
