// Where a subsystem's lines go: the context of the plug-in operation that
// called it, handed down by the shell. A subsystem so never names its caller,
// and the same code logs under whichever operation runs it.
#pragma once

#include "base/PluginLog.h"

class OperationLog {
public:
    explicit constexpr OperationLog(const char* context) noexcept : context_(context) {}

    template <class... Parts>
    void Error(const Parts&... parts) const noexcept {
        PluginLog(LOG_ERROR, context_, parts...);
    }
    template <class... Parts>
    void Info(const Parts&... parts) const noexcept {
        PluginLog(LOG_INFO, context_, parts...);
    }
    constexpr const char* Context() const noexcept { return context_; }

private:
    const char* context_;
};
