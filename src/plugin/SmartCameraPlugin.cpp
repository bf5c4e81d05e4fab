// Life cycle of the plug-in object: construction, feature check, Start, Stop,
// host IPC and destruction.
#include "plugin/SmartCameraPlugin.h"

#include <new>
#include <system_error>

#include "KxFileUtil.h"
#include "ProductAdaptMgr.h"
#include "base/ByteBuffer.h"
#include "base/NoThrow.h"
#include "base/PluginLog.h"
#include "session/ConsoleSession.h"

namespace {

// Text of every notice; a constant that lives as long as the library.
constexpr const char* NOTICE_DATA = "0";
constexpr const wchar_t* SWITCH_OFF_IMAGE = L"res\\drawable\\SmartCamera\\switch.png";

std::atomic<bool> failNextThreadAllocation{false};

}  // namespace

void SmartCameraPlugin::FailNextThreadAllocationForTesting() { failNextThreadAllocation = true; }

SmartCameraPlugin::SmartCameraPlugin() : ipcClient(PLUGIN_MODULE_CODE, false, false, HOST_PIPE_NAME) {
    hStopEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Last, so no callback can reach a half-built object.
    ipcClient.RegisterMessageCallback(MSG_SETTINGS_CHANGED, [this](TagIPCMessageItem& item) { OnIPCMessage(item); });
}

SmartCameraPlugin::~SmartCameraPlugin() {
    // Returns only once no callback runs, so none can reach a dying object.
    ipcClient.UnRegisterMessageCallbackAll();
    // The host releases the object only after Stop; a forgotten Stop must
    // still not leave a joinable thread (which would end the process).
    if (processThread) Stop();
    // Normally released by the process thread on its way out.
    FreeBytes(&ptrSwitchOffImg);
    FreeBytes(&ptrBackReplaceImg);
    FreeBytes(&ptrFrameImg);
    FreeBytes(&ptrEncodedImg);
}

bool SmartCameraPlugin::Init(void* /*hostValue*/) { return true; }

bool SmartCameraPlugin::UnInit() { return true; }

bool SmartCameraPlugin::IsSupportFeature() {
    bool supported = false;
    const std::int32_t result = ProductAdapt::ProductFeature::GetInstance().GetSupportFeature("SmartCamera", supported);
    if (result != 0) {
        PluginLog(LOG_INFO, "SmartCameraPlugin::IsSupportFeature", "result=", result, ",GetSupportSmartCamera = ",
                  supported ? 1 : 0);
    }
    return supported;
}

bool SmartCameraPlugin::Start() {
    // A Start without Stop would orphan the running (or finished) thread:
    // end it first, so every Start begins from the stopped state.
    if (processThread) Stop();

    if (!IsSupportFeature()) {
        PluginLog(LOG_INFO, "SmartCameraPlugin::Start", "Smart Camera Not Support!");
        return false;
    }
    if (!CreateFilterHandle()) {
        PluginLog(LOG_ERROR, "SmartCameraPlugin::Start", "Create Filter Driver");
        PostNotice(MSG_DRIVER_UNAVAILABLE);
        return false;
    }
    ResetEvent(hStopEvent.Get());
    isRunning = true;
    userSid.Set(GetConsoleUserSid());
    FileInfo::GetSelfFullFilePath(switchOffImgPath, SWITCH_OFF_IMAGE);
    LoadSettings();

    std::thread* thread = nullptr;
    if (!failNextThreadAllocation.exchange(false)) {
        try {
            thread = new (std::nothrow) std::thread([this] { ProcessThreadMain(); });
        } catch (const std::system_error&) {
            // The system refused the thread: same outcome as no memory for it.
            thread = nullptr;
        }
    }
    if (thread == nullptr) {
        PluginLog(LOG_ERROR, "SmartCameraPlugin::Start", "Create Process Thread Failed, Quit Plugin");
        // No thread will ever close the device: do it here so a later Start
        // does not leak it.
        isRunning = false;
        CloseHandle(hDevice);
        hDevice = INVALID_HANDLE_VALUE;
        return false;
    }
    processThread.reset(thread);
    return true;
}

bool SmartCameraPlugin::Stop() {
    isRunning = false;
    if (!processThread) return true;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        if (hEvent != nullptr) SetEvent(hEvent);
    }
    SetEvent(hStopEvent.Get());
    if (processThread->joinable()) processThread->join();
    processThread.reset();
    return true;
}

void SmartCameraPlugin::OnIPCMessage(TagIPCMessageItem& item) {
    if (item.data != nullptr && item.msgId == MSG_SETTINGS_CHANGED) LoadSettings();
}

NoticeSink SmartCameraPlugin::Notices() {
    NoticeSink sink;
    sink.context = this;
    sink.post = [](void* context, std::int32_t msgId) noexcept {
        // Should the post throw, the host misses one notice; nothing here retries it.
        NoThrow([&] { static_cast<SmartCameraPlugin*>(context)->PostNotice(msgId); });
    };
    return sink;
}

void SmartCameraPlugin::PostNotice(std::int32_t msgId) {
    TagIPCMessageItem item;
    item.targetModule = HOST_MODULE_CODE;
    item.msgId = msgId;
    item.msgParam = 0;
    item.data = NOTICE_DATA;
    ipcClient.PostIPCMessage(item);
}

std::shared_ptr<OrvPlugin> CreateSmartCameraPlugin() {
    // Nothing may escape into the host: no object then.
    std::shared_ptr<OrvPlugin> plugin;
    NoThrow([&] { plugin = std::make_shared<SmartCameraPlugin>(); });
    return plugin;
}
