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
#include <limits>

// Never Win32.h in this unit, directly or through a header: jpeglib.h's
// boolean and INT32 clash with the Windows headers' own.
#include <jerror.h>
#include <jpeglib.h>

#include "base/ByteBuffer.h"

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
// The library's working memory for a picture of the expected size: tables,
// entropy decoder and row buffers take a few megabytes even at the widest
// picture; a stream of several scans (progressive, or one scan per
// component) also keeps every coefficient of the picture, two bytes each for
// at most three full-size components (nothing else converts to BGR), plus
// the padding to whole blocks. Its memory manager has no backing store, so a
// request beyond this fails instead of being served.
constexpr std::uint64_t LIBRARY_BASE_MEMORY = std::uint64_t{16} << 20;
constexpr std::uint64_t COEFFICIENT_BYTES_PER_PIXEL = 8;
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
    // Only the header is read; otherwise the one size that may be decoded.
    bool headerOnly;
    std::int32_t expectedWidth;
    std::int32_t expectedHeight;
    // The size the frame header declares, once the header has been read.
    bool headerRead;
    std::int32_t declaredWidth;
    std::int32_t declaredHeight;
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

// The field is a long, 32 bits on Windows; the largest picture's figure
// is capped there, which still leaves it far above what any frame needs.
long LibraryMemoryFor(JDIMENSION width, JDIMENSION height) {
    const std::uint64_t bytes =
        LIBRARY_BASE_MEMORY + std::uint64_t{width} * std::uint64_t{height} * COEFFICIENT_BYTES_PER_PIXEL;
    constexpr auto LONG_LIMIT = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    return static_cast<long>(bytes < LONG_LIMIT ? bytes : LONG_LIMIT);
}

// Everything between creation and destruction of the object; may leave
// through a longjmp at any library call.
bool DecodeSteps(DecodeJob& job) {
    j_decompress_ptr cinfo = &job.cinfo;
    job.progress.progress_monitor = LimitScans;
    cinfo->progress = &job.progress;
    jpeg_mem_src(cinfo, job.data, job.dataSize);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
    // The frame header's 16-bit fields: always within int32.
    job.declaredWidth = static_cast<std::int32_t>(cinfo->image_width);
    job.declaredHeight = static_cast<std::int32_t>(cinfo->image_height);
    job.headerRead = true;
    if (job.headerOnly) return true;
    // Nothing of the picture exists yet: the size it declares decides
    // whether it ever will.
    if (job.declaredWidth != job.expectedWidth || job.declaredHeight != job.expectedHeight) return false;
    cinfo->mem->max_memory_to_use = LibraryMemoryFor(cinfo->image_width, cinfo->image_height);
    cinfo->out_color_space = JCS_EXT_BGR;
    if (!jpeg_start_decompress(cinfo)) return false;
    if (cinfo->output_components != BGR_BYTES_PER_PIXEL) return false;
    if (cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height) return false;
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
// first guess is too small. A fixed destination is the caller's buffer: it
// never grows, and running out of it ends the encoding.
struct GrowingDestination {
    jpeg_destination_mgr pub;  // first member: the library's dest pointer is also ours
    std::uint8_t* buffer;
    std::size_t capacity;
    bool fixed;
    bool overflowed;
};

GrowingDestination* DestinationOf(j_compress_ptr cinfo) {
    return reinterpret_cast<GrowingDestination*>(cinfo->dest);
}

void InitDestination(j_compress_ptr cinfo) {
    GrowingDestination* dest = DestinationOf(cinfo);
    if (dest->fixed) {
        dest->pub.next_output_byte = dest->buffer;
        dest->pub.free_in_buffer = dest->capacity;
        return;
    }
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
    if (dest->fixed) {
        dest->overflowed = true;
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 4);
    }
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

bool DecodeJpeg(const std::uint8_t* data, std::uint32_t size, std::int32_t expectedWidth,
                std::int32_t expectedHeight, std::uint8_t** outBuffer, std::uint32_t* outSize,
                std::int32_t* outWidth, std::int32_t* outHeight, std::int32_t* outComponents,
                std::int32_t* outColorSpace, std::uint32_t* outRestartInterval) {
    if (outBuffer == nullptr || outSize == nullptr || outWidth == nullptr || outHeight == nullptr ||
        outComponents == nullptr || outColorSpace == nullptr || outRestartInterval == nullptr) {
        return false;
    }
    *outWidth = 0;
    *outHeight = 0;
    if (data == nullptr || size == 0 || expectedWidth <= 0 || expectedHeight <= 0) return false;
    DecodeJob job{};  // a null memory manager tells jpeg_destroy there is nothing to free
    job.data = data;
    job.dataSize = size;
    job.expectedWidth = expectedWidth;
    job.expectedHeight = expectedHeight;
    const bool decoded = RunDecode(job);
    if (job.headerRead) {
        *outWidth = job.declaredWidth;
        *outHeight = job.declaredHeight;
    }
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

JpegFit EncodeJpegWithin(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t components,
                         std::int32_t colorSpace, std::int32_t quality, std::uint32_t restartInterval,
                         std::uint8_t* buffer, std::size_t capacity, std::uint32_t* outSize) {
    if (outSize == nullptr) return JpegFit::Failed;
    *outSize = 0;
    if (buffer == nullptr || capacity == 0 || capacity > UINT32_MAX || pixels == nullptr || width <= 0 ||
        height <= 0 || components <= 0 || quality < MIN_QUALITY || quality > MAX_QUALITY ||
        restartInterval > MAX_RESTART_INTERVAL) {
        return JpegFit::Failed;
    }
    EncodeJob job{};
    job.in = EncodeInput{pixels, width, height, components, colorSpace, quality, restartInterval};
    job.dest.buffer = buffer;
    job.dest.capacity = capacity;
    job.dest.fixed = true;
    const bool encoded = RunEncode(job);
    const std::size_t length = encoded ? capacity - job.dest.pub.free_in_buffer : 0;
    jpeg_destroy_compress(&job.cinfo);
    if (encoded && length > 0) {
        *outSize = static_cast<std::uint32_t>(length);
        return JpegFit::Encoded;
    }
    return job.dest.overflowed ? JpegFit::TooLarge : JpegFit::Failed;
}

bool ReadJpegHeaderSize(const std::uint8_t* data, std::uint32_t size, std::int32_t* outWidth,
                        std::int32_t* outHeight) {
    if (data == nullptr || size == 0 || outWidth == nullptr || outHeight == nullptr) return false;
    DecodeJob job{};
    job.data = data;
    job.dataSize = size;
    job.headerOnly = true;
    const bool read = RunDecode(job) && job.headerRead;
    if (read) {
        *outWidth = job.declaredWidth;
        *outHeight = job.declaredHeight;
    }
    jpeg_destroy_decompress(&job.cinfo);
    return read;
}
