#include "update/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <new>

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

// The share interface, which lets the downloads of one run keep their
// connections. Optional: a library without it downloads all the same, with a
// connection per request.
struct TCurlShareFunctions {
    CURLSH* (*init)();
    CURLSHcode (*setopt)(CURLSH*, CURLSHoption, ...);
    CURLSHcode (*cleanup)(CURLSH*);
};

TCurlShareFunctions* shareFunctions = nullptr;

using TProgress = std::function<void(unsigned long long, unsigned long long)>;

using TClock = std::chrono::steady_clock;

// Why a callback ended the transfer, so that the failure can say so.
enum class TAbort { NONE, TOO_LARGE, TOO_SLOW, FAILED };

// Shared by the callbacks of one transfer; lives on HttpGet's stack.
struct TTransfer {
    std::string* body;
    const TProgress* progress;
    unsigned long long limit;
    // Of the response in progress only: every status line resets both.
    unsigned long long contentLength = 0;
    bool cloudflare = false;
    TAbort abort = TAbort::NONE;
    // The rate rule's current window: when it began and the bytes by then.
    TClock::time_point windowStart = TClock::now();
    unsigned long long windowBytes = 0;
};

unsigned long long minimumRate = MIN_AVERAGE_BYTES_PER_SECOND;
std::chrono::milliseconds rateWindow = std::chrono::seconds(RATE_WINDOW_SECONDS);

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
    static TCurlShareFunctions share;
    if (complete && Resolve(library, "curl_share_init", &share.init) &&
        Resolve(library, "curl_share_setopt", &share.setopt) &&
        Resolve(library, "curl_share_cleanup", &share.cleanup)) {
        shareFunctions = &share;
    }
    return complete ? &functions : nullptr;
}

std::string& CertificateAuthorities() {
    static std::string file;
    return file;
}

// Loads once per process; a failed load is final as well.
TCurlFunctions* LoadCurl() {
    static TCurlFunctions* const functions = OpenCurl();
    return functions;
}

// Returning fewer bytes than offered makes libcurl end the transfer with a
// failure. No exception may leave here: these are C frames.
size_t BodyCallback(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TTransfer*>(user);
    const size_t bytes = size * count;
    if (bytes > transfer->limit - transfer->body->size()) {
        transfer->abort = TAbort::TOO_LARGE;
        return 0;
    }
    try {
        transfer->body->append(data, bytes);
        if (*transfer->progress) {
            (*transfer->progress)(transfer->body->size(), transfer->contentLength);
        }
    } catch (...) {
        transfer->abort = TAbort::FAILED;
        return 0;
    }
    return bytes;
}

// Called by libcurl about once a second and with every piece; enforces the
// rate rule. Non-zero ends the transfer.
int RateCallback(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<TTransfer*>(user);
    const TClock::time_point now = TClock::now();
    if (now - transfer->windowStart < rateWindow) {
        return 0;
    }
    const unsigned long long moved = static_cast<unsigned long long>(received) - transfer->windowBytes;
    const unsigned long long needed =
        minimumRate * static_cast<unsigned long long>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->windowStart).count()) /
        1000;
    if (moved < needed) {
        transfer->abort = TAbort::TOO_SLOW;
        return 1;
    }
    transfer->windowStart = now;
    transfer->windowBytes = static_cast<unsigned long long>(received);
    return 0;
}

// Only http and https, for the request and for every redirect; a request
// that starts over HTTPS stays on HTTPS, since a redirect to plain HTTP would
// hand the download to anyone on the way. libcurl before 7.85 knows only the
// older bitmask options, which newer headers mark as deprecated; their numbers
// are stable, so they are named by number here.
bool RestrictProtocols(TCurlFunctions* curl, CURL* handle, const std::string& url) {
    const bool secure = url.starts_with("https:");
    if (curl->setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl->setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") == CURLE_OK) {
        return true;
    }
    const auto protocols = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
    const auto redirectProtocols = static_cast<CURLoption>(CURLOPTTYPE_LONG + 182);
    const long allowed = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    return curl->setopt(handle, protocols, allowed) == CURLE_OK &&
           curl->setopt(handle, redirectProtocols, secure ? long{CURLPROTO_HTTPS} : allowed) == CURLE_OK;
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TTransfer*>(user);
    const size_t bytes = size * count;
    // The copy may fail to allocate; no exception may leave here (C frames),
    // and a header that cannot be read ends the transfer.
    try {
        ReadHeaderLine(std::string(data, bytes), &transfer->contentLength, &transfer->cloudflare);
    } catch (...) {
        transfer->abort = TAbort::FAILED;
        return 0;
    }
    return bytes;
}

}  // namespace

