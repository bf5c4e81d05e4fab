// What smartcam-host asks of its system (main_posix.cpp, main_win.cpp):
// the options applied, the stop request, and the two modules it loads.
#pragma once

#include <string>

#include "Win32.h"

namespace hostproc {

// The --plugin option's help text, naming the system's default.
extern const char* const kPluginHelp;
// Applies --home and --plugin (empty: not given) and gets the stop request
// ready; false, with its complaint printed, when the host cannot run.
bool SetUp(const std::string& home, const std::string& pluginFile);
// The plug-in manager, where the plug-in looks for it.
HMODULE LoadManager();
// The plug-in chosen by SetUp, and its name for messages.
HMODULE LoadPlugin();
std::string PluginName();
// Waits for a stop request, or for the given time when it is not negative.
void WaitForStopRequest(double runForSeconds);

}  // namespace hostproc
