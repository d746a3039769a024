// Whole-file reads and writes for tests. WriteFile creates the file's folders
// and throws when the bytes cannot be written, which fails the test; ReadFile
// returns an empty text for a file that cannot be read. Any thread.
#pragma once

#include <concepts>
#include <string>

namespace support {

// Writes `content` to `path` with permission bits `mode` (0755 for a program).
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
// A flag is no mode: true would silently become 0001.
template <typename T>
    requires std::same_as<T, bool>
void WriteFile(const std::string& path, const std::string& content, T executable) = delete;

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace support
