// The one way a subsystem tells the host something: a notice id handed to
// whatever the plug-in object wired in. Subsystems never see the object
// itself; a sink without a target drops the notice.
#pragma once

#include <cstdint>

struct NoticeSink {
    void* context = nullptr;
    // Must not throw: a lost notice is not retried, and a throw would end
    // the pass that reported it.
    void (*post)(void* context, std::int32_t msgId) noexcept = nullptr;

    void Post(std::int32_t msgId) const noexcept {
        if (post != nullptr) post(context, msgId);
    }
};
