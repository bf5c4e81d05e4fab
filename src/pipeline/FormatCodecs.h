// The decoder and encoder of each frame format, in the one shape the frame
// codec calls them through (FrameFormats.cpp pairs them with their formats).
// The codec has checked the arguments first: non-null buffers, a size with
// its byte counts (bytes) and a width the format can lay out. log: the
// operation that decodes or encodes.
#pragma once

#include <cstdint>

#include "base/FrameSize.h"
#include "base/OperationLog.h"
#include "pipeline/FrameCodec.h"

// On true *outPicture holds the BGR picture (AllocBytes) and the hint, when
// given, what the frame told; on false both are left as they were.
using FormatDecoder = bool (*)(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t width,
                               std::int32_t height, std::uint32_t dataUsed, const FrameByteCounts& bytes,
                               StreamCodecHint* hint, const OperationLog& log);
// On true *outFrame holds the frame of *outSize bytes (AllocBytes); on false
// *outFrame is left as it was.
using FormatEncoder = bool (*)(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t width,
                               std::int32_t height, const FrameByteCounts& bytes, const StreamCodecHint& hint,
                               EncoderScratch* scratch, std::uint32_t* outSize, const OperationLog& log);

struct FormatCodec {
    std::int32_t type;
    FormatDecoder decode;
    FormatEncoder encode;
};

// The codec of a type code's format; null for a code no format has.
const FormatCodec* FindFormatCodec(std::int32_t type);

bool DecodeYuy2Frame(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t width,
                     std::int32_t height, std::uint32_t dataUsed, const FrameByteCounts& bytes,
                     StreamCodecHint* hint, const OperationLog& log);
bool EncodeYuy2Frame(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t width, std::int32_t height,
                     const FrameByteCounts& bytes, const StreamCodecHint& hint, EncoderScratch* scratch,
                     std::uint32_t* outSize, const OperationLog& log);
bool DecodeMjpegFrame(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t width,
                      std::int32_t height, std::uint32_t dataUsed, const FrameByteCounts& bytes,
                      StreamCodecHint* hint, const OperationLog& log);
bool EncodeMjpegFrame(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t width, std::int32_t height,
                      const FrameByteCounts& bytes, const StreamCodecHint& hint, EncoderScratch* scratch,
                      std::uint32_t* outSize, const OperationLog& log);
