#include "update/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>

namespace update {
namespace {

// The libcurl entry points in use. Only ever handed out complete: a library
// that lacks any of them is treated as no library at all.
struct TCurlFunctions {
    CURL* (*init)();
    CURLcode (*setopt)(CURL*, CURLoption, ...);
    CURLcode (*perform)(CURL*);
    CURLcode (*getinfo)(CURL*, CURLINFO, ...);
    void (*cleanup)(CURL*);
};

using TProgress = std::function<void(unsigned long long, unsigned long long)>;

// Shared by both callbacks of one transfer; lives on HttpGet's stack.
struct TTransfer {
    std::string* body;
    const TProgress* progress;
    // Of the response in progress only: every status line resets both.
    unsigned long long contentLength;
    bool cloudflare;
};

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

template <typename TFunction>
bool Resolve(void* library, const char* symbol, TFunction* function) {
    *function = reinterpret_cast<TFunction>(dlsym(library, symbol));
    return *function != nullptr;
}

TCurlFunctions* OpenCurl() {
    void* library = nullptr;
    for (const std::string& name : CurlLibraryNames()) {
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
                          Resolve(library, "curl_easy_cleanup", &functions.cleanup);
    return complete ? &functions : nullptr;
}

// Loads once per process; a failed load is final as well.
TCurlFunctions* LoadCurl() {
    static TCurlFunctions* const functions = OpenCurl();
    return functions;
}

size_t BodyCallback(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TTransfer*>(user);
    const size_t bytes = size * count;
    transfer->body->append(data, bytes);
    if (*transfer->progress) {
        (*transfer->progress)(transfer->body->size(), transfer->contentLength);
    }
    return bytes;
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TTransfer*>(user);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    for (char& c : line) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // Redirects and interim responses pass through here too; a status line
    // starts a new response, so only the final one's headers count.
    if (line.starts_with("http/")) {
        transfer->contentLength = 0;
        transfer->cloudflare = false;
    } else if (line.starts_with("content-length:")) {
        transfer->contentLength = std::strtoull(line.c_str() + 15, nullptr, 10);
    } else if (line.starts_with("cf-mitigated:")) {
        transfer->cloudflare = true;
    }
    return bytes;
}

}  // namespace

bool HttpGet(const std::string& url, std::string* body, const TProgress& progress, std::string* error) {
    body->clear();
    TCurlFunctions* curl = LoadCurl();
    CURL* handle = curl ? curl->init() : nullptr;
    if (!handle) {
        *error = "no connection to " + url + " (libcurl is not installed)";
        return false;
    }
    TTransfer transfer{body, &progress, 0, false};
    char errorText[CURL_ERROR_SIZE] = {};

    curl_write_callback bodyCallback = BodyCallback;
    curl_write_callback headerCallback = HeaderCallback;
    curl->setopt(handle, CURLOPT_URL, url.c_str());
    curl->setopt(handle, CURLOPT_USERAGENT, "BrevarnLauncher/1.0");
    curl->setopt(handle, CURLOPT_WRITEFUNCTION, bodyCallback);
    curl->setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl->setopt(handle, CURLOPT_HEADERFUNCTION, headerCallback);
    curl->setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl->setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl->setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl->setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl->setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // No overall time limit: a slow transfer may take as long as it keeps
    // moving; only a stall of 30 seconds ends it.
    curl->setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl->setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);

    const CURLcode result = curl->perform(handle);
    long status = 0;
    curl->getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl->cleanup(handle);

    if (result != CURLE_OK) {
        body->clear();
        if (status != 0) {
            *error = "the download broke off: " + url;
        } else {
            *error = "no connection to " + url + " (" + errorText + ")";
        }
        return false;
    }
    if (status == 200) {
        return true;
    }
    body->clear();
    *error = "the server answered " + std::to_string(status) +
             (transfer.cloudflare ? " (a Cloudflare challenge)" : "") + ": " + url;
    return false;
}

void SetCurlLibraryNames(const std::vector<std::string>& names) {
    CurlLibraryNames() = names;
}

}  // namespace update
