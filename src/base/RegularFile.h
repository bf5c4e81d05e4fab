// Reading a file of the installation or one the user named, only when it is
// an ordinary file on disk. A FIFO, a device, a socket or a folder under a
// picture's, a video's or a configuration file's name must not reach a
// reader that would wait on it: a FIFO's open waits for a writer, a device's
// data never ends, and the thread that waits is the one Stop has to join.
// Paths stay wide down to the open: a narrow path would go through the ANSI
// code page on Windows, which cannot name every folder an installation or a
// user's picture may lie in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// bytes receives the whole file when the path names a regular file of at
// most maxBytes bytes and all of it could be read; otherwise false with bytes
// empty. The size is checked before anything is allocated; nothing waits for
// another process.
bool ReadRegularFile(const std::wstring& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& bytes);

// True when the path names a regular file: the file is opened, so a path that
// cannot be read is not one either.
bool IsRegularFile(const std::wstring& path);
