// Writes the before/after pictures of person tracking for the docs:
//   shadow_docs_pictures OUT_DIR
// The scene of the still-subject test, with the person further off-centre:
// 45 frames through the staged library, then the last input and output as
// OUT_DIR/tracking-before.png and OUT_DIR/tracking-after.png (640x480).
#include "Scene.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: shadow_docs_pictures OUT_DIR\n");
        return 2;
    }
    const cv::Size size(640, 480);
    const cv::Mat scene =
        shadowtest::Compose(shadowtest::Texture(size, 11), shadowtest::Person("astronaut.png", 260), {340, 170});
    effecttest::EffectLib lib(effecttest::Kind::Shadow);
    if (!lib.Start(size.width, size.height)) {
        std::fprintf(stderr, "shadow_docs_pictures: the library did not start\n");
        return 1;
    }
    cv::RNG rng(5);
    cv::Mat frame, out;
    for (int i = 0; i < 45; ++i) {
        frame = shadowtest::Noisy(scene, rng, 2.0);
        if (lib.Process(frame, out) != 1) {
            std::fprintf(stderr, "shadow_docs_pictures: frame %d failed\n", i);
            return 1;
        }
    }
    const std::string dir = std::string(argv[1]) + "/";
    if (!cv::imwrite(dir + "tracking-before.png", frame) || !cv::imwrite(dir + "tracking-after.png", out)) {
        std::fprintf(stderr, "shadow_docs_pictures: cannot write to %s\n", argv[1]);
        return 1;
    }
    return 0;
}
