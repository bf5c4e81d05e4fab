// Writes the seed corpora of the fuzz targets: small frames and pictures of
// the kinds the camera and the codec meet, made here so no binary file lives
// in the repository.
//   fuzz_make_seeds OUT_DIR  ->  OUT_DIR/<target>/<name>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/DriverProtocol.h"
#include "pipeline/FrameFormats.h"
#include "pipeline/JpegEdits.h"
#include "support/JpegWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using testjpeg::Jpeg;
using testjpeg::JpegSpec;

// Packed Y0 U Y1 V of a smooth picture.
Bytes Yuy2(int width, int height) {
    Bytes frame(static_cast<std::size_t>(width) * height * 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            std::uint8_t* pair = &frame[(static_cast<std::size_t>(y) * width + x) * 2];
            pair[0] = static_cast<std::uint8_t>(16 + (x * 219) / width);
            pair[1] = static_cast<std::uint8_t>(16 + (y * 224) / height);
            pair[2] = static_cast<std::uint8_t>(16 + ((x + 1) * 219) / width);
            pair[3] = static_cast<std::uint8_t>(240 - (y * 224) / height);
        }
    }
    return frame;
}

// A frame as the driver lays it out: header, then dataUsed bytes.
Bytes Frame(std::int32_t type, std::int32_t width, std::int32_t height, const Bytes& data,
            std::uint32_t dataUsed) {
    FrameProps header{type, dataUsed, width, height};
    Bytes frame(FRAME_PROPS_SIZE);
    std::memcpy(frame.data(), &header, FRAME_PROPS_SIZE);
    frame.insert(frame.end(), data.begin(), data.begin() + std::min<std::size_t>(data.size(), dataUsed));
    return frame;
}
Bytes Frame(std::int32_t type, std::int32_t width, std::int32_t height, const Bytes& data) {
    return Frame(type, width, height, data, static_cast<std::uint32_t>(data.size()));
}

class SeedDir {
public:
    SeedDir(const std::filesystem::path& root, const char* target) : dir_(root / target) {
        std::filesystem::create_directories(dir_);
    }
    void Write(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write seed %s\n", (dir_ / name).c_str());
            std::exit(1);
        }
    }
    void Write(const std::string& name, const std::string& text) const { Write(name, Bytes(text.begin(), text.end())); }

