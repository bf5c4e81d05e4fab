// In-memory JPEG decoding and encoding for the frame pipeline.
//
// The library reports fatal errors through error_exit, which by default ends
// the process. Here it longjmps back into the one small function of each
// direction that called setjmp; everything that must survive the jump lives
// in a job record owned by the caller of that function, and every frame the
// jump crosses holds only trivially destructible locals.
#include "pipeline/JpegCodec.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t first

// Never Win32.h in this unit, directly or through a header: jpeglib.h's
// boolean and INT32 clash with the Windows headers' own.
#include <jerror.h>
#include <jpeglib.h>

#include "plugin/ByteBuffer.h"

static_assert(JPEG_COLOR_SPACE_BGR == JCS_EXT_BGR);

namespace {

constexpr int BGR_BYTES_PER_PIXEL = 3;
constexpr std::uint32_t MAX_RESTART_INTERVAL = 65535;  // the marker holds 16 bits
constexpr int MIN_QUALITY = 1;
constexpr int MAX_QUALITY = 100;
// Tables, JFIF and DRI segments of a baseline picture stay well below this.
constexpr std::size_t HEADER_ALLOWANCE = 4096;
// Every scan of a progressive stream is another pass over all of the
// picture's coefficients, and an empty scan takes a dozen bytes: a frame of
// empty scans costs seconds to decode. Real progressive pictures use ten or
// so; far more than that is refused.
constexpr int MAX_SCANS = 500;
// Starting room for the encoded picture: one byte per pixel is far above what
// a camera frame takes at the qualities in use, so growing is the exception.
constexpr std::size_t MAX_INITIAL_CAPACITY = std::size_t{1} << 30;

struct ErrorManager {
    jpeg_error_mgr pub;  // first member: the library's err pointer is also ours
    std::jmp_buf jump;
};

[[noreturn]] void JumpBack(j_common_ptr cinfo) {
    ErrorManager* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

// Recoverable warnings (damaged entropy data and the like) are counted, not
// printed: a damaged camera stream would otherwise write a line per frame.
void CountWarning(j_common_ptr cinfo, int msgLevel) {
    if (msgLevel < 0) ++cinfo->err->num_warnings;
}

void DiscardMessage(j_common_ptr /*cinfo*/) {}

void InstallErrorManager(ErrorManager& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = JumpBack;
    err.pub.emit_message = CountWarning;
    err.pub.output_message = DiscardMessage;
}

// ---- decoding -------------------------------------------------------------

struct DecodeJob {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    jpeg_progress_mgr progress;
    const std::uint8_t* data;
    std::uint32_t dataSize;
    // What the picture says of itself, taken once decompression has started.
    std::int32_t width;
    std::int32_t height;
    std::int32_t components;
    std::int32_t colorSpace;
    std::uint32_t restartInterval;
    std::uint8_t* buffer;
    std::uint32_t size;
};

// Called by the library as it reads the stream, scan by scan.
void LimitScans(j_common_ptr common) {
    j_decompress_ptr cinfo = reinterpret_cast<j_decompress_ptr>(common);
    if (cinfo->input_scan_number > MAX_SCANS) {
        cinfo->err->msg_code = JERR_NOTIMPL;
        cinfo->err->error_exit(common);
    }
}

// Everything between creation and destruction of the object; may leave
// through a longjmp at any library call.
bool DecodeSteps(DecodeJob& job) {
    j_decompress_ptr cinfo = &job.cinfo;
    job.progress.progress_monitor = LimitScans;
    cinfo->progress = &job.progress;
    jpeg_mem_src(cinfo, job.data, job.dataSize);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
    cinfo->out_color_space = JCS_EXT_BGR;
    if (!jpeg_start_decompress(cinfo)) return false;
    if (cinfo->output_components != BGR_BYTES_PER_PIXEL) return false;
    job.width = static_cast<std::int32_t>(cinfo->output_width);
    job.height = static_cast<std::int32_t>(cinfo->output_height);
    job.components = cinfo->num_components;
    job.colorSpace = static_cast<std::int32_t>(cinfo->jpeg_color_space);
    job.restartInterval = cinfo->restart_interval;

    const std::uint64_t stride = std::uint64_t{cinfo->output_width} * BGR_BYTES_PER_PIXEL;
    const std::uint64_t total = stride * cinfo->output_height;
    if (total == 0 || total > UINT32_MAX) return false;
    if (!AllocBytes(&job.buffer, static_cast<std::size_t>(total))) return false;
    job.size = static_cast<std::uint32_t>(total);

    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = job.buffer + static_cast<std::size_t>(cinfo->output_scanline) * stride;
        // A memory source never suspends; no progress would mean a loop forever.
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return false;
    }
    return jpeg_finish_decompress(cinfo) != FALSE;
}

// The only function that calls setjmp: no locals, nothing to clobber. Kept
// out of line so the job stays an object of the caller's frame.
[[gnu::noinline]] bool RunDecode(DecodeJob& job) {
    job.cinfo.err = &job.err.pub;
    InstallErrorManager(job.err);
    if (setjmp(job.err.jump) != 0) return false;
    jpeg_create_decompress(&job.cinfo);
    return DecodeSteps(job);
}

// ---- encoding -------------------------------------------------------------

// Writes straight into an AllocBytes buffer, so that the picture is released
// like every other buffer of the plug-in, and grows it by doubling when the
// first guess is too small.
struct GrowingDestination {
    jpeg_destination_mgr pub;  // first member: the library's dest pointer is also ours
    std::uint8_t* buffer;
    std::size_t capacity;
};

GrowingDestination* DestinationOf(j_compress_ptr cinfo) {
    return reinterpret_cast<GrowingDestination*>(cinfo->dest);
}

void InitDestination(j_compress_ptr cinfo) {
    GrowingDestination* dest = DestinationOf(cinfo);
    // Dimensions are not validated yet at this point; the product cannot
    // overflow 64 bits and is capped.
    const std::uint64_t pixels = std::uint64_t{cinfo->image_width} * cinfo->image_height;
    std::size_t capacity = HEADER_ALLOWANCE;
    capacity += (pixels > MAX_INITIAL_CAPACITY) ? MAX_INITIAL_CAPACITY : static_cast<std::size_t>(pixels);
    if (!AllocBytes(&dest->buffer, capacity)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest->capacity = capacity;
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = capacity;
}

// Called with the whole buffer full (free_in_buffer is not to be trusted).
boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    GrowingDestination* dest = DestinationOf(cinfo);
    const std::size_t used = dest->capacity;
    if (used > SIZE_MAX / 2 || used * 2 > UINT32_MAX) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    const std::size_t grown = used * 2;
    std::uint8_t* larger = nullptr;
    if (!AllocBytes(&larger, grown)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
    if (!BoundedCopy(larger, grown, dest->buffer, used)) {
        FreeBytes(&larger);
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 3);
    }
    FreeBytes(&dest->buffer);
    dest->buffer = larger;
    dest->capacity = grown;
    dest->pub.next_output_byte = larger + used;
    dest->pub.free_in_buffer = grown - used;
    return TRUE;
}

// The length is taken from free_in_buffer once compression has finished.
void TermDestination(j_compress_ptr /*cinfo*/) {}

struct EncodeInput {
    const std::uint8_t* pixels;
    std::int32_t width;
    std::int32_t height;
    std::int32_t components;
    std::int32_t colorSpace;
    std::int32_t quality;
    std::uint32_t restartInterval;
};

struct EncodeJob {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    GrowingDestination dest;
    EncodeInput in;
};

bool EncodeSteps(EncodeJob& job) {
    j_compress_ptr cinfo = &job.cinfo;
    const EncodeInput& in = job.in;
    job.dest.pub.init_destination = InitDestination;
    job.dest.pub.empty_output_buffer = EmptyOutputBuffer;
    job.dest.pub.term_destination = TermDestination;
    cinfo->dest = &job.dest.pub;

    cinfo->image_width = static_cast<JDIMENSION>(in.width);
    cinfo->image_height = static_cast<JDIMENSION>(in.height);
    cinfo->input_components = in.components;
    cinfo->in_color_space = static_cast<J_COLOR_SPACE>(in.colorSpace);
    jpeg_set_defaults(cinfo);
    // The defaults clear the interval, so it goes in afterwards.
    cinfo->restart_interval = in.restartInterval;
    jpeg_set_quality(cinfo, in.quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);

    const std::size_t stride = static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.components);
    while (cinfo->next_scanline < cinfo->image_height) {
        // The library only reads the row; its interface is not const-correct.
        JSAMPROW row = const_cast<JSAMPROW>(in.pixels + static_cast<std::size_t>(cinfo->next_scanline) * stride);
        if (jpeg_write_scanlines(cinfo, &row, 1) != 1) return false;
    }
    jpeg_finish_compress(cinfo);
    return true;
}

