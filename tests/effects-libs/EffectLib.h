// One installed effect library, loaded through the layer's loader from the
// staged plugins folder, with one instance at a time. For the quality tests
// of the real effects: they call the library as the plug-in does.
#pragma once

#include "linux_text.h"
#include "win32compat.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

namespace effecttest {

inline const std::string PLUGINS_DIR = std::string(SMARTCAM_STAGE_DIR) + "/plugins/";
inline const std::string PEOPLE_DIR = std::string(SMARTCAM_SOURCE_DIR) + "/assets/people/";
inline const std::string FIXTURES_DIR = std::string(SMARTCAM_SOURCE_DIR) + "/tests/effects-libs/fixtures/";

enum class Kind { Back, Shadow, Correct };

// The library's file name in the plugins folder.
inline const char* LibraryFile(Kind kind) {
    static const char* const files[] = {"background_replace.so", "shadow_move.so", "eye_correction.so"};
    return files[static_cast<int>(kind)];
}

class EffectLib {
public:
    // The staged library, or the copy at libraryPath: a copy loaded from
    // another path is a module of its own, with its own state and pool.
    explicit EffectLib(Kind kind, const std::string& libraryPath = {}) : kind_(kind) {
        static const char* const names[][4] = {{"InitBack", "CreateBack", "FrameProcessBack", "DestroyBack"},
                                               {"InitShadow", "CreateShadow", "FrameProcessShadow", "DestroyShadow"},
                                               {"InitCorrect", "CreateCorrect", "FrameProcessCorrect", "DestroyCorrect"}};
        const int k = static_cast<int>(kind);
        const std::wstring path = compat::ToWide(libraryPath.empty() ? PLUGINS_DIR + LibraryFile(kind) : libraryPath);
        module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module_ == nullptr) return;
        init_ = reinterpret_cast<InitFn>(GetProcAddress(module_, names[k][0]));
        create_ = reinterpret_cast<CreateFn>(GetProcAddress(module_, names[k][1]));
        process_ = GetProcAddress(module_, names[k][2]);
        destroy_ = reinterpret_cast<DestroyFn>(GetProcAddress(module_, names[k][3]));
    }
    ~EffectLib() {
        Destroy();
        if (module_ != nullptr) FreeLibrary(module_);
    }
    EffectLib(const EffectLib&) = delete;
    EffectLib& operator=(const EffectLib&) = delete;

    bool Bound() const { return init_ && create_ && process_ && destroy_; }

    // Init with the given plugins folder (default: the staged one), then
    // Create at the size; false when either fails.
    bool Start(int width, int height, const std::string& pluginsDir = PLUGINS_DIR) {
        Destroy();
        if (!Bound()) return false;
        handle_ = init_(pluginsDir);
        if (handle_ == nullptr) return false;
        width_ = width;
        height_ = height;
        return create_(handle_, width, height, 1) != 0;
    }
    void* Handle() const { return handle_; }

    // One frame; dst is (re)allocated at the frame's size. Returns the
    // library's result. backImg: background picture (Back only), empty for none.
    int Process(const cv::Mat& src, cv::Mat& dst, const cv::Mat& backImg = cv::Mat(), bool noPicture = false) {
        CV_Assert(src.type() == CV_8UC3 && src.cols == width_ && src.rows == height_ && src.isContinuous());
        dst.create(src.size(), CV_8UC3);
        auto* in = const_cast<std::uint8_t*>(src.ptr<std::uint8_t>());
        if (kind_ == Kind::Back) {
            auto* back = backImg.empty() ? nullptr : const_cast<std::uint8_t*>(backImg.ptr<std::uint8_t>());
            return reinterpret_cast<BackFn>(process_)(handle_, in, dst.ptr<std::uint8_t>(), noPicture ? 1 : 0, back, 1);
        }
        return reinterpret_cast<FrameFn>(process_)(handle_, in, dst.ptr<std::uint8_t>());
    }

    int Destroy() {
        if (handle_ == nullptr) return 0;
        const int result = destroy_(handle_);
        handle_ = nullptr;
        return result;
    }

private:
    using InitFn = void* (*)(std::string);
    using CreateFn = std::int32_t (*)(void*, std::int32_t, std::int32_t, std::int32_t);
    using BackFn = std::int32_t (*)(void*, std::uint8_t*, std::uint8_t*, std::int32_t, std::uint8_t*, std::int32_t);
    using FrameFn = std::int32_t (*)(void*, std::uint8_t*, std::uint8_t*);
    using DestroyFn = std::int32_t (*)(void*);

    Kind kind_;
    HMODULE module_ = nullptr;
    InitFn init_ = nullptr;
    CreateFn create_ = nullptr;
    FARPROC process_ = nullptr;
    DestroyFn destroy_ = nullptr;
    void* handle_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace effecttest
