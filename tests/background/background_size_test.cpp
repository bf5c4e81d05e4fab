// The background picture always has the frame's size when it reaches the
// effect library. A frame-size change reloads it; when that reload does not
// happen (the path copy fails for lack of memory, which UpdateRes survives by
// leaving the background for the next pass), the picture of the previous
// size must not be handed on: the library would read past its end.
//
// This program replaces the global allocation functions so that a test can
// make every allocation of its own thread fail for one call; it is its own
// executable so no other suite runs under the replacement.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "TestEffects.h"
#include "base/ByteBuffer.h"
#include "base/RegularFile.h"
#include "pipeline/PictureFile.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/HostRouter.h"
#include "support/TempEnv.h"

namespace {

thread_local bool failAllocations = false;
thread_local std::size_t largestAllocation = 0;

void* Allocate(std::size_t bytes) {
    if (failAllocations) throw std::bad_alloc();
    if (bytes > largestAllocation) largestAllocation = bytes;
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}

// Every allocation of this thread fails while it lives.
class FailingAllocations {
public:
    FailingAllocations() { failAllocations = true; }
    ~FailingAllocations() { failAllocations = false; }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace

// The replaceable forms that pair with free(); the aligned forms stay the
// library's, which pair among themselves.
void* operator new(std::size_t bytes) { return Allocate(bytes); }
void* operator new[](std::size_t bytes) { return Allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return Allocate(bytes);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return Allocate(bytes);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

const cv::Scalar COLOUR(99, 50, 10);  // a flat picture: the same at any size

std::vector<std::uint8_t> FlatBgr(int width, int height) {
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < bgr.size(); i += 3) {
        bgr[i] = 99;
        bgr[i + 1] = 50;
        bgr[i + 2] = 10;
    }
    return bgr;
}

class BackgroundSizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Started());
        const fs::path home = env.Path("fxhome");
        fs::create_directories(home / "plugins");
        const fs::path fixtures = fs::path(SMARTCAM_FIXTURES_DIR) / "effects" / "plugins";
        for (const char* name : {"background_replace.so", "config_backgroud_replace.xml"})
            fs::create_symlink(fixtures / name, home / "plugins" / name);
        TempEnv::Set("SMARTCAM_HOME", home.string());
        TestEffectClearFailures();
        TestEffectClearJournal();

        plugin.userSid.Set(L"S-1-22-1-4245");
        const std::string picture = env.Path("pictures/flat.png");
        fs::create_directories(fs::path(picture).parent_path());
        ASSERT_TRUE(cv::imwrite(picture, cv::Mat(30, 40, CV_8UC3, COLOUR)));
        plugin.settings.backgroundMode = BACKGROUND_USER_FILE;
        plugin.backImgPath.Set(std::wstring(picture.begin(), picture.end()));
        plugin.backgroundChanged = 1;
    }
    void TearDown() override {
        plugin.algoLibs.DeactivateAllAlgos(plugin.algoActive);
        FreeBytes(&plugin.ptrFrameImg);
    }

    // The process thread's steps for one frame up to the resources; the
    // frame size counts as changed when it differs from the last pass.
    void Prepare(std::int32_t width, std::int32_t height, bool failResources = false) {
        plugin.frameTypeChanged = (width != lastWidth || height != lastHeight) ? 1u : 0u;
        lastWidth = width;
        lastHeight = height;
        ASSERT_EQ(plugin.UpdateAlgoLibs(width, height), 1);
        ASSERT_TRUE(plugin.algoActive[ALGO_BACK]);
        if (failResources) {
            FailingAllocations failing;
            ASSERT_TRUE(plugin.UpdateRes(width, height, FRAME_TYPE_MJPG, true));
        } else {
            ASSERT_TRUE(plugin.UpdateRes(width, height, FRAME_TYPE_MJPG, true));
        }
    }
    // The chain on a fresh frame; the background the library was handed.
    TestEffectCall Chain(std::int32_t width, std::int32_t height) {
        const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
        FreeBytes(&plugin.ptrFrameImg);
        EXPECT_TRUE(AllocBytes(&plugin.ptrFrameImg, bytes));
        std::memset(plugin.ptrFrameImg, 0, bytes);
        TestEffectClearJournal();
        plugin.ProcessEffects(&plugin.ptrFrameImg, width, height);
        const auto calls = TestEffectJournal();
        EXPECT_EQ(TestEffectJournalNames(), "FrameProcessBack");
        return calls.empty() ? TestEffectCall{} : calls.back();
    }
    static std::uint64_t FlatDigest(int width, int height) {
        const auto bgr = FlatBgr(width, height);
        return TestEffectDigest(bgr.data(), bgr.size());
    }
    static void ExpectPictureBytes(const std::uint8_t* p, std::size_t bytes) {
        ASSERT_NE(p, nullptr);
        const std::size_t usable = malloc_usable_size(const_cast<std::uint8_t*>(p));
        EXPECT_GE(usable, bytes);
        EXPECT_LT(usable, bytes + 4096);
    }

    TempEnv env;
    HostRouter host;
    SmartCameraPlugin plugin;
    std::int32_t lastWidth = 0;
    std::int32_t lastHeight = 0;
};