// The only function that calls setjmp: no locals, nothing to clobber. Kept
// out of line so the job stays an object of the caller's frame.
[[gnu::noinline]] bool RunEncode(EncodeJob& job) {
    job.cinfo.err = &job.err.pub;
    InstallErrorManager(job.err);
    if (setjmp(job.err.jump) != 0) return false;
    jpeg_create_compress(&job.cinfo);
    return EncodeSteps(job);
}

}  // namespace

bool DecodeJpeg(const std::uint8_t* data, std::uint32_t size, std::uint8_t** outBuffer, std::uint32_t* outSize,
                std::int32_t* outWidth, std::int32_t* outHeight, std::int32_t* outComponents,
                std::int32_t* outColorSpace, std::uint32_t* outRestartInterval) {
    if (data == nullptr || size == 0 || outBuffer == nullptr || outSize == nullptr || outWidth == nullptr ||
        outHeight == nullptr || outComponents == nullptr || outColorSpace == nullptr ||
        outRestartInterval == nullptr) {
        return false;
    }
    DecodeJob job{};  // a null memory manager tells jpeg_destroy there is nothing to free
    job.data = data;
    job.dataSize = size;
    const bool decoded = RunDecode(job);
    if (decoded) {
        *outWidth = job.width;
        *outHeight = job.height;
        *outComponents = job.components;
        *outColorSpace = job.colorSpace;
        *outRestartInterval = job.restartInterval;
        *outSize = job.size;
        *outBuffer = job.buffer;
        job.buffer = nullptr;
    }
    jpeg_destroy_decompress(&job.cinfo);
    FreeBytes(&job.buffer);
    return decoded;
}

