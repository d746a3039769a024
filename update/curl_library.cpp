/*
 * Fills a table of libcurl entry points by name with dlopen and dlsym. LoadCurl runs OpenCurl once
 * and hands every caller the same result, null included. SetCurlLibraryNames swaps the names to
 * try and is refused once loading has begun.
 */
#include "update/curl_library.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include "update/late_setting.h"
#include "update/testing.h"

namespace update {
namespace {

std::vector<std::string>& CurlLibraryNames() {
    static std::vector<std::string> names = {
#ifdef __APPLE__
        "/usr/lib/libcurl.4.dylib",
        "libcurl.4.dylib",
#else
        "libcurl.so.4",
#endif
    };
    return names;
}

// dlsym matches the name only; the pointer type is taken from the table member, so a wrong
// declaration there goes unnoticed here.
template <typename TFunction>
bool Resolve(void* library, const char* symbol, TFunction* function) {
    *function = reinterpret_cast<TFunction>(dlsym(library, symbol));
    return *function != nullptr;
}

TCurlFunctions* OpenCurl() {
    void* library = nullptr;
    for (const std::string& name : CurlLibraryNames()) {
        // RTLD_NOW makes unresolved symbols fail here rather than at a later call. The first name
        // that loads ends the search: if that library lacks a needed entry point, the later names
        // are not tried.
        library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library) {
            break;
        }
    }
    if (!library) {
        return nullptr;
    }
    // The library is never closed: the table points into it for the life of
    // the process.
    static TCurlFunctions functions;
    const bool complete = Resolve(library, "curl_easy_init", &functions.init) &&
                          Resolve(library, "curl_easy_setopt", &functions.setopt) &&
                          Resolve(library, "curl_easy_perform", &functions.perform) &&
                          Resolve(library, "curl_easy_getinfo", &functions.getinfo) &&
                          Resolve(library, "curl_easy_cleanup", &functions.cleanup) &&
                          Resolve(library, "curl_easy_pause", &functions.pause) &&
                          Resolve(library, "curl_slist_append", &functions.slistAppend) &&
                          Resolve(library, "curl_slist_free_all", &functions.slistFree);
    if (!complete) {
        return nullptr;
    }
    const bool multi = Resolve(library, "curl_multi_init", &functions.multiInit) &&
                       Resolve(library, "curl_multi_setopt", &functions.multiSetopt) &&
                       Resolve(library, "curl_multi_add_handle", &functions.multiAdd) &&
                       Resolve(library, "curl_multi_remove_handle", &functions.multiRemove) &&
                       Resolve(library, "curl_multi_perform", &functions.multiPerform) &&
                       Resolve(library, "curl_multi_poll", &functions.multiPoll) &&
                       Resolve(library, "curl_multi_info_read", &functions.multiInfoRead) &&
                       Resolve(library, "curl_multi_cleanup", &functions.multiCleanup);
    if (!multi) {
        // A missing name stops the chain with the earlier members already set, so the cleared
        // multiInit is what marks the multi interface as unusable.
        functions.multiInit = nullptr;
    }
    (void)Resolve(library, "curl_multi_wakeup", &functions.multiWakeup);
    return &functions;
}
}  // namespace

TCurlFunctions* LoadCurl() {
    static TCurlFunctions* const functions = [] {
        // Raised before the names are read, so a change is refused while the library is still
        // being opened, not just afterwards.
        CurlLoadBegun() = true;
        return OpenCurl();
    }();
    return functions;
}

bool SetCurlLibraryNames(const std::vector<std::string>& names) {
    if (RefuseLate(CurlLoadBegun().load(), "update::SetCurlLibraryNames", "libcurl is loaded once per process")) {
        return false;
    }
    CurlLibraryNames() = names;
    return true;
}

}  // namespace update
