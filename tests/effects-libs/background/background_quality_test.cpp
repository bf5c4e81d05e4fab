// The staged background library on the dev set of real pictures of people,
// loaded as the plug-in loads it: how well its cut agrees with the
// reference masks (mean IoU, its worst tenth, boundary F at 1 % of the
// diagonal; close-ups and full figures or far people apart), and that
// nobody in a picture of two or more people is replaced by the background.
// `scripts/bench.sh quality` prints the figures with the per-picture table.
#include "DevSet.h"
#include "FaceDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace backtest;

// What the library reaches on the set, less a margin for rounding and
// machine differences (see the README's figures).
constexpr double FLOOR_MEAN_IOU = 0.81;
constexpr double FLOOR_WORST_TENTH = 0.55;
constexpr double FLOOR_BOUNDARY_F = 0.77;
constexpr double FLOOR_CLOSE_IOU = 0.91;
constexpr double FLOOR_FAR_IOU = 0.76;

void Report(const std::string& key, double value) {
    ::testing::Test::RecordProperty(key, std::to_string(value));
    std::printf("[ figure ] %s = %.4f\n", key.c_str(), value);
}

struct Scores {
    std::string name, subset;
    double iou = 0, boundaryF = 0;
};

double Mean(const std::vector<double>& v) {
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// The mean of the lowest tenth (at least one value).
double WorstTenth(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = std::max<std::size_t>(1, (v.size() + 9) / 10);
    return Mean(std::vector<double>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))));
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

TEST(BackgroundDevSet, CutAgreesWithTheReferences) {
    const std::vector<DevPicture> set = LoadDevSet();
    ASSERT_GE(set.size(), 15u) << "dev set manifest missing or short: " << DEVSET_DIR;
    std::vector<Scores> scores;
    for (const DevPicture& p : set) {
        ASSERT_FALSE(p.frame.empty()) << "picture or mask missing: " << p.name;
        const cv::Mat alpha = AlphaOverTwoBackgrounds(p.frame);
        ASSERT_FALSE(alpha.empty()) << p.name;
        Scores s{p.name, p.subset, IoU(alpha, p.mask), BoundaryF(alpha, p.mask, BoundaryTolerance(p.frame.size()))};
        std::printf("[ picture ] %-22s %-5s %4dx%-4d IoU %.3f  boundary F %.3f\n", p.name.c_str(), p.subset.c_str(),
                    p.frame.cols, p.frame.rows, s.iou, s.boundaryF);
        scores.push_back(s);
    }
    const auto pick = [&](const char* subset, double Scores::*field) {
        std::vector<double> v;
        for (const Scores& s : scores)
            if (subset == nullptr || s.subset == subset) v.push_back(s.*field);
        return v;
    };
    const std::vector<double> iou = pick(nullptr, &Scores::iou);
    const std::vector<double> close = pick("close", &Scores::iou), far = pick("far", &Scores::iou);
    ASSERT_FALSE(close.empty());
    ASSERT_FALSE(far.empty());
    Report("devset_pictures", static_cast<double>(scores.size()));
    Report("devset_mean_iou", Mean(iou));
    Report("devset_median_iou", Median(iou));
    Report("devset_worst_tenth_iou", WorstTenth(iou));
    Report("devset_boundary_f", Mean(pick(nullptr, &Scores::boundaryF)));
    Report("devset_close_mean_iou", Mean(close));
    Report("devset_far_mean_iou", Mean(far));
    Report("devset_far_boundary_f", Mean(pick("far", &Scores::boundaryF)));
    // Floors a little below what the library reaches: a regression in any of
    // them fails here.
    EXPECT_GE(Mean(iou), FLOOR_MEAN_IOU);
    EXPECT_GE(WorstTenth(iou), FLOOR_WORST_TENTH);
    EXPECT_GE(Mean(pick(nullptr, &Scores::boundaryF)), FLOOR_BOUNDARY_F);
    EXPECT_GE(Mean(close), FLOOR_CLOSE_IOU);
    EXPECT_GE(Mean(far), FLOOR_FAR_IOU);
}

// Pictures of two and more people, the top cut off (no head in the frame), a
// second person's arm and hands entering from the side, a picture on its
// side: every person of the reference (each of its parts of at least half a
// percent of the frame) and every person whose face the face detector finds
// keeps most of the body in the library's cut.
TEST(BackgroundDevSet, NobodyVanishes) {
    constexpr double PART_OF_FRAME = 0.005;
    constexpr double MOST = 0.5;
    const char* const pictures[] = {"basketball1",   "basketball2", "basketball2_headless", "basketball2_arm",
                                    "basketball2_side", "group3_home", "pair_building",        "edge_home"};
    effectlib::FaceDetector detector;
    ASSERT_TRUE(detector.Load(effecttest::PLUGINS_DIR));
    const std::vector<DevPicture> set = LoadDevSet();
    int checked = 0, faces = 0;
    for (const char* name : pictures) {
        SCOPED_TRACE(name);
        const auto it = std::find_if(set.begin(), set.end(), [&](const DevPicture& p) { return p.name == name; });
        ASSERT_NE(it, set.end());
        ASSERT_FALSE(it->frame.empty());
        const cv::Mat alpha = AlphaOverTwoBackgrounds(it->frame);
        ASSERT_FALSE(alpha.empty());
        const cv::Mat kept = alpha > 127;
        cv::Mat labels, stats, centroids;
        const int n = cv::connectedComponentsWithStats(it->mask > 127, labels, stats, centroids, 8, CV_32S);
        const auto keptShare = [&](const cv::Mat& body) {
            return cv::countNonZero(body & kept) / static_cast<double>(std::max(1, cv::countNonZero(body)));
        };
        for (int k = 1; k < n; ++k) {
            if (stats.at<int>(k, cv::CC_STAT_AREA) < PART_OF_FRAME * it->frame.total()) continue;
            const double share = keptShare(labels == k);
            std::printf("[ person ] %-22s part %d: %.3f kept\n", name, k, share);
            EXPECT_GE(share, MOST) << "part " << k;
            ++checked;
        }
        for (const effectlib::Face& face : detector.Detect(it->frame)) {
            // The face's body: the reference parts under its box.
            const cv::Rect box = cv::Rect(face.box) & cv::Rect(0, 0, it->frame.cols, it->frame.rows);
            cv::Mat body = cv::Mat::zeros(it->frame.size(), CV_8U);
            for (int k = 1; k < n; ++k)
                if (cv::countNonZero(labels(box) == k) > 0) body |= labels == k;
            if (cv::countNonZero(body) == 0) continue;
            const double share = keptShare(body);
            std::printf("[ person ] %-22s face at %d,%d: %.3f kept\n", name, box.x, box.y, share);
            EXPECT_GE(share, MOST) << "face at " << box.x << "," << box.y;
            ++faces;
        }
    }
    EXPECT_GE(checked, 14);
    EXPECT_GE(faces, 4);
}

}  // namespace
