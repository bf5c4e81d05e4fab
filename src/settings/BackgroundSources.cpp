// Per-frame resource upkeep of the process thread: the background the
// settings ask for (a still picture at the frame size, or an open video the
// effect chain takes frames from), with its fallback when a file cannot be
// used, and the switch-off frame.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "KxFileUtil.h"
#include "base/ByteBuffer.h"
#include "base/PluginLog.h"
#include "plugin/SmartCameraPlugin.h"
#include "settings/PictureFile.h"
#include "settings/RegularFile.h"
#include "settings/TextConvert.h"

namespace {

constexpr const char* LOAD_CONTEXT = "SmartCameraPlugin::LoadBackImage";
constexpr const wchar_t* VALUE_BACKGROUND = L"smart_camera_background_replacement";
constexpr const wchar_t* VALUE_BACKGROUND_PATH = L"smart_camera_background_image_path";

// A background video must loop over enough frames to look like motion.
constexpr std::uint32_t MIN_BACK_VIDEO_FRAMES = 10;
constexpr std::size_t BGR_BYTES_PER_PIXEL = 3;

void LogLoadError(const char* message) {
    try {
        PluginLog(LOG_ERROR, LOAD_CONTEXT, message);
    } catch (...) {
        // Not even the line could be built; the caller's result still stands.
    }
}

// Bytes of a BGR picture of this size, or false when there is no such
// picture: non-positive sides, or more than OpenCV's int sizes can address.
bool BgrBytes(std::int32_t width, std::int32_t height, std::size_t& bytes) {
    if (width <= 0 || height <= 0) return false;
    const std::uint64_t n = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
                            static_cast<std::uint64_t>(BGR_BYTES_PER_PIXEL);
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    bytes = static_cast<std::size_t>(n);
    return true;
}

// The reader's frame count as the 32-bit unsigned number the loop keeps:
// truncated towards zero, a negative count wrapping to a large number (so it
// passes the length test, as it does on the original platform). A value with
// no 64-bit integer form (NaN, infinite, absurd) leaves nothing: 0.
std::uint32_t FrameCountFrom(double reported) {
    if (!std::isfinite(reported)) return 0;
    const double truncated = std::trunc(reported);
    constexpr double LIMIT = 9223372036854775808.0;  // 2^63
    if (truncated >= LIMIT || truncated < -LIMIT) return 0;
    const auto wide = static_cast<std::int64_t>(truncated);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide));
}

// Text from the last dot of the whole path to its end, ASCII capitals
// lowered; empty when the path has no dot.
std::wstring LowerExtension(const std::wstring& path) {
    const std::size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return std::wstring();
    std::wstring ext = path.substr(dot);
    for (wchar_t& c : ext)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return ext;
}

void ReleaseVideo(cv::VideoCapture& video) {
    try {
        if (video.isOpened()) video.release();
    } catch (...) {
        // A back end that throws on close leaves nothing we could still free.
    }
}

}  // namespace

bool IsVideoFile(const std::wstring& path) {
    try {
        const std::wstring ext = LowerExtension(path);
        return ext == L".mp4" || ext == L".mov";
    } catch (...) {
        return false;
    }
}

bool IsImageFile(const std::wstring& path) {
    try {
        const std::wstring ext = LowerExtension(path);
        return ext == L".jpg" || ext == L".png" || ext == L".bmp" || ext == L".jpeg";
    } catch (...) {
        return false;
    }
}

