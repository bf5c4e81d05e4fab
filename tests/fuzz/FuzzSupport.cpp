#include "FuzzSupport.h"

#include <stdlib.h>

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <filesystem>
#include <system_error>

#include <jpeglib.h>

#include "plugin/SmartCameraPlugin.h"

namespace fuzz {
namespace {

std::string root;

void RemoveRoot() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
}

struct PeekError {
    jpeg_error_mgr pub;  // first member: the library's err pointer is also ours
    std::jmp_buf jump;
};

[[noreturn]] void PeekJump(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<PeekError*>(cinfo->err)->jump, 1); }
void PeekSilent(j_common_ptr /*cinfo*/, int /*level*/) {}

struct Peek {
    jpeg_decompress_struct cinfo;
    PeekError err;
};

// The only function that calls setjmp; nothing in it needs to survive the jump.
[[gnu::noinline]] bool ReadHeader(Peek& peek, const std::uint8_t* data, unsigned long size) {
    peek.cinfo.err = jpeg_std_error(&peek.err.pub);
    peek.err.pub.error_exit = PeekJump;
    peek.err.pub.emit_message = PeekSilent;
    if (setjmp(peek.err.jump) != 0) return false;
    jpeg_create_decompress(&peek.cinfo);
    jpeg_mem_src(&peek.cinfo, data, size);
    return jpeg_read_header(&peek.cinfo, TRUE) == JPEG_HEADER_OK;
}

}  // namespace

const std::string& PrivateHome() {
    static const std::string home = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "smartcam-fuzz.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
        root = pattern;
        std::atexit(RemoveRoot);
        const std::string homeDir = root + "/home";
        std::filesystem::create_directories(homeDir + "/plugins");
        std::filesystem::create_directories(root + "/state");
        std::filesystem::create_directories(root + "/run");
        setenv("SMARTCAM_HOME", homeDir.c_str(), 1);
        setenv("SMARTCAM_RUN_DIR", (root + "/run").c_str(), 1);
        setenv("SMARTCAM_STATE_DIR", (root + "/state").c_str(), 1);
        // Every refused input writes a line; millions of them say nothing.
        setenv("SMARTCAM_LOG", "/dev/null", 1);
        setenv("SMARTCAM_TELEMETRY", "/dev/null", 1);
        unsetenv("SMARTCAM_REGISTRY");
        return homeDir;
    }();
    return home;
}

SmartCameraPlugin& Plugin() {
    static SmartCameraPlugin* const plugin = [] {
        PrivateHome();
        return new SmartCameraPlugin();
    }();
    return *plugin;
}

bool JpegDeclaredSize(const std::uint8_t* data, std::size_t size, std::uint32_t& width, std::uint32_t& height) {
    if (data == nullptr || size == 0 || size > UINT32_MAX) return false;
    Peek peek{};
    const bool ok = ReadHeader(peek, data, static_cast<unsigned long>(size));
    if (ok) {
        width = peek.cinfo.image_width;
        height = peek.cinfo.image_height;
    }
    jpeg_destroy_decompress(&peek.cinfo);
    return ok;
}

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

}  // namespace fuzz