bool EncodeJpeg(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t components,
                std::int32_t colorSpace, std::int32_t quality, std::uint32_t restartInterval,
                std::uint8_t** outBuffer, std::uint32_t* outSize) {
    if (outBuffer == nullptr || outSize == nullptr) return false;
    *outSize = 0;
    if (*outBuffer != nullptr || pixels == nullptr || width <= 0 || height <= 0 || components <= 0 ||
        quality < MIN_QUALITY || quality > MAX_QUALITY || restartInterval > MAX_RESTART_INTERVAL) {
        return false;
    }
    EncodeJob job{};
    job.in = EncodeInput{pixels, width, height, components, colorSpace, quality, restartInterval};
    bool encoded = RunEncode(job);
    std::size_t length = 0;
    if (encoded) {
        length = job.dest.capacity - job.dest.pub.free_in_buffer;
        encoded = length > 0 && length <= UINT32_MAX;
    }
    jpeg_destroy_compress(&job.cinfo);
    if (!encoded) {
        FreeBytes(&job.dest.buffer);
        return false;
    }
    *outBuffer = job.dest.buffer;
    *outSize = static_cast<std::uint32_t>(length);
    return true;
}

bool PeekJpegFrameSize(const std::uint8_t* data, std::uint32_t size, std::int32_t* outWidth,
                       std::int32_t* outHeight) {
    if (data == nullptr || outWidth == nullptr || outHeight == nullptr || size < 4) return false;
    if (data[0] != 0xFF || data[1] != 0xD8) return false;
    std::uint32_t i = 2;
    while (i < size) {
        if (data[i] != 0xFF) return false;
        while (i < size && data[i] == 0xFF) ++i;  // fill bytes
        if (i >= size) return false;
        const std::uint8_t marker = data[i++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length field
        if (marker == 0xD9 || marker == 0xDA) return false;                 // end, or scan before any frame header
        if (size - i < 2) return false;
        const std::uint32_t length = (std::uint32_t{data[i]} << 8) | data[i + 1];
        if (length < 2 || length > size - i) return false;
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            if (length < 7) return false;
            *outHeight = (std::int32_t{data[i + 3]} << 8) | data[i + 4];
            *outWidth = (std::int32_t{data[i + 5]} << 8) | data[i + 6];
            return true;
        }
        i += length;
    }
    return false;
}
