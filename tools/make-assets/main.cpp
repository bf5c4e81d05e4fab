// Draws the installation's pictures and writes the frame-rate file into a
// stage folder:
//   res/drawable/SmartCamera/switch.png   the "camera off" frame
//   res/drawable/SmartCamera/yuzhi1..3.jpg the preset backgrounds
//   plugins/FPSControl.xml                no frame dropping
// Everything is drawn from fixed numbers (no clock, no unseeded randomness),
// so two runs give the same bytes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// The drawing functions mix these two sizes with literal coordinates chosen for a 1280 by 720
// canvas, such as the sun at 930,230 or the floor at row 600. Changing the size alone would leave
// those parts where they are.
constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;
constexpr double PI = 3.14159265358979323846;

// Blends each channel from a to b. The clamp lets callers pass a t slightly outside 0..1, as Hills
// does at its crest. The subtraction is done in int, so a falling channel works too: 200 towards
// 100 at t 0.25 gives 175.
cv::Vec3b Mix(const cv::Vec3b& a, const cv::Vec3b& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    cv::Vec3b out;
    for (int c = 0; c < 3; ++c) out[c] = cv::saturate_cast<uchar>(a[c] + (b[c] - a[c]) * t);
    return out;
}

cv::Scalar S(const cv::Vec3b& v) { return cv::Scalar(v[0], v[1], v[2]); }

void VerticalGradient(cv::Mat& img, int top, int bottom, const cv::Vec3b& from, const cv::Vec3b& to) {
    for (int y = std::max(top, 0); y < std::min(bottom, img.rows); ++y) {
        // Dividing by the band height minus one makes the last row reach the end colour exactly:
        // for 0..720, row 719 gives 719/719 = 1. The max keeps a one-row band from dividing by
        // zero.
        const cv::Vec3b colour = Mix(from, to, static_cast<double>(y - top) / std::max(1, bottom - top - 1));
        img.row(y).setTo(S(colour));
    }
}

// A soft round glow added onto the picture (sun, lamp light).
void Glow(cv::Mat& img, cv::Point centre, double radius, const cv::Vec3b& colour, double strength) {
    for (int y = 0; y < img.rows; ++y) {
        auto* row = img.ptr<cv::Vec3b>(y);
        for (int x = 0; x < img.cols; ++x) {
            const double d = std::hypot(x - centre.x, y - centre.y) / radius;
            // The weight falls off as a Gaussian: full strength at the centre, about 37 % of it
            // one radius out. With strength 0.85 it passes the 0.002 cut-off near 2.5 radii,
            // beyond which a blend would move a channel by about half a level at most.
            const double w = strength * std::exp(-d * d);
            if (w > 0.002) row[x] = Mix(row[x], colour, w);
        }
    }
}

// A hill line: everything below y = base + sum of sines is filled, shaded
// from its crest colour to a darker foot.
void Hills(cv::Mat& img, double base, const std::vector<cv::Vec3d>& waves, const cv::Vec3b& crest,
           const cv::Vec3b& foot) {
    for (int x = 0; x < img.cols; ++x) {
        double top = base;
        // Each wave holds amplitude in pixels, radians per pixel and phase. A middle value of
        // 0.004 repeats about every 1571 pixels, so it is wider than the canvas.
        for (const auto& w : waves) top += w[0] * std::sin(x * w[1] + w[2]);
        // Truncation can start the fill just above the exact crest, which gives a tiny negative t
        // that Mix clamps to the crest colour. A crest below the picture leaves the loop empty, so
        // the divisor stays positive.
        for (int y = std::max(0, static_cast<int>(top)); y < img.rows; ++y)
            img.at<cv::Vec3b>(y, x) = Mix(crest, foot, (y - top) / (img.rows - top + 1));
    }
}

