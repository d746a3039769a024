// ProgramPath on macOS: dyld names the running executable.
#include "platform/install.h"

#include <mach-o/dyld.h>
#include <stdlib.h>
#include <sys/param.h>

#include <cstdint>
#include <vector>

#include "platform/disk.h"

namespace install {

std::wstring ProgramPath() {
    uint32_t size = 0;
    // With no buffer the call only reports the room the path needs, terminator included, in size;
    // the second call gets that much.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> path(size + 1, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        return std::wstring();
    }
    // Resolves symbolic links and dot segments; when that fails, dyld's own path is returned.
    char resolved[PATH_MAX] = {};
    if (::realpath(path.data(), resolved) != nullptr) {
        return disk::Wide(resolved);
    }
    return disk::Wide(path.data());
}

}  // namespace install
