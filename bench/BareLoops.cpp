/*
 * Runs the JPEG and YUY2 conversions as plain library calls over objects that outlive a call.
 * BareJpeg keeps one decompressor and one compressor for its whole life, and its buffers grow but
 * do not shrink. BareYuy2 passes a frame through bgr_, which ToBgr fills and FromBgr reads, so
 * ToBgr has to run first.
 */
#include "BareLoops.h"

#include <libyuv.h>

#include <cstdlib>
#include <opencv2/imgproc.hpp>

namespace bench {

namespace {
constexpr int kBgrBytes = 3;
}  // namespace

BareJpeg::BareJpeg() {
    // The error manager goes in before the create call, because creation already reports its own
    // failures through it.
    decoder_.err = jpeg_std_error(&decodeErr_);
    jpeg_create_decompress(&decoder_);
    encoder_.err = jpeg_std_error(&encodeErr_);
    jpeg_create_compress(&encoder_);
}

BareJpeg::~BareJpeg() {
    jpeg_destroy_decompress(&decoder_);
    jpeg_destroy_compress(&encoder_);
}

const std::uint8_t* BareJpeg::Decode(const std::uint8_t* data, std::size_t size, int& width, int& height,
                                     unsigned& restartInterval) {
    jpeg_mem_src(&decoder_, data, static_cast<unsigned long>(size));
    jpeg_read_header(&decoder_, TRUE);
    // Reading the header picks a default output colour space, so the choice of BGR must follow it
    // and precede the start call.
    decoder_.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&decoder_);
    width = static_cast<int>(decoder_.output_width);
    height = static_cast<int>(decoder_.output_height);
    restartInterval = decoder_.restart_interval;
    const std::size_t stride = static_cast<std::size_t>(width) * kBgrBytes;
    // A 1280x720 picture needs 3840 * 720 = 2764800 bytes; a smaller one later reuses the front of
    // that block. The returned pointer holds until the next Decode.
    if (bgr_.size() < stride * static_cast<std::size_t>(height)) bgr_.resize(stride * static_cast<std::size_t>(height));
    // One scanline a call, as the plug-in reads them.
    while (decoder_.output_scanline < decoder_.output_height) {
        JSAMPROW row = bgr_.data() + decoder_.output_scanline * stride;
        jpeg_read_scanlines(&decoder_, &row, 1);
    }
    jpeg_finish_decompress(&decoder_);
    return bgr_.data();
}

std::size_t BareJpeg::Encode(const std::uint8_t* bgr, int width, int height, int quality, unsigned restartInterval) {
    const std::size_t room = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kBgrBytes;
    if (outStore_.size() < room) outStore_.resize(room);
    // Finishing a stream overwrites outSize_ with the stream's length, so pointer and full
    // capacity have to be put back on every call.
    out_ = outStore_.data();
    outSize_ = static_cast<unsigned long>(outStore_.size());
    // A buffer given to the memory destination is written in place.
    jpeg_mem_dest(&encoder_, &out_, &outSize_);
    encoder_.image_width = static_cast<JDIMENSION>(width);
    encoder_.image_height = static_cast<JDIMENSION>(height);
    encoder_.input_components = kBgrBytes;
    encoder_.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&encoder_);
    // jpeg_set_defaults clears the restart interval, so this assignment has to come after it.
    encoder_.restart_interval = restartInterval;
    jpeg_set_quality(&encoder_, quality, TRUE);
    jpeg_start_compress(&encoder_, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * kBgrBytes;
    while (encoder_.next_scanline < encoder_.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bgr + encoder_.next_scanline * stride);
        jpeg_write_scanlines(&encoder_, &row, 1);
    }
    jpeg_finish_compress(&encoder_);
    if (out_ != outStore_.data()) std::abort();  // the destination had to grow: the floor would be wrong
    return outSize_;
}

BareYuy2::BareYuy2(int width, int height)
    : width_(width),
      height_(height),
      bgr_(height, width, CV_8UC3),
      bgra_(height, width, CV_8UC4),
      yuy2Out_(height, width, CV_8UC2) {}

void BareYuy2::ToBgr(const std::uint8_t* yuy2) {
    const cv::Mat in(height_, width_, CV_8UC2, const_cast<std::uint8_t*>(yuy2));
    cv::cvtColor(in, bgr_, cv::COLOR_YUV2BGR_YUY2);
}

void BareYuy2::FromBgr() {
    cv::cvtColor(bgr_, bgra_, cv::COLOR_BGR2BGRA);
    // libyuv names ARGB by its little-endian word, which is B, G, R, A in memory, just what
    // OpenCV's BGRA holds.
    libyuv::ARGBToYUY2(bgra_.data, width_ * 4, yuy2Out_.data, width_ * 2, width_, height_);
}

}  // namespace bench
