// The eye warp on synthetic eyes: what moves, what stays, and the shapes it
// must refuse without touching the frame.
#include "GazeFixture.h"
#include "GazeWarp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using gaze::EyeShape;
using gaze::WarpParams;
using gazetest::EllipseEye;
using gazetest::EyePicture;

// Width comes first, so valid pixels run over x 0 to 159 and y 0 to 99. The tests' usual eye
// centre, (80, 50), is the middle, which leaves a 30 by 12 half-axis eye clear of every border.
const cv::Size FRAME(160, 100);

// Gives a one-channel mask, 255 where a pixel differs in at least one channel and 0 elsewhere. The
// 1x3 matrix adds up the three channel differences, and the 8-bit sum saturates instead of
// wrapping: (0, 1, 0) gives 1, (200, 200, 200) gives 255, so a large change cannot come out as 0.
cv::Mat ChangedMask(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat any;
    cv::transform(diff, any, cv::Matx13f(1, 1, 1));
    return any > 0;
}

TEST(GazeWarp, MovesTheIrisInsideTheOpeningAndLeavesEverythingElse) {
    const EyeShape eye = EllipseEye({80, 50}, 30, 12, {0, 4}, 7);
    const cv::Mat src = EyePicture(FRAME, eye);
    // The destination starts as a copy of the source, so any difference found later was written by
    // the warp.
    cv::Mat dst = src.clone();
    const WarpParams params;
    gaze::EyeFrame frame;
    ASSERT_TRUE(gaze::MeasureEye(eye, frame));
    const cv::Point2f shift = gaze::TargetShift(eye, frame, params);
    // The bounds on the iris movement below are multiples of this value and rely on it being
    // negative, so the test stops here if it is not.
    ASSERT_LT(shift.y, -1.f);  // the iris sits low: it is moved up
    gaze::WarpScratch scratch;
    const int written = gaze::WarpEye(src, dst, eye, shift, 1.f, params, scratch);
    EXPECT_GT(written, 0);

    const cv::Mat changed = ChangedMask(src, dst);
    // The signed distance to the outline is positive inside, so a changed pixel on the outline or
    // within half a pixel of it counts as outside.
    int inside = 0, outside = 0;
    for (int y = 0; y < changed.rows; ++y) {
        for (int x = 0; x < changed.cols; ++x) {
            if (changed.at<unsigned char>(y, x) == 0) continue;
            // Strictly inside the opening and clear of the lid line.
            const double d = cv::pointPolygonTest(eye.opening, cv::Point2f(x, y), true);
            (d > 0.5 ? inside : outside)++;
        }
    }
    std::printf("synthetic eye: %d pixels changed inside, %d outside, shift (%.2f, %.2f)\n", inside, outside,
                shift.x, shift.y);
    EXPECT_GT(inside, 100);
    EXPECT_EQ(outside, 0);

    // Spans x 45 to 114 and y 35 to 64, centred on the eye. Both pictures are measured over the
    // same box, so the surroundings weigh equally in the two centroids.
    const cv::Rect box(45, 35, 70, 30);
    const cv::Point2f before = gazetest::DarkCentroid(src, box);
    const cv::Point2f after = gazetest::DarkCentroid(dst, box);
    std::printf("synthetic eye: iris moved (%.2f, %.2f) for a shift of (%.2f, %.2f)\n", after.x - before.x,
                after.y - before.y, shift.x, shift.y);
    // Both sides are negative, so less-than means moved further up. For a shift of -3 the iris has
    // to move by between -1.8 and -3.3.
    EXPECT_LT(after.y - before.y, 0.6f * shift.y);  // most of the shift reaches the iris
    EXPECT_GT(after.y - before.y, 1.1f * shift.y);  // and no more than the shift
    EXPECT_NEAR(after.x, before.x, 0.3f);
}

TEST(GazeWarp, HalfStrengthMovesHalfAsFar) {
    const EyeShape eye = EllipseEye({80, 50}, 30, 12, {0, 4}, 7);
    const cv::Mat src = EyePicture(FRAME, eye);
    // Given directly instead of through TargetShift, so the two runs differ in strength alone.
    const cv::Point2f shift(0, -3);
    const cv::Rect box(45, 35, 70, 30);
    const float y0 = gazetest::DarkCentroid(src, box).y;
    float moved[2];
    const float strengths[2] = {1.f, 0.5f};
    for (int i = 0; i < 2; ++i) {
        cv::Mat dst = src.clone();
        gaze::WarpScratch scratch;
        gaze::WarpEye(src, dst, eye, shift, strengths[i], WarpParams(), scratch);
        moved[i] = gazetest::DarkCentroid(dst, box).y - y0;
    }
    // Without this bound a warp that moved nothing would pass the next check, as half of zero is
    // zero. With a full movement of -2.4, half strength has to land within 0.35 of -1.2.
    EXPECT_LT(moved[0], -1.5f);
    EXPECT_NEAR(moved[1], moved[0] * 0.5f, 0.35f);
}

