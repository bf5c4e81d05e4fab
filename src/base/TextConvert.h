// Wide to narrow text: the ANSI code page and UTF-8. A conversion failure
// gives an empty string. No file is opened by a name converted here to the
// ANSI code page, which cannot name every folder on Windows: files are
// opened by their wide paths. Where a library takes a narrow name only, a
// video reader gets UTF-8, and an effect library its folder in the ANSI form
// where that names it exactly, else in UTF-8.
#pragma once

#include <string>

std::string WideToAnsi(const std::wstring& text);
std::string WideToUtf8(const std::wstring& text);
// The ANSI form only when it names every character exactly; otherwise empty.
std::string WideToAnsiExact(const std::wstring& text);
