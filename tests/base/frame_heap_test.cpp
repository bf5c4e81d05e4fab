// The frame heap behind AllocBytes/FreeBytes: frame-sized blocks come back
// to the thread that freed them while it holds a cache scope, a few per size,
// and go back to the system when the scope ends; a thread without one keeps
// nothing; failure is a null, and AddressSanitizer still sees a use after
// free.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "base/ByteBuffer.h"
#include "base/FrameHeap.h"

// A failed allocation must come back as null here too, not end the test.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#elif defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

constexpr std::size_t kPicture = 640 * 480 * 3;
constexpr std::size_t kFrame = 640 * 480 * 2;

#if FRAME_HEAP_KEEPS_BLOCKS
#define SKIP_UNLESS_KEEPING() (void)0
#else
#define SKIP_UNLESS_KEEPING() GTEST_SKIP() << "blocks are not kept under AddressSanitizer"
#endif

class FrameHeapTest : public ::testing::Test {
protected:
    frameheap::ThreadCacheScope scope;

    // Every test starts from a thread that keeps nothing.
    void SetUp() override { DropKept(); }
    void TearDown() override { DropKept(); }

    // A failed allocation gives back whatever this thread still keeps.
    static void DropKept() {
        std::uint8_t* huge = nullptr;
        EXPECT_FALSE(AllocBytes(&huge, SIZE_MAX / 2));
        ASSERT_EQ(frameheap::KeptBlocksForTesting(), 0u);
    }
};

TEST_F(FrameHeapTest, FailureYieldsNull) {
    struct Case {
        const char* what;
        std::size_t bytes;
    } cases[] = {{"nothing", 0}, {"more than there is", SIZE_MAX / 2}, {"all of it", SIZE_MAX}};
    for (const Case& c : cases) {
        std::uint8_t* p = reinterpret_cast<std::uint8_t*>(&cases);
        EXPECT_FALSE(AllocBytes(&p, c.bytes)) << c.what;
        EXPECT_EQ(p, nullptr) << c.what;
    }
    EXPECT_FALSE(AllocBytes(nullptr, kPicture));

    // Blocks this thread keeps are given back before the allocation fails.
    std::uint8_t* kept = nullptr;
    ASSERT_TRUE(AllocBytes(&kept, kPicture));
    FreeBytes(&kept);
    std::uint8_t* p = nullptr;
    EXPECT_FALSE(AllocBytes(&p, SIZE_MAX / 2));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(frameheap::KeptBlocksForTesting(), 0u);
}

// A steady stream gets its own blocks back, contents and all: nothing went
// back to the system and had to be faulted in again.
TEST_F(FrameHeapTest, FrameBlocksComeBackBySize) {
    SKIP_UNLESS_KEEPING();
    std::uint8_t* picture = nullptr;
    std::uint8_t* frame = nullptr;
    ASSERT_TRUE(AllocBytes(&picture, kPicture));
    ASSERT_TRUE(AllocBytes(&frame, kFrame));
    std::memset(picture, 0xA5, kPicture);
    std::memset(frame, 0x5A, kFrame);
    std::uint8_t* const pictureAt = picture;
    std::uint8_t* const frameAt = frame;
    FreeBytes(&frame);
    FreeBytes(&picture);
    EXPECT_EQ(frameheap::KeptBlocksForTesting(), 2u);

    // Each size gets its own block, whichever was freed last.
    ASSERT_TRUE(AllocBytes(&picture, kPicture));
    ASSERT_TRUE(AllocBytes(&frame, kFrame));
    EXPECT_EQ(picture, pictureAt);
    EXPECT_EQ(frame, frameAt);
    EXPECT_EQ(picture[0], 0xA5);
    EXPECT_EQ(picture[kPicture - 1], 0xA5);
    EXPECT_EQ(frame[kFrame - 1], 0x5A);
    EXPECT_EQ(frameheap::KeptBlocksForTesting(), 0u);

    // Another size is never served from a kept block.
    FreeBytes(&picture);
    std::uint8_t* other = nullptr;
    ASSERT_TRUE(AllocBytes(&other, kPicture + 1));
    EXPECT_NE(other, pictureAt);
    EXPECT_EQ(frameheap::KeptBlocksForTesting(), 1u);
    FreeBytes(&other);
    FreeBytes(&frame);

    // Small buffers are not frames: never kept.
    const std::size_t before = frameheap::KeptBlocksForTesting();
    std::uint8_t* small = nullptr;
    ASSERT_TRUE(AllocBytes(&small, frameheap::MIN_KEPT_BYTES - 1));
    FreeBytes(&small);
    EXPECT_EQ(frameheap::KeptBlocksForTesting(), before);
}

