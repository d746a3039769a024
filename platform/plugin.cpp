/*
 * Checks a library's file before it is mapped, then loads it and looks up a symbol. CheckImage
 * opens the file, refuses what is not a regular file and hands the descriptor to the platform's
 * CheckImageFormat, which reads headers through ReadAt. FindEntry does not run that check itself,
 * so a caller that wants it calls CheckImage first.
 */
#include "platform/plugin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/disk.h"
#include "platform/plugin_image.h"

namespace plugin {

bool ReadAt(int descriptor, uint64_t offset, unsigned char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t got = pread(descriptor, bytes, length, static_cast<off_t>(offset));
        if (got <= 0) {
            return false;
        }
        // pread may return fewer bytes than asked, so the loop moves on by what came; 0 means the
        // file ended early.
        bytes += got;
        offset += static_cast<uint64_t>(got);
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool CheckImage(const std::wstring& path, std::string* error) {
    const std::string native = disk::Native(path);
    // Not blocking: a pipe planted in the library's place must not hang the
    // start.
    const int descriptor = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        *error = native + ": " + std::strerror(errno);
        return false;
    }
    std::string reason;
    struct stat about {};
    // The mode is read only if fstat filled it; folders and pipes can open successfully and are
    // refused here.
    bool usable = fstat(descriptor, &about) == 0 && S_ISREG(about.st_mode);
    if (!usable) {
        reason = "not a file";
    } else {
        usable = CheckImageFormat(descriptor, static_cast<uint64_t>(about.st_size), &reason);
    }
    close(descriptor);
    if (!usable) {
        *error = native + ": " + reason;
    }
    return usable;
}

bool FindEntry(const std::wstring& path, const char* name, void** entry, std::string* error) {
    const std::string native = disk::Native(path);
    void* library = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        *error = reason != nullptr ? reason : native + ": cannot be loaded";
        return false;
    }
    dlerror();
    void* address = dlsym(library, name);
    // A symbol whose address is null counts as missing too.
    if (address == nullptr) {
        *error = native + ": has no " + name;
        return false;
    }
    *entry = address;
    return true;
}

}  // namespace plugin
