// Pieces of the process thread that are usable on their own.
#pragma once

#include "driver/DriverProtocol.h"

// A header the frame can be processed under: data that fits the buffer, a
// picture size whose BGR form is addressable in 32 bits, and for YUY2 a
// frame that fits the request buffer when it goes back. The loop refuses any
// other header with data before anything reads the data.
bool IsUsableHeader(const FrameProps& header);
