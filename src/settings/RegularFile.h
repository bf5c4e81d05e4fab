// Reading a file the user named, only when it is an ordinary file on disk. A
// FIFO, a device, a socket or a folder under a picture's or a video's name
// must not reach a reader that would wait on it: a FIFO's open waits for a
// writer, a device's data never ends, and the thread that waits is the one
// Stop has to join.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// bytes receives the whole file when the path names a regular file of at
// most maxBytes bytes and all of it could be read; otherwise false with bytes
// empty. The size is checked before anything is allocated; nothing waits for
// another process.
bool ReadRegularFile(const std::wstring& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& bytes);
// The same for a path in the ANSI code page, the form picture paths come in.
bool ReadRegularFile(const std::string& ansiPath, std::uint64_t maxBytes, std::vector<std::uint8_t>& bytes);

// True when the path names a regular file: the file is opened, so a path that
// cannot be read is not one either.
bool IsRegularFile(const std::wstring& path);
