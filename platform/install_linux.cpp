// ProgramPath on Linux: the kernel names the running executable in /proc.
#include "platform/install.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/disk.h"

namespace install {

std::wstring ProgramPath() {
    char path[PATH_MAX + 1] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, PATH_MAX);
    if (length <= 0) {
        return std::wstring();
    }
    path[length] = '\0';
    char resolved[PATH_MAX] = {};
    if (::realpath(path, resolved) != nullptr) {
        return disk::Wide(resolved);
    }
    return disk::Wide(path);
}

}  // namespace install
