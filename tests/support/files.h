// Whole-file reads and writes for tests. WriteFile creates the file's folders
// and throws when the bytes cannot be written, which fails the test; ReadFile
// returns an empty text for a file that cannot be read. Any thread.
#pragma once

#include <sys/resource.h>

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

// Binds a UNIX socket at `path` and closes it, leaving the socket file: a
// special file that a test can make without privileges. Binds relative to
// the path's folder (changing the working folder meanwhile, so only while no
// other thread needs it), since a socket's address is short. False when it
// cannot be made.
[[nodiscard]] bool MakeSocketFile(const std::string& path);

// A file size limit for one scope, so that writes fail part-way as on a
// full disk: with SIGXFSZ ignored, a write past the limit reports EFBIG
// instead of ending the process. Process-wide: only while one thread writes.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t limit);
    ~TFileSizeLimit();
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
    // False when the limit could not be set.
    bool set() const { return set_; }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
    bool set_ = false;
};

}  // namespace support
