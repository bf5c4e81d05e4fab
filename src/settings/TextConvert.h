// Wide to narrow text for the picture and video readers: the ANSI code page
// (file names) and UTF-8. A conversion failure gives an empty string.
#pragma once

#include <string>

std::string WideToAnsi(const std::wstring& text);
std::string WideToUtf8(const std::wstring& text);
