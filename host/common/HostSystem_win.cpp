#include "HostSystem.h"

#include "HostFiles.h"

namespace hostsys {

namespace {

std::wstring Widen(const char* ascii) {
    std::wstring wide;
    for (const char* c = ascii; *c != '\0'; ++c) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    return wide;
}

}  // namespace

std::string LocalTimestamp() { return winhost::LocalTimestamp(); }

bool AppendToStateFile(const char* envVariable, const char* defaultName, const std::string& data) {
    return winhost::AppendToFile(winhost::StateFilePath(Widen(envVariable).c_str(), Widen(defaultName).c_str()), data);
}

}  // namespace hostsys