std::int32_t SmartCameraPlugin::LoadBackImage(std::uint8_t** outImg, std::wstring path, std::int32_t width,
                                              std::int32_t height) {
    if (outImg == nullptr) return static_cast<std::int32_t>(BACK_IMG_NONE);
    FreeBytes(outImg);

    if (IsVideoFile(path)) {
        backVideoFrameIndex = 0;
        ReleaseVideo(backVideo);
        bool opened = false;
        try {
            // The reader would wait for ever on a FIFO or a device, so only a
            // regular file is handed to it. It opens the file again by name,
            // so the check narrows the window in which the path could be
            // swapped but cannot close it.
            if (IsRegularFile(path)) {
                backVideo.open(WideToUtf8(path), cv::CAP_ANY);
                opened = backVideo.isOpened();
            }
        } catch (...) {
            opened = false;
        }
        if (!opened) {
            LogLoadError("Background Video Open Failed!");
            ReleaseVideo(backVideo);
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }

        // One probe read: a file that opens but yields nothing is no video.
        bool readable = false;
        try {
            cv::Mat probe;
            readable = backVideo.read(probe) && !probe.empty();
            if (readable) backVideoFrameCount = FrameCountFrom(backVideo.get(cv::CAP_PROP_FRAME_COUNT));
        } catch (...) {
            readable = false;
        }
        if (!readable || backVideoFrameCount < MIN_BACK_VIDEO_FRAMES) {
            LogLoadError("Background Video Read Failed!");
            ReleaseVideo(backVideo);
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }

        // The probe frame is dropped; the chain starts from the first frame.
        bool rewound = false;
        try {
            rewound = backVideo.set(cv::CAP_PROP_POS_FRAMES, 0);
        } catch (...) {
            rewound = false;
        }
        if (!rewound) {
            LogLoadError("Failed to set first frame of Back video");
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }
        return static_cast<std::int32_t>(BACK_IMG_VIDEO);
    }

    if (IsImageFile(path)) {
        ReleaseVideo(backVideo);
        cv::Mat picture;
        std::size_t bytes = 0;
        try {
            // Read once and checked before decoding: the decoder would
            // allocate whatever the header declares.
            std::vector<std::uint8_t> file;
            if (ReadPictureFile(WideToAnsi(path), file)) picture = DecodePictureFile(file);
            if (!picture.empty()) {
                // No picture can be made at a size that has none; this also
                // keeps the byte count below within int and size_t.
                if (!BgrBytes(width, height, bytes)) {
                    picture.release();
                } else {
                    // Stretched to the frame: the aspect ratio is not kept.
                    cv::resize(picture, picture, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
                }
            }
        } catch (...) {
            picture.release();
        }
        if (picture.empty()) {
            LogLoadError("Failed to load back image");
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }
        if (!AllocBytes(outImg, bytes)) {
            LogLoadError("Memory application error");
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }
        // The scaled picture must be exactly the gap-free BGR block we hand on.
        const bool layoutOk = picture.type() == CV_8UC3 && picture.isContinuous() && picture.cols == width &&
                              picture.rows == height && picture.total() * picture.elemSize() == bytes;
        if (!layoutOk || !BoundedCopy(*outImg, bytes, picture.data, bytes)) {
            LogLoadError("Memcpy failed, failed to load back image");
            std::memset(*outImg, 0, bytes);
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }
        return static_cast<std::int32_t>(BACK_IMG_PICTURE);
    }

    LogLoadError("Wrong back image path");
    return static_cast<std::int32_t>(BACK_IMG_NONE);
}

bool SmartCameraPlugin::UpdateRes(std::int32_t width, std::int32_t height, std::int32_t type, bool switchOn) {
    try {
        const std::int32_t requestedMode = settings.backgroundMode;
        if (requestedMode != BACKGROUND_OFF && requestedMode != BACKGROUND_NO_PICTURE && switchOn) {
            // Taken before the path is read: a new path stored after this
            // point raises the flag again and is loaded on the next pass.
            const bool changed = backgroundChanged.exchange(0) != 0;
            // A picture made for another frame size counts as missing, so a
            // reload that failed or was skipped on a size change is made up.
            const bool otherSize = backImgWidth != width || backImgHeight != height;
            if (ptrBackReplaceImg == nullptr || otherSize || frameTypeChanged != 0 || changed) {
                const std::wstring subKey = userSid.Get() + SETTINGS_KEY;
                const std::wstring path = backImgPath.Get();
                if (!PathFileExistsW(path.c_str())) {
                    settings.backgroundMode = BACKGROUND_OFF;
                    backImgPath.Set(std::wstring());
                    Registry::SetValue(HKEY_USERS, subKey, VALUE_BACKGROUND, static_cast<int>(BACKGROUND_OFF),
                                       KEY_ALL_ACCESS);
                    Registry::SetValue(HKEY_USERS, subKey, VALUE_BACKGROUND_PATH, std::wstring(), KEY_ALL_ACCESS);
                    PostNotice(MSG_SETTINGS_CHANGED);
                    PostNotice(MSG_BACKGROUND_MISSING);
                } else {
                    // No size until the load is over: an unfinished one leaves
                    // nothing that passes for this size.
                    backImgWidth = 0;
                    backImgHeight = 0;
                    backImgType = static_cast<std::uint32_t>(LoadBackImage(&ptrBackReplaceImg, path, width, height));
                    if (ptrBackReplaceImg != nullptr) {
                        backImgWidth = width;
                        backImgHeight = height;
                    }
                    if (backImgType == BACK_IMG_NONE) {
                        // Back to the background that worked last; the chain
                        // (or the next pass) loads it, as the picture is missing.
                        settings.backgroundMode = lastBackgroundMode;
                        backImgPath.Set(lastBackImgPath);
                        Registry::SetValue(HKEY_USERS, subKey, VALUE_BACKGROUND, static_cast<int>(lastBackgroundMode),
                                           KEY_ALL_ACCESS);
                        Registry::SetValue(HKEY_USERS, subKey, VALUE_BACKGROUND_PATH, lastBackImgPath,
                                           KEY_ALL_ACCESS);
                        PostNotice(MSG_SETTINGS_CHANGED);
                        PostNotice(MSG_BACKGROUND_LOAD_FAILED);
                    } else {
                        // The pair that goes together: the file just loaded
                        // and the mode that asked for it.
                        lastBackImgPath = path;
                        lastBackgroundMode = requestedMode;
                    }
                }
            }
        }

        const std::int32_t mode = settings.backgroundMode;
        if (mode == BACKGROUND_OFF || !switchOn) {
            FreeBytes(&ptrBackReplaceImg);
            backImgWidth = 0;
            backImgHeight = 0;
            ReleaseVideo(backVideo);
        }
        if (mode == BACKGROUND_NO_PICTURE) {
            // No file goes with this mode, so a later failure comes back here.
            lastBackgroundMode = BACKGROUND_NO_PICTURE;
            lastBackImgPath.clear();
            FreeBytes(&ptrBackReplaceImg);
            backImgWidth = 0;
            backImgHeight = 0;
            ReleaseVideo(backVideo);
        }
    } catch (...) {
        // Only copies of the paths can throw (no memory): the background is
        // left for the next pass; the frame still goes on.
    }

    if (switchOn) {
        FreeBytes(&ptrSwitchOffImg);
        return true;
    }
    if (frameTypeChanged == 0 && ptrSwitchOffImg != nullptr) return true;
    try {
        return LoadSwitchOffImage(&ptrSwitchOffImg, &switchOffImgSize, switchOffImgPath, width, height,
                                  jpegRestartInterval, type);
    } catch (...) {
        // Only the copy of the path can throw (no memory): no frame this time.
        return false;
    }
}

void SmartCameraPlugin::ReleaseRes() {
    FreeBytes(&ptrSwitchOffImg);
    FreeBytes(&ptrBackReplaceImg);
    backImgWidth = 0;
    backImgHeight = 0;
    ReleaseVideo(backVideo);
}