TEST_F(FrameHeapTest, KeepsAFewPerSizeAndAFewInAll) {
    SKIP_UNLESS_KEEPING();
    constexpr std::size_t kMany = frameheap::MAX_KEPT_PER_SIZE + 3;
    std::vector<std::uint8_t*> blocks(kMany, nullptr);
    for (auto*& p : blocks) ASSERT_TRUE(AllocBytes(&p, kFrame));
    const std::set<std::uint8_t*> first(blocks.begin(), blocks.end());
    for (auto*& p : blocks) FreeBytes(&p);
    EXPECT_EQ(frameheap::KeptBlocksForTesting(), frameheap::MAX_KEPT_PER_SIZE);

    // The kept ones are handed out again, then fresh ones.
    std::size_t reused = 0;
    for (auto*& p : blocks) {
        ASSERT_TRUE(AllocBytes(&p, kFrame));
        reused += first.count(p);
    }
    EXPECT_GE(reused, frameheap::MAX_KEPT_PER_SIZE);
    for (auto*& p : blocks) FreeBytes(&p);

    // Many sizes (a stream whose size keeps changing): the oldest go.
    std::vector<std::uint8_t*> sizes(frameheap::MAX_KEPT_BLOCKS + 8, nullptr);
    for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(AllocBytes(&sizes[i], kFrame + 4096 * (i + 1)));
    for (auto*& p : sizes) FreeBytes(&p);
    EXPECT_EQ(frameheap::KeptBlocksForTesting(), frameheap::MAX_KEPT_BLOCKS);

    // A block larger than all a thread may keep goes back at once.
    std::uint8_t* huge = nullptr;
    ASSERT_TRUE(AllocBytes(&huge, frameheap::MAX_KEPT_BYTES + 1));
    FreeBytes(&huge);
    EXPECT_EQ(frameheap::KeptBlocksForTesting(), frameheap::MAX_KEPT_BLOCKS);
}

// What a thread keeps is given back when its scope ends, before the thread
// does; a thread without a scope keeps nothing, and a block freed on another
// thread than its own is not kept by either.
TEST_F(FrameHeapTest, ThreadsKeepOnlyTheirOwnAndOnlyWithinTheirScope) {
    SKIP_UNLESS_KEEPING();
    const std::size_t before = frameheap::KeptBlocksAllThreadsForTesting();
    std::uint8_t* handedOver = nullptr;
    struct Seen {
        std::size_t inInnerScope = 99, inScope = 99, allInScope = 99;
        std::size_t afterScope = 99, allAfterScope = 99, withoutScope = 99;
    } seen;
    std::thread worker([&] {
        std::uint8_t* outlivesScope = nullptr;
        {
            frameheap::ThreadCacheScope outer;
            std::uint8_t* p = nullptr;
            std::uint8_t* q = nullptr;
            if (!AllocBytes(&p, kPicture) || !AllocBytes(&q, kFrame) || !AllocBytes(&handedOver, kFrame) ||
                !AllocBytes(&outlivesScope, kFrame))
                return;
            {
                // An inner scope neither starts a cache of its own nor ends the outer one.
                frameheap::ThreadCacheScope inner;
                FreeBytes(&p);
                seen.inInnerScope = frameheap::KeptBlocksForTesting();
            }
            FreeBytes(&q);
            seen.inScope = frameheap::KeptBlocksForTesting();
            seen.allInScope = frameheap::KeptBlocksAllThreadsForTesting();
        }
        // Allocated in the scope, freed after it: straight back.
        FreeBytes(&outlivesScope);
        seen.afterScope = frameheap::KeptBlocksForTesting();
        seen.allAfterScope = frameheap::KeptBlocksAllThreadsForTesting();
    });
    worker.join();
    EXPECT_EQ(seen.inInnerScope, 1u);
    EXPECT_EQ(seen.inScope, 2u);
    EXPECT_EQ(seen.allInScope, before + 2);
    EXPECT_EQ(seen.afterScope, 0u);
    EXPECT_EQ(seen.allAfterScope, before);

    ASSERT_NE(handedOver, nullptr);
    FreeBytes(&handedOver);
    EXPECT_EQ(frameheap::KeptBlocksForTesting(), 0u);
    EXPECT_EQ(frameheap::KeptBlocksAllThreadsForTesting(), before);

    // A thread that never holds a scope: every block goes straight back,
    // so it has nothing to release when it ends.
    std::thread bare([&] {
        for (int i = 0; i < 3; ++i) {
            std::uint8_t* p = nullptr;
            if (!AllocBytes(&p, kPicture)) return;
            FreeBytes(&p);
        }
        seen.withoutScope = frameheap::KeptBlocksForTesting() + (frameheap::KeptBlocksAllThreadsForTesting() - before);
    });
    bare.join();
    EXPECT_EQ(seen.withoutScope, 0u);
}

// A frame buffer used after FreeBytes is reported, not silently reused.
TEST(FrameHeapDeathTest, UseAfterFreeIsSeenUnderAddressSanitizer) {
#if FRAME_HEAP_KEEPS_BLOCKS
    GTEST_SKIP() << "only AddressSanitizer sees a use after free";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::uint8_t* p = nullptr;
            if (!AllocBytes(&p, kPicture)) std::abort();
            std::uint8_t* stale = p;
            FreeBytes(&p);
            // The next frame of the same size, as a stream allocates it.
            std::uint8_t* next = nullptr;
            if (!AllocBytes(&next, kPicture)) std::abort();
            volatile std::uint8_t read = stale[kPicture / 2];
            (void)read;
            FreeBytes(&next);
        },
        "heap-use-after-free");
#endif
}

}  // namespace