TEST_F(BackgroundSizeTest, PictureOfThePreviousSizeIsNeverHandedOn) {
    Prepare(32, 24);
    ExpectPictureBytes(plugin.ptrBackReplaceImg, 32 * 24 * 3);
    TestEffectCall call = Chain(32, 24);
    EXPECT_EQ(call.width, 32);
    EXPECT_FALSE(call.backImgNull);
    EXPECT_EQ(call.backImgDigest, FlatDigest(32, 24));

    // The frames grow and the reload on the size change does not happen:
    // the resource pass survives the failed path copy, and leaves the
    // background for later.
    Prepare(64, 48, true);
    call = Chain(64, 48);
    EXPECT_EQ(call.width, 64);  // the instance was made again at the new size
    EXPECT_FALSE(call.backImgNull);
    EXPECT_EQ(call.backImgDigest, FlatDigest(64, 48)) << "the library got the picture of the previous size";
    ExpectPictureBytes(plugin.ptrBackReplaceImg, 64 * 48 * 3);
    EXPECT_TRUE(LogEntries(env.LogFile()).empty());
}

TEST_F(BackgroundSizeTest, NextResourcePassMakesUpAMissedReload) {
    Prepare(64, 48);
    ASSERT_NO_FATAL_FAILURE(ExpectPictureBytes(plugin.ptrBackReplaceImg, 64 * 48 * 3));
    // Smaller frames; the reload fails as above.
    Prepare(32, 24, true);
    // The next pass sees no change of size any more, only the picture's.
    Prepare(32, 24);
    ExpectPictureBytes(plugin.ptrBackReplaceImg, 32 * 24 * 3);
    const TestEffectCall call = Chain(32, 24);
    EXPECT_EQ(call.backImgDigest, FlatDigest(32, 24));
    // Loaded once at this size, then kept: with the file gone, a reload
    // would turn the background off.
    fs::remove(env.Path("pictures/flat.png"));
    Prepare(32, 24);
    EXPECT_NE(plugin.ptrBackReplaceImg, nullptr);
    EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_USER_FILE);
}

TEST(RegularFileTest, SizeIsCheckedAgainstTheLimitBeforeAnythingIsAllocated) {
    TempEnv env;
    // Sparse: a gigabyte on paper, nothing on disk.
    const std::string huge = env.Path("huge.png");
    std::ofstream(huge, std::ios::binary) << "\x89PNG";
    fs::resize_file(huge, std::uintmax_t{1} << 30);
    largestAllocation = 0;
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(ReadRegularFile(std::wstring(huge.begin(), huge.end()), MAX_BACKGROUND_FILE_BYTES, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_LT(largestAllocation, std::size_t{1} << 20);

    // At the limit it is read whole; one byte over, not at all.
    const std::string small = env.Path("small.bin");
    std::ofstream(small, std::ios::binary) << "abcdef";
    const std::wstring path(small.begin(), small.end());
    ASSERT_TRUE(ReadRegularFile(path, 6, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcdef");
    EXPECT_FALSE(ReadRegularFile(path, 5, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(IsRegularFile(path));
}

}  // namespace
