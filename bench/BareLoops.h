// The floor the plug-in is measured against: the same library calls as the
// frame codec, with every object and buffer made once and reused, so a pass
// costs only the conversion itself.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace bench {

// libjpeg-turbo on its 6b interface: decode to BGR, encode BGR at a quality.
// Errors end the process (the library's default): the input is our own.
class BareJpeg {
public:
    BareJpeg();
    ~BareJpeg();
    BareJpeg(const BareJpeg&) = delete;
    BareJpeg& operator=(const BareJpeg&) = delete;

    // Into an internal BGR buffer; returns it. Reports the restart interval.
    const std::uint8_t* Decode(const std::uint8_t* data, std::size_t size, int& width, int& height,
                               unsigned& restartInterval);
    // Into an internal output buffer; returns its length.
    std::size_t Encode(const std::uint8_t* bgr, int width, int height, int quality, unsigned restartInterval);
    const std::uint8_t* Encoded() const { return out_; }

private:
    jpeg_error_mgr decodeErr_{};
    jpeg_error_mgr encodeErr_{};
    jpeg_decompress_struct decoder_{};
    jpeg_compress_struct encoder_{};
    std::vector<std::uint8_t> bgr_;
    // Handed to jpeg_mem_dest; big enough that it never has to grow.
    std::vector<std::uint8_t> outStore_;
    unsigned char* out_ = nullptr;
    unsigned long outSize_ = 0;
};

// YUY2 -> BGR -> YUY2 with the plug-in's OpenCV and libyuv calls, into
// matrices allocated once.
class BareYuy2 {
public:
    BareYuy2(int width, int height);
    void ToBgr(const std::uint8_t* yuy2);
    void FromBgr();
    const std::uint8_t* Out() const { return yuy2Out_.data; }

private:
    int width_;
    int height_;
    cv::Mat bgr_;
    cv::Mat bgra_;
    cv::Mat yuy2Out_;
};

}  // namespace bench
