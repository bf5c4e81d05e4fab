// The user at the physical console, as a string SID (the name of that user's
// branch of HKEY_USERS). Every failure gives an empty string.
#pragma once

#include <cstdint>
#include <string>

std::wstring GetConsoleUserSid();
std::wstring GetSessionUserName(std::uint32_t sessionId);
std::wstring GetAccountSidString(const std::wstring& name);
