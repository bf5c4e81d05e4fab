// FPSControl.xml content through getDropFrameRate, checked against the
// reading done independently here: tinyxml2 for the document and strtol for
// the number, the function the drop rate is defined by.
#include <tinyxml2.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "plugin/SmartCameraPlugin.h"

namespace {

std::string controlFile;

bool WriteControlFile(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(controlFile.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

std::int32_t ExpectedRate() {
    tinyxml2::XMLDocument document;
    if (document.LoadFile(controlFile.c_str()) != tinyxml2::XML_SUCCESS) return 0;
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr) return 0;
    const tinyxml2::XMLElement* control = root->FirstChildElement();
    if (control == nullptr) return 0;
    const char* text = control->Attribute("fpsControl");
    if (text == nullptr) return 0;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    controlFile = fuzz::PrivateHome() + "/plugins/FPSControl.xml";
    // The file must really be found, or every input would only test the
    // missing-file path.
    static const char probe[] = "<FPS><Control fpsControl=\"3\"/></FPS>";
    if (!WriteControlFile(reinterpret_cast<const std::uint8_t*>(probe), sizeof probe - 1) ||
        fuzz::Plugin().getDropFrameRate() != 3) {
        fuzz::Fail("FPSControl.xml in the private home is not read");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!WriteControlFile(data, size)) fuzz::Fail("cannot write FPSControl.xml");
    const std::int32_t rate = fuzz::Plugin().getDropFrameRate();
    const std::int32_t expected = ExpectedRate();
    if (rate != expected) {
        std::fprintf(stderr, "drop rate %d, strtol reading %d\n", rate, expected);
        fuzz::Fail("drop rate differs from the strtol reading");
    }
    return 0;
}
