// The preview page's HTML, CSS and JavaScript in one document.
#pragma once

namespace driverd {

extern const char* const kPreviewPage;

}  // namespace driverd