TEST(GazeWarp, TargetShiftPointsToTheCentreAndIsLimited) {
    const WarpParams params;
    struct Case {
        cv::Point2f irisOffset;
        bool atLimit;
    } cases[] = {{{0, 0}, false}, {{0, 1}, false}, {{-1.5f, 0}, false}, {{0, 9}, true}, {{-20, -8}, true}};
    for (const Case& c : cases) {
        const EyeShape eye = EllipseEye({80, 50}, 30, 12, c.irisOffset, 7);
        gaze::EyeFrame frame;
        ASSERT_TRUE(gaze::MeasureEye(eye, frame));
        // The centre comes out the same for every iris offset in the table, so the iris has no
        // pull on it.
        EXPECT_NEAR(frame.centre.x, 80, 1e-3);
        EXPECT_NEAR(frame.centre.y, 50, 1e-3);
        const cv::Point2f shift = gaze::TargetShift(eye, frame, params);
        const float limit = gaze::ShiftLimit(frame, params);
        const float length = std::hypot(shift.x, shift.y);
        if (c.atLimit) {
            EXPECT_NEAR(length, limit, 1e-3) << c.irisOffset;
            // Straight back towards the centre.
            const float offset = std::hypot(c.irisOffset.x, c.irisOffset.y);
            // The offset is scaled to unit length and reversed: (-20, -8) has length 21.54, so the
            // expected shift is (0.93, 0.37) times the limit.
            EXPECT_NEAR(shift.x, -c.irisOffset.x / offset * limit, 1e-3);
            EXPECT_NEAR(shift.y, -c.irisOffset.y / offset * limit, 1e-3);
        } else {
            // Below the limit the shift is proportional to the offset, so a centred iris gets
            // none.
            EXPECT_NEAR(shift.x, -params.gain * c.irisOffset.x, 1e-4) << c.irisOffset;
            EXPECT_NEAR(shift.y, -params.gain * c.irisOffset.y, 1e-4) << c.irisOffset;
        }
        // The limit is worked out for each eye, but maxShiftPx caps it whatever the eye's
        // measurements.
        EXPECT_LE(limit, params.maxShiftPx);
    }
}

TEST(GazeWarp, EyeAtTheFrameEdgeIsClipped) {
    // Half the eye beyond each border in turn: only pixels of the frame
    // inside the opening change (the sanitizer build watches the writes).
    const cv::Point2f centres[] = {{5, 50}, {155, 50}, {80, 3}, {80, 97}, {-40, 50}, {80, 140}};
    // The last two centres put the opening wholly off the frame (x no higher than -10, y no lower
    // than 128), so there a single changed pixel fails the test.
    for (const cv::Point2f& centre : centres) {
        const EyeShape eye = EllipseEye(centre, 30, 12, {0, 4}, 7);
        const cv::Mat src = EyePicture(FRAME, eye);
        cv::Mat dst = src.clone();
        gaze::WarpScratch scratch;
        gaze::WarpEye(src, dst, eye, {0, -3}, 1.f, WarpParams(), scratch);
        const cv::Mat changed = ChangedMask(src, dst);
        for (int y = 0; y < changed.rows; ++y) {
            for (int x = 0; x < changed.cols; ++x) {
                if (changed.at<unsigned char>(y, x) != 0) {
                    ASSERT_GT(cv::pointPolygonTest(eye.opening, cv::Point2f(x, y), true), 0) << centre;
                }
            }
        }
    }
}

TEST(GazeWarp, RefusesWhatItCannotWarp) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const EyeShape good = EllipseEye({80, 50}, 30, 12, {0, 4}, 7);
    const cv::Mat src = EyePicture(FRAME, good);
    struct Case {
        const char* what;
        EyeShape eye;
        cv::Point2f shift;
        float strength;
    };
    // Each broken shape is the good eye with one thing spoiled, so a refusal can be put down to
    // that one thing. Two points enclose no area, and coinciding corners give the eye neither
    // width nor direction.
    EyeShape twoPoints = good;
    twoPoints.opening.resize(2);
    EyeShape sameCorners = good;
    sameCorners.cornerB = sameCorners.cornerA;
    EyeShape nanPoint = good;
    nanPoint.opening[3].x = nan;
    const Case cases[] = {
        {"two opening points", twoPoints, {0, -3}, 1.f},
        {"corners on one spot", sameCorners, {0, -3}, 1.f},
        {"non-finite landmark", nanPoint, {0, -3}, 1.f},
        {"non-finite shift", good, {nan, -3}, 1.f},
        {"non-finite strength", good, {0, -3}, nan},
        {"zero strength", good, {0, -3}, 0.f},
        {"no shift", good, {0, 0}, 1.f},
        {"wholly outside the frame", EllipseEye({400, 50}, 30, 12, {0, 4}, 7), {0, -3}, 1.f},
    };
    for (const Case& c : cases) {
        cv::Mat dst = src.clone();
        gaze::WarpScratch scratch;
        // The return value and the picture are checked separately, because a refusal halfway
        // through could return 0 and still leave pixels written.
        EXPECT_EQ(gaze::WarpEye(src, dst, c.eye, c.shift, c.strength, WarpParams(), scratch), 0) << c.what;
        EXPECT_EQ(cv::norm(src, dst, cv::NORM_INF), 0) << c.what;
    }
    // A destination of another size or type is not written either.
    cv::Mat small(50, 50, CV_8UC3, cv::Scalar(1, 2, 3));
    // The 50x50 destination is smaller than the 160x100 source, and the eye's centre at x = 80
    // lies beyond its last column, so writing at source coordinates would leave the buffer's rows.
    gaze::WarpScratch scratch;
    EXPECT_EQ(gaze::WarpEye(src, small, good, {0, -3}, 1.f, WarpParams(), scratch), 0);
    EXPECT_EQ(cv::norm(small, cv::Mat(50, 50, CV_8UC3, cv::Scalar(1, 2, 3)), cv::NORM_INF), 0);
}

}  // namespace
