// The Windows inference layer against the Linux build's: every staged model,
// run by the effect libraries' own layer on the inputs the Linux build was
// given (the people pictures), gives the Linux build's outputs to within the
// rounding the Linux inference tests allow between their two runtimes, and
// on the runtime the Linux build ran it on (XNNPACK for all of them).
#include "Inference.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kPlugins = std::string(SMARTCAM_STAGE_DIR) + "/plugins/";
const std::string kReferences = std::string(SMARTCAM_FIXTURES_DIR) + "/inference/";

// Largest difference allowed, relative to max(1, |reference|).
constexpr double kTolerance = 1e-4;

struct Reference {
    std::string model, picture, file, linuxBackend;
};

std::vector<Reference> Manifest() {
    std::ifstream in(kReferences + "manifest.txt");
    std::vector<Reference> out;
    for (Reference r; in >> r.model >> r.picture >> r.file >> r.linuxBackend;) out.push_back(r);
    return out;
}

bool ReadFloats(std::ifstream& in, std::vector<float>& values) {
    std::uint32_t n = 0;
    if (!in.read(reinterpret_cast<char*>(&n), sizeof n) || n > (64u << 20)) return false;
    values.resize(n);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(n * sizeof(float))));
}

// The input blob and the Linux outputs of one file.
bool ReadReference(const std::string& file, int& height, int& width, std::vector<float>& input,
                   std::vector<std::vector<float>>& outputs) {
    std::ifstream in(kReferences + file, std::ios::binary);
    std::uint32_t size[2] = {};
    if (!in.read(reinterpret_cast<char*>(size), sizeof size) || size[0] > 4096 || size[1] > 4096) return false;
    height = static_cast<int>(size[0]);
    width = static_cast<int>(size[1]);
    if (!ReadFloats(in, input) || input.size() != std::size_t{3} * size[0] * size[1]) return false;
    std::uint32_t count = 0;
    if (!in.read(reinterpret_cast<char*>(&count), sizeof count) || count > 16) return false;
    outputs.resize(count);
    for (auto& output : outputs)
        if (!ReadFloats(in, output)) return false;
    return true;
}

TEST(WindowsInference, OpenCvRunsItsKernelsWithTheAvx2Variants) {
    const std::string info = cv::getBuildInformation();
    const auto at = info.find("Dispatched code generation:");
    ASSERT_NE(at, std::string::npos);
    const std::string line = info.substr(at, info.find('\n', at) - at);
    EXPECT_NE(line.find("AVX2"), std::string::npos) << line;
    std::printf("%s; this CPU has AVX2: %d\n", line.c_str(), cv::checkHardwareSupport(CV_CPU_AVX2) ? 1 : 0);
}

TEST(WindowsInference, EveryModelGivesTheLinuxOutputsOnThePeoplePictures) {
    const std::vector<Reference> references = Manifest();
    ASSERT_EQ(references.size(), 10u) << "five models on two pictures";
    for (const Reference& r : references) EXPECT_EQ(r.linuxBackend, "xnnpack") << r.model;
    for (const Reference& r : references) {
        SCOPED_TRACE(r.model + " on " + r.picture);
        std::vector<float> input;
        std::vector<std::vector<float>> expected;
        int height = 0, width = 0;
        ASSERT_TRUE(ReadReference(r.file, height, width, input, expected));
        ASSERT_FALSE(expected.empty());

        effectlib::Model model;
        ASSERT_TRUE(model.Load(effectlib::ModelPath(kPlugins, r.model)));
        EXPECT_STREQ(model.Backend(), r.linuxBackend.c_str());
        const int dims[] = {1, 3, height, width};
        const cv::Mat blob(4, dims, CV_32F, input.data());
        std::vector<cv::Mat> outputs;
        ASSERT_TRUE(model.Run(blob, outputs));
        ASSERT_EQ(outputs.size(), expected.size());
        // Matched by size: the runtimes list several outputs in orders of their own.
        for (const auto& want : expected) {
            const cv::Mat* same = nullptr;
            for (const cv::Mat& got : outputs)
                if (got.total() == want.size()) same = &got;
            ASSERT_NE(same, nullptr) << want.size() << " values";
            const cv::Mat got = same->isContinuous() ? *same : same->clone();
            const float* g = got.ptr<float>();
            double worst = 0;
            for (std::size_t i = 0; i < want.size(); ++i) {
                const double diff = std::fabs(static_cast<double>(g[i]) - want[i]);
                worst = std::max(worst, diff / std::max(1.0, std::fabs(static_cast<double>(want[i]))));
            }
            std::printf("%s on %s: %zu values, here %s, Linux %s, largest relative difference %.2e\n",
                        r.model.c_str(), r.picture.c_str(), want.size(), model.Backend(), r.linuxBackend.c_str(),
                        worst);
            EXPECT_LE(worst, kTolerance);
        }
    }
}

}  // namespace