private:
    std::filesystem::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];

    struct Named {
        const char* name;
        JpegSpec spec;
    };
    const Named jpegs[] = {
        {"baseline-420", {}},
        {"restart-2", {.restartInterval = 2}},
        {"restart-40", {.width = 96, .height = 64, .restartInterval = 40}},
        {"gray", {.space = JCS_GRAYSCALE}},
        {"gray-restart", {.space = JCS_GRAYSCALE, .restartInterval = 3}},
        {"progressive", {.progressive = true}},
        {"progressive-restart", {.restartInterval = 4, .progressive = true}},
        {"progressive-gray", {.space = JCS_GRAYSCALE, .progressive = true}},
        {"sampling-444", {.lumaH = 1, .lumaV = 1}},
        {"sampling-422", {.lumaH = 2, .lumaV = 1}},
        {"sampling-440", {.lumaH = 1, .lumaV = 2}},
        {"arithmetic", {.arithmetic = true}},
        {"optimized", {.quality = 50, .optimize = true}},
        {"odd-33x17", {.width = 33, .height = 17}},
        {"tiny-1x1", {.width = 1, .height = 1}},
        {"cmyk", {.space = JCS_CMYK}},
        {"quality-100", {.quality = 100}},
        {"scan-per-component", {.scanPerComponent = true}},
        {"scan-per-component-restart", {.restartInterval = 5, .scanPerComponent = true}},
    };

    const SeedDir roundtrip(root, "fuzz_jpeg_roundtrip");
    const SeedDir framePath(root, "fuzz_frame_path");
    for (const Named& jpeg : jpegs) {
        const Bytes stream = Jpeg(jpeg.spec);
        roundtrip.Write(std::string(jpeg.name) + ".jpg", stream);
        framePath.Write(std::string("mjpg-") + jpeg.name,
                        Frame(FRAME_TYPE_MJPG, jpeg.spec.width, jpeg.spec.height, stream));
    }
    const Bytes small = Jpeg({});
    // The stream is cut short: the library fills in the rest.
    roundtrip.Write("truncated.jpg", Bytes(small.begin(), small.begin() + small.size() / 2));
    framePath.Write("mjpg-truncated", Frame(FRAME_TYPE_MJPG, 64, 48, small, static_cast<std::uint32_t>(small.size() / 2)));
    // A broken table after the scan: the library fails once the picture is
    // delivered and the output buffer exists.
    Bytes lateError(small.begin(), small.end() - 2);
    const std::uint8_t badTable[] = {0xFF, 0xDB, 0x00, 0x03, 0x0F, 0xFF, 0xD9};
    lateError.insert(lateError.end(), std::begin(badTable), std::end(badTable));
    roundtrip.Write("late-bad-table.jpg", lateError);
    framePath.Write("mjpg-late-bad-table", Frame(FRAME_TYPE_MJPG, 64, 48, lateError));
    // Header and picture disagree on the size.
    framePath.Write("mjpg-size-mismatch", Frame(FRAME_TYPE_MJPG, 32, 32, small));
    // The stream is followed by bytes the camera left in the buffer.
    Bytes padded = small;
    padded.resize(small.size() + 256, 0xA5);
    framePath.Write("mjpg-trailing-bytes", Frame(FRAME_TYPE_MJPG, 64, 48, padded));

    // Header edits the library reads past or refuses: junk between segments
    // (which a reader of the markers alone stops at), frame headers that
    // declare another size than the picture's or the frame's, and segments
    // repeated. The frame path gets each under the picture's own frame size
    // and, for the lying ones, under a real camera size too.
    struct Edited {
        std::string name;
        Bytes jpeg;
    };
    std::vector<Edited> edited;
    const Bytes progressiveSmall = Jpeg({.progressive = true});
    for (const auto& [junkName, junk] : jpegedit::JunkKinds()) {
        std::string tag(junkName);
        std::replace(tag.begin(), tag.end(), ' ', '-');
        edited.push_back({"junk-before-sof-" + tag, jpegedit::WithJunkBeforeFrameHeader(small, junk)});
        edited.push_back({"junk-every-segment-" + tag, jpegedit::WithJunkBeforeEverySegment(progressiveSmall, junk)});
        edited.push_back({"lying-20000-junk-" + tag,
                          jpegedit::WithJunkBeforeFrameHeader(jpegedit::WithDeclaredSize(small, 20000, 20000), junk)});
    }
    edited.push_back({"lying-progressive-20000-junk",
                      jpegedit::WithJunkBeforeFrameHeader(jpegedit::WithDeclaredSize(progressiveSmall, 20000, 20000),
                                                          {0xFF, 0x00})});
    edited.push_back({"lying-65500", jpegedit::WithDeclaredSize(small, 65500, 65500)});
    edited.push_back({"lying-1x1", jpegedit::WithDeclaredSize(small, 1, 1)});
    edited.push_back({"lying-65x48", jpegedit::WithDeclaredSize(small, 65, 48)});
    edited.push_back({"repeated-dht", jpegedit::WithSegmentsRepeated(small, 0xC4, 2)});
    edited.push_back({"repeated-dqt", jpegedit::WithSegmentsRepeated(small, 0xDB, 3)});
    edited.push_back({"repeated-sof", jpegedit::WithSegmentsRepeated(small, 0, 1, true)});
    edited.push_back({"repeated-dri", jpegedit::WithSegmentsRepeated(Jpeg({.restartInterval = 2}), 0xDD, 2)});
    edited.push_back({"repeated-tables-junk",
                      jpegedit::WithJunkBeforeEverySegment(jpegedit::WithSegmentsRepeated(small, 0xC4, 1), {0x00})});
    for (const Edited& e : edited) {
        roundtrip.Write(e.name + ".jpg", e.jpeg);
        framePath.Write("mjpg-" + e.name, Frame(FRAME_TYPE_MJPG, 64, 48, e.jpeg));
        if (e.name.rfind("lying", 0) == 0)
            framePath.Write("mjpg-640x480-" + e.name, Frame(FRAME_TYPE_MJPG, 640, 480, e.jpeg));
    }

    framePath.Write("yuy2-64x48", Frame(FRAME_TYPE_YUY2, 64, 48, Yuy2(64, 48)));
    framePath.Write("yuy2-2x1", Frame(FRAME_TYPE_YUY2, 2, 1, Yuy2(2, 1)));
    // Shorter than width x height x 2: the bottom rows are missing.
    framePath.Write("yuy2-short", Frame(FRAME_TYPE_YUY2, 64, 48, Yuy2(64, 48), 64 * 20 * 2));
    // Longer than width x height x 2: refused.
    framePath.Write("yuy2-long", Frame(FRAME_TYPE_YUY2, 16, 8, Yuy2(16, 16)));
    framePath.Write("yuy2-odd-width", Frame(FRAME_TYPE_YUY2, 33, 8, Yuy2(34, 8), 33 * 8 * 2));
    // The largest frame that fits the buffer in full is 640 x 480; this one
    // claims it with only a few rows present.
    framePath.Write("yuy2-640x480-short", Frame(FRAME_TYPE_YUY2, 640, 480, Yuy2(640, 4)));
    framePath.Write("type-2", Frame(2, 64, 48, Yuy2(64, 48)));

    // Background files: extension byte (0 .jpg, 1 .png, 2 .bmp, 5 .mp4),
    // frame width - 1 and height - 1, then the file.
    const SeedDir back(root, "fuzz_back_image");
    auto backSeed = [](std::uint8_t extension, std::uint8_t width, std::uint8_t height, const Bytes& file) {
        Bytes seed{extension, width, height};
        seed.insert(seed.end(), file.begin(), file.end());
        return seed;
    };
    back.Write("jpg-64x48-to-32x24", backSeed(0, 31, 23, small));
    back.Write("jpg-gray-to-odd", backSeed(0, 32, 16, Jpeg({.space = JCS_GRAYSCALE})));
    back.Write("jpg-progressive", backSeed(3, 63, 47, Jpeg({.progressive = true})));
    back.Write("jpg-truncated", backSeed(0, 15, 15, Bytes(small.begin(), small.begin() + small.size() / 2)));
    {
        // A 4x2 24-bit bitmap: file header, info header, rows padded to 4 bytes.
        Bytes bmp = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0,
                     0, 0, 0, 0, 16, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 24; ++i) bmp.push_back(static_cast<std::uint8_t>(i * 10));
        back.Write("bmp-4x2", backSeed(2, 7, 3, bmp));
    }
    for (const Edited& e : edited) back.Write("jpg-" + e.name, backSeed(0, 47, 35, e.jpeg));
    // Cut short before the first row of blocks is complete, and a frame
    // header declaring far more than the data holds (4160 x 48 of a 64 x 48
    // picture's data): the decoder runs out of data in its first row.
    {
        const auto sos = jpegedit::FindSegment(small, 0xDA);
        const std::size_t cut = sos ? sos->at + sos->length + 16 : small.size();
        const Bytes cutShort(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(cut));
        back.Write("jpg-cut-in-first-row", backSeed(0, 47, 35, cutShort));
        back.Write("jpg-declares-4160x48", backSeed(0, 47, 35, jpegedit::WithDeclaredSize(small, 4160, 48)));
    }
    // Past the picture limit (8000 x 6400) behind junk: refused before decoding.
    back.Write("jpg-lying-51-megapixels-junk",
               backSeed(0, 31, 23, jpegedit::WithJunkBeforeFrameHeader(jpegedit::WithDeclaredSize(small, 8000, 6400),
                                                                       {0x5A})));
    back.Write("mp4-not-a-video", backSeed(5, 63, 47, Bytes{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'}));
    back.Write("png-signature-only", backSeed(1, 9, 9, Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));

    // IPC lines: chunk byte, then the stream.
    const SeedDir ipc(root, "fuzz_ipc_line");
    const char* const lines[][2] = {
        {"hello", "{\"hello\":4096}\n"},
        {"registered", "{\"registered\":2}\n"},
        {"settings-changed",
         "{\"text\":\"\",\"targetModule\":2,\"sourceModule\":1,\"msgId\":2001,\"msgParam\":0,\"auxA\":0,"
         "\"auxB\":0,\"auxC\":0,\"data\":\"0\",\"auxFlag\":false,\"auxD\":0}\n"},
        {"two-lines", "{\"msgId\":1,\"data\":null}\n{\"msgId\":2,\"text\":\"caf\\u00e9\",\"data\":\"a\\u0000b\"}\n"},
        {"wrong-types", "{\"msgId\":\"1\"}\n{\"hello\":2147483648}\n{\"msgId\":1,\"auxFlag\":1}\n"},
        {"nested", "{\"msgId\":1,\"x\":[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]}\n"},
        {"partial", "{\"msgId\":7,\"text\":\"no end"},
        {"not-json", "hello\n\n{}\n[1,2]\n"},
    };
    for (const auto& line : lines) {
        std::string stream(1, static_cast<char>(line[0][0] % 5));
        stream += line[1];
        ipc.Write(line[0], stream);
    }

    // Registry values: type byte (< 100 DWORD, < 200 string, else 200 + n),
    // storage (0 integer, 1 text, 2 blob, 3 real), name, value bytes.
    const SeedDir registry(root, "fuzz_registry_values");
    auto value = [](std::uint8_t type, std::uint8_t storage, std::uint8_t name, const Bytes& bytes) {
        Bytes seed{type, storage, name};
        seed.insert(seed.end(), bytes.begin(), bytes.end());
        return seed;
    };
    registry.Write("switch-1", value(0, 0, 0, {1, 0, 0, 0}));
    registry.Write("switch-unsigned-max", value(0, 0, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    registry.Write("switch-too-large", value(0, 0, 0, {0, 0, 0, 0, 1, 0, 0, 0}));
    registry.Write("background-5", value(1, 0, 1, {5}));
    registry.Write("track-as-text", value(0, 1, 2, {'1'}));
    registry.Write("path-utf8", value(100, 1, 4, {'/', 't', 'm', 'p', '/', 0xC3, 0xA9, '.', 'p', 'n', 'g'}));
    registry.Write("path-bad-utf8", value(100, 1, 4, {'a', 0xC3, 0x28, 0xED, 0xA0, 0x80}));
    registry.Write("path-as-blob", value(100, 2, 4, {'a', 'b'}));
    registry.Write("eye-real", value(0, 3, 3, {7, 0, 0, 0}));
    registry.Write("odd-type", value(203, 0, 0, {1}));

    const SeedDir fps(root, "fuzz_fps_control");
    const char* const controls[][2] = {
        {"rate-3", "<?xml version=\"1.0\"?>\n<FPSControl>\n  <Drop fpsControl=\"3\"/>\n</FPSControl>\n"},
        {"rate-1", "<a><b fpsControl=\"1\"/></a>"},
        {"rate-0", "<a><b fpsControl=\"0\"/></a>"},
        {"rate-negative", "<a><b fpsControl=\"-5\"/></a>"},
        {"rate-suffix", "<a><b fpsControl=\"3fps\"/></a>"},
        {"rate-spaces-sign", "<a><b fpsControl=\" \t+12 \"/></a>"},
        {"rate-letters", "<a><b fpsControl=\"fps3\"/></a>"},
        {"rate-empty", "<a><b fpsControl=\"\"/></a>"},
        {"rate-int-max", "<a><b fpsControl=\"2147483647\"/></a>"},
        {"rate-int-min", "<a><b fpsControl=\"-2147483648\"/></a>"},
        {"rate-over", "<a><b fpsControl=\"2147483648\"/></a>"},
        {"rate-huge", "<a><b fpsControl=\"99999999999999999999999\"/></a>"},
        {"rate-entity", "<a><b fpsControl=\"&#52;&#x32;\"/></a>"},
        {"second-child", "<a><!-- c --><b other=\"1\"/><c fpsControl=\"7\"/></a>"},
        {"other-attributes", "<a x=\"1\"><b y=\"2\" fpsControl=\"4\" z=\"3\">text</b></a>"},
        {"no-child", "<a fpsControl=\"3\"/>"},
        {"no-root", "<?xml version=\"1.0\"?><!-- nothing -->"},
        {"malformed", "<a><b fpsControl=\"3\"></a>"},
        {"empty", ""},
    };
    for (const auto& control : controls) fps.Write(control[0], std::string(control[1]));
    return 0;
}
