// The drop rate: "plugins\FPSControl.xml" names how often a camera frame is
// left unprocessed (0: none is).
#pragma once

#include <cstdint>

std::int32_t ReadDropFrameRate() noexcept;
