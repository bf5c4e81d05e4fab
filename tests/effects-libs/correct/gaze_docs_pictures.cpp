// Writes docs/effects/gaze-before.png and gaze-after.png: the Grace Hopper
// test face (scaled up on a plain background, irises pushed sideways so
// there is something to correct) before and after eight frames of the
// installed library, cropped to the eyes and enlarged so the change shows.
// Run by hand: gaze_docs_pictures <output folder>.
#include "FaceDetector.h"
#include "effects-libs/EffectLib.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gaze_docs_pictures <output folder>\n");
        return 2;
    }
    const cv::Size frameSize(640, 480);
    const cv::Mat picture = cv::imread(effecttest::PEOPLE_DIR + "grace_hopper.jpg");
    if (picture.empty()) return 1;
    cv::Mat face;
    cv::resize(picture(cv::Rect(120, 88, 300, 300)), face, cv::Size(400, 400));
    cv::Mat frame(frameSize, CV_8UC3, cv::Scalar(90, 110, 100));
    face.copyTo(frame(cv::Rect(120, 40, 400, 400)));

    effectlib::FaceDetector detector;
    if (!detector.Load(effecttest::PLUGINS_DIR)) return 1;
    const auto faces = detector.Detect(frame);
    if (faces.empty()) return 1;
    const float faceWidth = faces[0].box.width;
    // Irises pushed 4 px towards the image right, as in the quality tests.
    cv::Mat mapX(frameSize, CV_32F), mapY(frameSize, CV_32F);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            float w = 0;
            for (int e = 0; e < 2; ++e) {
                const cv::Point2f c = faces[0].keypoints[e] - cv::Point2f(0, 0.025f * faceWidth);
                const float u = (x - c.x) / (0.07f * faceWidth), v = (y - c.y) / (0.03f * faceWidth);
                const float r2 = u * u + v * v;
                if (r2 < 1) w = std::max(w, (1 - r2) * (1 - r2));
            }
            mapX.at<float>(y, x) = static_cast<float>(x) - w * 4.f;
            mapY.at<float>(y, x) = static_cast<float>(y);
        }
    }
    cv::Mat src;
    cv::remap(frame, src, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);

    effecttest::EffectLib lib(effecttest::Kind::Correct);
    if (!lib.Start(frameSize.width, frameSize.height)) return 1;
    cv::Mat dst;
    for (int i = 0; i < 8; ++i) {
        if (lib.Process(src, dst) != 1) return 1;
    }
    // The band of both eyes, enlarged to about 640 px wide.
    const cv::Point2f mid = (faces[0].keypoints[0] + faces[0].keypoints[1]) * 0.5f;
    const cv::Rect band = cv::Rect(cvRound(mid.x - 0.5f * faceWidth), cvRound(mid.y - 0.15f * faceWidth),
                                   cvRound(faceWidth), cvRound(0.3f * faceWidth)) &
                          cv::Rect(cv::Point(0, 0), frameSize);
    const double scale = 640.0 / band.width;
    cv::Mat before, after;
    cv::resize(src(band), before, cv::Size(), scale, scale, cv::INTER_CUBIC);
    cv::resize(dst(band), after, cv::Size(), scale, scale, cv::INTER_CUBIC);
    const std::string dir = std::string(argv[1]) + "/";
    if (!cv::imwrite(dir + "gaze-before.png", before) || !cv::imwrite(dir + "gaze-after.png", after)) return 1;
    std::printf("wrote %sgaze-before.png and gaze-after.png (%dx%d), largest change %d levels\n", dir.c_str(),
                before.cols, before.rows, static_cast<int>(cv::norm(src, dst, cv::NORM_INF)));
    return 0;
}
