#include "platform/plugin.h"

#include <dlfcn.h>

#include "platform/disk.h"

namespace plugin {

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
    if (address == nullptr) {
        *error = native + ": has no " + name;
        return false;
    }
    *entry = address;
    return true;
}

}  // namespace plugin