cv::Mat SwitchOffPicture() {
    cv::Mat img(HEIGHT, WIDTH, CV_8UC3);
    // Colours are in OpenCV's blue, green, red order here and in the other pictures. New matrices
    // start with unset pixels, so the background has to be painted before anything else.
    VerticalGradient(img, 0, HEIGHT, {46, 38, 34}, {22, 18, 16});
    const cv::Scalar symbol(205, 200, 196);
    const int cx = WIDTH / 2;
    const int cy = HEIGHT / 2 - 50;

    // Camera body with rounded corners, lens and viewfinder.
    const cv::Rect body(cx - 195, cy - 95, 300, 200);
    const int r = 28;
    // Two overlapping bars, one short of the sides and one short of the top and bottom, leave four
    // square notches that the circles of radius r fill. The body starts at 445,215, so the first
    // circle is centred on 473,243.
    cv::rectangle(img, {body.x + r, body.y}, {body.x + body.width - r, body.y + body.height}, symbol, cv::FILLED,
                  cv::LINE_AA);
    cv::rectangle(img, {body.x, body.y + r}, {body.x + body.width, body.y + body.height - r}, symbol, cv::FILLED,
                  cv::LINE_AA);
    for (const cv::Point c : {cv::Point(body.x + r, body.y + r), cv::Point(body.x + body.width - r, body.y + r),
                              cv::Point(body.x + r, body.y + body.height - r),
                              cv::Point(body.x + body.width - r, body.y + body.height - r)})
        cv::circle(img, c, r, symbol, cv::FILLED, cv::LINE_AA);
    // The corners run in order around the outline, as fillConvexPoly expects. The finder ends at x
    // 835 and the body starts at 445, which centres the whole symbol on cx = 640.
    const std::vector<cv::Point> finder = {{body.x + body.width, cy - 45},
                                           {body.x + body.width + 90, cy - 95},
                                           {body.x + body.width + 90, cy + 105},
                                           {body.x + body.width, cy + 55}};
    cv::fillConvexPoly(img, finder, symbol, cv::LINE_AA);
    // A disc in the dark background tone with a smaller symbol-coloured disc on top leaves a ring
    // 24 pixels wide.
    cv::circle(img, {body.x + body.width / 2, cy + 5}, 62, cv::Scalar(46, 38, 34), cv::FILLED, cv::LINE_AA);
    cv::circle(img, {body.x + body.width / 2, cy + 5}, 38, symbol, cv::FILLED, cv::LINE_AA);

    // The cross-out: a background-coloured gap, then the red slash.
    const cv::Point a(cx - 230, cy - 170), b(cx + 230, cy + 180);
    // The gap colour is the midpoint of the background gradient, for example (46 + 22) / 2 = 34
    // for blue, so change both together. A width of 40 under a slash of 22 leaves 9 pixels showing
    // on each side.
    cv::line(img, a, b, cv::Scalar(34, 28, 25), 40, cv::LINE_AA);
    cv::line(img, a, b, cv::Scalar(60, 60, 220), 22, cv::LINE_AA);

    const std::string text = "Camera off";
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    const double scale = 1.8;
    const int thickness = 3;
    int baseline = 0;
    // Measured with the same font, scale and thickness as the drawing call, or the caption would
    // sit off centre. putText takes the left end of the baseline, hence the half width subtracted
    // from cx.
    const cv::Size size = cv::getTextSize(text, font, scale, thickness, &baseline);
    cv::putText(img, text, {cx - size.width / 2, cy + 260}, font, scale, symbol, thickness, cv::LINE_AA);
    return img;
}

// Open country: sky, sun, two rows of hills.
cv::Mat HillsPicture() {
    cv::Mat img(HEIGHT, WIDTH, CV_8UC3);
    // Painted from back to front. The sky runs to row 470 because the farthest crest dips to about
    // row 464; a shorter sky would leave unset pixels between them.
    VerticalGradient(img, 0, 470, {190, 120, 60}, {235, 215, 190});
    Glow(img, {930, 230}, 160, {200, 240, 255}, 0.85);
    cv::circle(img, {930, 230}, 48, cv::Scalar(215, 250, 255), cv::FILLED, cv::LINE_AA);
    Hills(img, 430, {{30, 0.004, 0.3}, {14, 0.011, 1.7}}, {140, 150, 120}, {110, 125, 95});
    Hills(img, 520, {{38, 0.003, 2.1}, {12, 0.017, 0.4}}, {70, 150, 90}, {35, 95, 50});
    Hills(img, 620, {{22, 0.006, 4.0}, {6, 0.03, 1.0}}, {45, 120, 60}, {25, 70, 35});
    // Hills sets whole pixels without anti-aliasing, so this light blur is what smooths the
    // crests.
    cv::GaussianBlur(img, img, {5, 5}, 1.2);
    return img;
}

