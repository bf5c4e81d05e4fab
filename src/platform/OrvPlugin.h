// The host's plug-in interface and the registration record it reads from a
// plug-in's table. The virtual operations' order is part of the host's ABI.
#pragma once

#include <functional>
#include <memory>
#include <string>

class OrvPlugin {
public:
    virtual bool Init(void* hostValue) = 0;
    virtual bool UnInit() = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    // No virtual destructor by design: objects are always owned through the
    // shared pointer their factory made, whose control block knows the type.

protected:
    ~OrvPlugin() = default;
};

struct PluginRegistration {
    std::string name;
    std::function<std::shared_ptr<OrvPlugin>()> creator;
};

// Exports of the plug-in manager library, looked up by name.
extern "C" {
using PFN_RegisterPlugin = void (*)(const PluginRegistration* table);
using PFN_UnRegisterPlugin = void (*)(const PluginRegistration* table);
// For the host: the registration of that name among the registered tables, or null.
using PFN_FindPlugin = const PluginRegistration* (*)(const char* name);
}
