// The switch-off frame: the installation's "camera off" picture, stretched to
// the stream's size and encoded in its own frame type by the frame codec,
// ready to go to the driver unchanged for every frame.
#pragma once

#include <cstdint>
#include <string>

#include "base/OperationLog.h"
#include "pipeline/FrameCodec.h"

// On true *outImg holds the encoded frame of *outSize bytes (AllocBytes);
// whatever *outImg held before is released first. On false nothing is held
// behind *outImg. hint: what the stream's decoder told its encoder. log: the
// operation that prepares the frame; encodeLog: the one the encoder's own
// lines go to.
bool PrepareSwitchOffFrame(std::uint8_t** outImg, std::uint32_t* outSize, const std::wstring& path,
                           std::int32_t width, std::int32_t height,
                           const StreamCodecHint& hint, std::int32_t type, const OperationLog& log,
                           const OperationLog& encodeLog) noexcept;
