#include "HostSystem.h"

#include "state_files.h"

namespace hostsys {

std::string LocalTimestamp() { return compat::LocalTimestamp(); }

bool AppendToStateFile(const char* envVariable, const char* defaultName, const std::string& data) {
    return compat::AppendToFile(compat::StateFilePath(envVariable, defaultName), data);
}

}  // namespace hostsys
