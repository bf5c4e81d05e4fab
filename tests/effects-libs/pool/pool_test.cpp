// A frame's parallel steps on the library's pool of four threads while some
// of its workers are kept off their cores, as another program's process
// would keep them: each held worker is stopped in a signal handler that
// waits for the test. The caller must do the share they have not started
// and return; a pool whose steps wait for every worker to turn up never
// returns, which the watchdog reports as a failure (it then lets the
// workers go so the step can end). No timing is asserted: the watchdog's 20
// seconds are hundreds of times what the steps take.
#include "effects-libs/EffectLib.h"
#include "Inference.h"
#include "XnnGraph.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(SMARTCAM_HAVE_XNNPACK)

constexpr int THREADS = 4;
constexpr auto WATCHDOG = std::chrono::seconds(20);
constexpr int HOLD_SIGNAL = SIGUSR2;

// Workers stopped in the handler until the test writes a byte each to the
// pipe; only async-signal-safe calls inside.
std::atomic<int> held{0};
int releasePipe[2] = {-1, -1};

void HoldHere(int) {
    held.fetch_add(1);
    char byte = 0;
    while (read(releasePipe[0], &byte, 1) < 0) {
    }
    held.fetch_sub(1);
}

class HeldWorkers {
public:
    // Stops these threads in the handler; Count() tells how many are there.
    explicit HeldWorkers(const std::vector<int>& threads) : count_(static_cast<int>(threads.size())) {
        for (int tid : threads) syscall(SYS_tgkill, getpid(), tid, HOLD_SIGNAL);
    }
    ~HeldWorkers() { Release(); }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

    // True once every one is in the handler.
    bool AllHeld() const {
        const auto until = std::chrono::steady_clock::now() + WATCHDOG;
        while (held.load() < count_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return held.load() == count_;
    }
    void Release() {
        for (; count_ > 0; --count_) {
            const char byte = 1;
            EXPECT_EQ(write(releasePipe[1], &byte, 1), 1);
        }
        while (held.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    int count_;
};

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int ThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// The pool's workers, made by the first step on it: the threads that run
// one of its items each, the items waiting until every thread has come.
// The handler is set up then too.
const std::vector<int>& Workers() {
    static const std::vector<int> workers = [] {
        struct sigaction action {};
        action.sa_handler = HoldHere;
        sigemptyset(&action.sa_mask);
        if (pipe(releasePipe) != 0 || sigaction(HOLD_SIGNAL, &action, nullptr) != 0) return std::vector<int>{};
        std::mutex lock;
        std::set<int> ran;
        effectlib::PoolParallelFor(THREADS, THREADS, [&](int, int) {
            const auto until = std::chrono::steady_clock::now() + WATCHDOG;
            {
                const std::lock_guard<std::mutex> hold(lock);
                ran.insert(ThreadId());
            }
            for (;;) {
                {
                    const std::lock_guard<std::mutex> hold(lock);
                    if (ran.size() == THREADS || std::chrono::steady_clock::now() > until) return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        effectlib::RestPool();
        ran.erase(ThreadId());
        return std::vector<int>(ran.begin(), ran.end());
    }();
    return workers;
}

// A frame's steps: a loop of the library's own over rows and one model run.
struct Frame {
    std::vector<int> rowsDone;
    std::vector<float> modelOutput;
};

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Workers().size(), static_cast<std::size_t>(THREADS - 1)) << "the pool's workers were not found";
        const std::vector<std::uint8_t> bytes =
            ReadBytes(effectlib::ModelPath(effecttest::PLUGINS_DIR, "selfie_segmentation.onnx"));
        ASSERT_TRUE(graph_.Build(bytes.data(), bytes.size(), {}, THREADS));
        ASSERT_EQ(graph_.Threads(), THREADS);
        const cv::Mat bgr = cv::imread(effecttest::PEOPLE_DIR + "grace_hopper.jpg", cv::IMREAD_COLOR);
        ASSERT_FALSE(bgr.empty());
        cv::Mat sized;
        cv::resize(bgr, sized, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
        effectlib::FillBlob(sized, 1.f / 255.f, 0.f, blob_);
    }

    // The steps run on a thread of their own, as the plug-in's process
    // thread runs them; false when they have not returned by the deadline.
    bool RunFrame(Frame& frame) {
        std::packaged_task<bool()> steps([&] {
            frame.rowsDone.assign(720, 0);
            effectlib::PoolParallelFor(720, THREADS, [&](int begin, int end) {
                for (int row = begin; row < end; ++row) ++frame.rowsDone[static_cast<std::size_t>(row)];
            });
            const std::vector<effectlib::XnnTensor>* outputs = nullptr;
            if (!graph_.Run(blob_.ptr<float>(), blob_.total(), outputs) || outputs->empty()) return false;
            frame.modelOutput = (*outputs)[0].data;
            effectlib::RestPool();
            return true;
        });
        std::future<bool> done = steps.get_future();
        frameThread_ = std::thread(std::move(steps));
        return done.wait_for(WATCHDOG) == std::future_status::ready;
    }
    void JoinFrame() {
        if (frameThread_.joinable()) frameThread_.join();
    }

    effectlib::XnnGraph graph_;
    cv::Mat blob_;
    std::thread frameThread_;
};

TEST_F(PoolTest, AFramesStepsEndWithWorkersHeldOffTheirCores) {
    Frame free;
    ASSERT_TRUE(RunFrame(free)) << "the steps did not end with every worker free";
    JoinFrame();
    ASSERT_EQ(free.rowsDone, std::vector<int>(720, 1));
    ASSERT_FALSE(free.modelOutput.empty());

    // One worker held, then every one: the caller alone must then do it all.
    for (const std::size_t holdCount : {std::size_t{1}, Workers().size()}) {
        const std::vector<int> hold(Workers().begin(), Workers().begin() + static_cast<std::ptrdiff_t>(holdCount));
        HeldWorkers workers(hold);
        ASSERT_TRUE(workers.AllHeld()) << "the workers could not be held";
        Frame frame;
        const bool ended = RunFrame(frame);
        EXPECT_TRUE(ended) << "with " << holdCount << " of the " << Workers().size()
                           << " workers held off their cores, the frame's steps waited for them for "
                           << std::chrono::seconds(WATCHDOG).count() << " s";
        workers.Release();  // lets a waiting step end, and ends the case
        JoinFrame();
        EXPECT_EQ(frame.rowsDone, std::vector<int>(720, 1)) << holdCount << " held";
        // The same tiles whichever thread runs them: the same values.
        EXPECT_EQ(frame.modelOutput, free.modelOutput) << holdCount << " held";
    }
}

#endif  // SMARTCAM_HAVE_XNNPACK

}  // namespace