// A quiet office wall: shelves with books, a plant, a framed print, a floor.
cv::Mat OfficePicture() {
    cv::Mat img(HEIGHT, WIDTH, CV_8UC3);
    VerticalGradient(img, 0, 600, {196, 214, 226}, {160, 182, 198});
    VerticalGradient(img, 600, HEIGHT, {70, 100, 140}, {45, 70, 105});
    cv::line(img, {0, 600}, {WIDTH, 600}, cv::Scalar(215, 225, 232), 6);
    Glow(img, {300, 120}, 380, {225, 240, 250}, 0.35);

    // One seeded sequence feeds all three shelves, so adding or removing a single draw changes
    // every book after it.
    cv::RNG rng(20240611);
    const cv::Scalar wood(60, 95, 140);
    for (int shelf = 0; shelf < 3; ++shelf) {
        const int y = 190 + shelf * 130;
        int x = 760;
        while (x < 1160) {
            const int w = rng.uniform(16, 34);
            // The upper bound of uniform is exclusive, so books are 70 to 111 pixels high. With
            // shelves 130 apart and boards 14 thick, the tallest still fits under the board above.
            const int h = rng.uniform(70, 112);
            const cv::Scalar colour(rng.uniform(40, 200), rng.uniform(40, 170), rng.uniform(50, 200));
            // The last book is cut at 1160, which keeps it inside the board that ends at 1180.
            cv::rectangle(img, {x, y - h}, {std::min(x + w, 1160), y}, colour, cv::FILLED);
            cv::line(img, {x, y - h}, {x, y}, colour * 0.7, 2);
            x += w + rng.uniform(1, 4);
            if (rng.uniform(0, 9) == 0) x += 40;  // a gap now and then
        }
        cv::rectangle(img, {740, y}, {1180, y + 14}, wood, cv::FILLED);
        cv::line(img, {740, y + 14}, {1180, y + 14}, wood * 0.6, 3);
    }

    // Framed print of a small landscape.
    cv::rectangle(img, {170, 150}, {470, 370}, cv::Scalar(40, 40, 45), cv::FILLED);
    // This is a view into img, not a copy: drawing on it changes the wall picture, with
    // coordinates counted from the corner of the print. Hills therefore stops at the foot of the
    // print, inside the frame.
    cv::Mat print = img(cv::Rect(186, 166, 268, 188));
    VerticalGradient(print, 0, 120, {200, 150, 90}, {230, 220, 200});
    Hills(print, 110, {{12, 0.03, 0.5}}, {90, 150, 100}, {50, 100, 60});

    // Plant in a pot.
    cv::rectangle(img, {555, 520}, {645, 615}, cv::Scalar(70, 90, 170), cv::FILLED, cv::LINE_AA);
    for (int leaf = 0; leaf < 9; ++leaf) {
        // Image rows grow downwards, so -PI/2 points up. Leaf 4 is upright and the others fan out
        // in steps of about 18 degrees, to about 73 degrees on either side.
        const double angle = -PI / 2 + (leaf - 4) * 0.32;
        const cv::Point tip(600 + static_cast<int>(110 * std::cos(angle)),
                            520 + static_cast<int>(130 * std::sin(angle)));
        // Each leaf is centred halfway between the pot's rim and its tip. For leaf 4 that is
        // 600,455, and the half length of 62 spans rows 393 to 517. cv::ellipse wants degrees,
        // hence the conversion.
        cv::ellipse(img, (cv::Point(600, 520) + tip) / 2, {62, 16}, angle * 180 / PI, 0, 360,
                    cv::Scalar(60, 130 + leaf * 6, 50), cv::FILLED, cv::LINE_AA);
    }
    cv::GaussianBlur(img, img, {5, 5}, 1.0);
    return img;
}

