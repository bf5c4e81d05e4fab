// Wide to narrow text: the ANSI code page and UTF-8. A conversion failure
// gives an empty string. No file is opened by a name converted here to the
// ANSI code page, which cannot name every folder on Windows: files are
// opened by their wide paths, and where a library takes a narrow name only
// (an effect library's folder, a video reader) it gets UTF-8.
#pragma once

#include <string>

std::string WideToAnsi(const std::wstring& text);
std::string WideToUtf8(const std::wstring& text);