void ReadHeaderLine(std::string line, unsigned long long* contentLength, bool* cloudflare) {
    for (char& c : line) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // Redirects and interim responses pass through here too; a status line
    // starts a new response, so only the final one's headers count.
    if (line.starts_with("http/")) {
        *contentLength = 0;
        *cloudflare = false;
    } else if (line.starts_with("content-length:")) {
        *contentLength = std::strtoull(line.c_str() + 15, nullptr, 10);
    } else if (line.starts_with("cf-mitigated:")) {
        *cloudflare = true;
    }
}

THttpSession::THttpSession() {
    // Benchmarks build a launcher without reuse to show what it buys.
#if BREVARN_REUSE_CONNECTION
    if (!LoadCurl() || !shareFunctions) {
        return;
    }
    CURLSH* share = shareFunctions->init();
    if (!share) {
        return;
    }
    // Connections (libcurl 7.57 and later; an older one refuses and keeps the
    // rest), TLS sessions for a connection that must be made anew, and names.
    shareFunctions->setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    shareFunctions->setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    shareFunctions->setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    share_ = share;
#endif
}

THttpSession::~THttpSession() {
    if (share_) {
        shareFunctions->cleanup(static_cast<CURLSH*>(share_));
    }
}

namespace {

bool Get(void* share, const std::string& url, std::string* body, const TProgress& progress, std::string* error,
         unsigned long long limit) {
    body->clear();
    TCurlFunctions* curl = LoadCurl();
    CURL* handle = curl ? curl->init() : nullptr;
    if (!handle) {
        *error = "no connection to " + url + " (libcurl is not installed)";
        return false;
    }
    TTransfer transfer{body, &progress, limit};
    char errorText[CURL_ERROR_SIZE] = {};
    if (!RestrictProtocols(curl, handle, url)) {
        curl->cleanup(handle);
        *error = "no connection to " + url + " (libcurl cannot be limited to http and https)";
        return false;
    }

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
    curl->setopt(handle, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl->setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    curl->setopt(handle, CURLOPT_LOW_SPEED_LIMIT, STALL_BYTES_PER_SECOND);
    curl->setopt(handle, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS);
    // The stall rule alone lets a byte a second go on for ever; the rate rule
    // and the body limit together bound the time of every transfer.
    curl_xferinfo_callback rateCallback = RateCallback;
    curl->setopt(handle, CURLOPT_XFERINFOFUNCTION, rateCallback);
    curl->setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl->setopt(handle, CURLOPT_NOPROGRESS, 0L);
    if (share) {
        curl->setopt(handle, CURLOPT_SHARE, static_cast<CURLSH*>(share));
    }
    if (!CertificateAuthorities().empty()) {
        curl->setopt(handle, CURLOPT_CAINFO, CertificateAuthorities().c_str());
        curl->setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    const CURLcode result = curl->perform(handle);
    long status = 0;
    curl->getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl->cleanup(handle);

    if (result != CURLE_OK) {
        body->clear();
        if (transfer.abort == TAbort::TOO_LARGE) {
            *error = TOO_LARGE + url;
        } else if (status != 0) {
            *error = "the download broke off: " + url;
        } else {
            const char* reason = transfer.abort == TAbort::TOO_SLOW ? "the server is too slow" : errorText;
            *error = "no connection to " + url + " (" + reason + ")";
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

}  // namespace

bool HttpGet(const std::string& url, std::string* body, const TProgress& progress, std::string* error,
             unsigned long long limit) {
    return Get(nullptr, url, body, progress, error, limit);
}

bool HttpGet(THttpSession& session, const std::string& url, std::string* body, const TProgress& progress,
             std::string* error, unsigned long long limit) {
    return Get(session.share_, url, body, progress, error, limit);
}

void SetCurlLibraryNames(const std::vector<std::string>& names) {
    CurlLibraryNames() = names;
}

void SetRateRule(unsigned long long bytesPerSecond, long windowMilliseconds) {
    minimumRate = bytesPerSecond;
    rateWindow = std::chrono::milliseconds(windowMilliseconds);
}

void SetCertificateAuthorities(const std::string& file) {
    CertificateAuthorities() = file;
}

}  // namespace update