// A beach: sky, low sun, sea with wave lines, sand.
cv::Mat BeachPicture() {
    cv::Mat img(HEIGHT, WIDTH, CV_8UC3);
    VerticalGradient(img, 0, 380, {210, 150, 80}, {240, 225, 205});
    Glow(img, {330, 300}, 170, {210, 240, 255}, 0.8);
    cv::circle(img, {330, 300}, 40, cv::Scalar(220, 250, 255), cv::FILLED, cv::LINE_AA);
    VerticalGradient(img, 380, 520, {170, 130, 40}, {190, 175, 60});
    for (int i = 0; i < 14; ++i) {
        const int y = 392 + i * 9;
        std::vector<cv::Point> wave;
        // The end is inclusive and 1280 is a multiple of 16, so each line reaches the right edge.
        // The phase shift of 1.3 per line keeps the crests from stacking up in columns.
        for (int x = 0; x <= WIDTH; x += 16)
            wave.emplace_back(x, y + static_cast<int>(2.5 * std::sin(x * 0.02 + i * 1.3)));
        cv::polylines(img, wave, false, cv::Scalar(215, 205, 170), 1, cv::LINE_AA);
    }
    // Wet sand line, then dry sand.
    for (int x = 0; x < WIDTH; ++x) {
        const double shore = 520 + 14 * std::sin(x * 0.006 + 0.8) + 5 * std::sin(x * 0.021);
        for (int y = static_cast<int>(shore); y < HEIGHT; ++y) {
            // t counts from the shoreline, not from the end of the wet strip, so with the shore at
            // row 520 dry sand begins at 16/201, about 0.08 of the way to its darker colour.
            const double t = (y - shore) / (HEIGHT - shore + 1);
            img.at<cv::Vec3b>(y, x) =
                y < shore + 16 ? cv::Vec3b(190, 220, 232) : Mix({150, 195, 225}, {110, 165, 205}, t);
        }
    }
    cv::GaussianBlur(img, img, {5, 5}, 1.1);
    return img;
}

// imwrite picks the format from the file extension, so params must suit it. A false result is
// reported here; an OpenCV exception passes through to the handler in main.
bool Write(const std::filesystem::path& path, const cv::Mat& img, const std::vector<int>& params) {
    if (!cv::imwrite(path.string(), img, params)) {
        std::fprintf(stderr, "make-assets: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STAGE_DIR\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path stage = argv[1];
        const auto pictures = stage / "res" / "drawable" / "SmartCamera";
        const auto plugins = stage / "plugins";
        // Folders that already exist are fine; a failure throws and ends in the handler below with
        // exit code 1.
        std::filesystem::create_directories(pictures);
        std::filesystem::create_directories(plugins);

        const std::vector<int> png = {cv::IMWRITE_PNG_COMPRESSION, 9};
        const std::vector<int> jpg = {cv::IMWRITE_JPEG_QUALITY, 92};
        bool ok = Write(pictures / "switch.png", SwitchOffPicture(), png);
        // Write stands left of && so that it still runs after an earlier failure. One run then
        // reports each file that could not be written.
        ok = Write(pictures / "yuzhi1.jpg", HillsPicture(), jpg) && ok;
        ok = Write(pictures / "yuzhi2.jpg", OfficePicture(), jpg) && ok;
        ok = Write(pictures / "yuzhi3.jpg", BeachPicture(), jpg) && ok;

        std::ofstream xml(plugins / "FPSControl.xml", std::ios::binary | std::ios::trunc);
        xml << "<FPSControl><fps fpsControl=\"0\"/></FPSControl>\n";
        xml.close();
        // Checked after close because buffered data may only reach the disk there. The one test
        // covers a failed open, write or flush.
        if (!xml) {
            std::fprintf(stderr, "make-assets: cannot write %s\n", (plugins / "FPSControl.xml").c_str());
            ok = false;
        }
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make-assets: %s\n", e.what());
        return 1;
    }
}
