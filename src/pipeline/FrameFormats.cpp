// The frame formats' decoders and encoders, row for row beside the table of
// FrameFormats.h, and the header check built on the table's size rules.
#include "pipeline/FrameFormats.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/FrameSize.h"
#include "pipeline/FormatCodecs.h"

namespace {

constexpr FormatCodec FORMAT_CODECS[] = {
    {FRAME_TYPE_YUY2, DecodeYuy2Frame, EncodeYuy2Frame},
    {FRAME_TYPE_MJPG, DecodeMjpegFrame, EncodeMjpegFrame},
};

constexpr bool CodecsMatchFormats() {
    if (std::size(FORMAT_CODECS) != std::size(FRAME_FORMATS)) return false;
    for (std::size_t i = 0; i < std::size(FRAME_FORMATS); ++i)
        if (FORMAT_CODECS[i].type != FRAME_FORMATS[i].type) return false;
    return true;
}
static_assert(CodecsMatchFormats(), "every frame format has its codec, in the table's order");
static_assert(FindFrameFormat(FRAME_TYPE_YUY2)->bytesPerPixel == YUY2_BYTES_PER_PIXEL,
              "the YUY2 row and the codec's byte counts agree");

}  // namespace

const FormatCodec* FindFormatCodec(std::int32_t type) {
    for (const FormatCodec& codec : FORMAT_CODECS)
        if (codec.type == type) return &codec;
    return nullptr;
}

bool IsUsableHeader(const FrameProps& header) {
    if (header.dataUsed > FRAME_DATA_CAPACITY) return false;
    std::size_t pictureBytes = 0;
    if (!BgrFrameBytes(header.width, header.height, pictureBytes)) return false;
    const std::uint64_t pixels = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
    // A frame that could never be returned in the request buffer is as
    // impossible as one that does not fit the reply; for MJPEG a few hundred
    // bytes may declare a picture of a gigabyte, refused here before the
    // decoder allocates and fills it.
    const FrameFormat* format = FindFrameFormat(header.type);
    if (format != nullptr && pixels > MaxFramePixels(*format)) return false;
    return true;
}
