// One HTTP transfer with every rule of HttpGet, for the update library's own
// download code (HttpGet and the download-ahead); not part of the engine's
// interface.
//
// libcurl is loaded at run time, once per process (LoadCurl). A TTransfer
// owns one libcurl handle set up with the rules of update/limits.h: http and
// https only, also after redirects; at most MAX_REDIRECTS; the connect limit,
// the stall rule and the rate rule; a body limit; the user agent. The caller
// runs the handle (curl_easy_perform or a multi handle) and hands the outcome
// to finish(), which words it exactly as HttpGet's contract says. A transfer
// is used by one thread at a time; its callbacks run on the thread that
// drives the handle.
//
// A transfer started ahead of its turn (measureWhenDue) is measured only from
// the moment bytes can flow for it: its first byte, or the moment the run
// waits for it, whichever comes first. Time spent queued behind other
// transfers on the same connection never counts against it.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "update/http.h"

namespace update {

// The libcurl entry points in use. The easy members are always complete; the
// multi members are all set or all null (a library without the multi
// interface still downloads, one request at a time); `multiWakeup` may be
// null on its own (libcurl before 7.68).
struct TCurlFunctions {
    CURL* (*init)();
    CURLcode (*setopt)(CURL*, CURLoption, ...);
    CURLcode (*perform)(CURL*);
    CURLcode (*getinfo)(CURL*, CURLINFO, ...);
    void (*cleanup)(CURL*);

    CURLM* (*multiInit)();
    CURLMcode (*multiSetopt)(CURLM*, CURLMoption, ...);
    CURLMcode (*multiAdd)(CURLM*, CURL*);
    CURLMcode (*multiRemove)(CURLM*, CURL*);
    CURLMcode (*multiPerform)(CURLM*, int*);
    CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
    CURLMsg* (*multiInfoRead)(CURLM*, int*);
    CURLMcode (*multiCleanup)(CURLM*);
    CURLMcode (*multiWakeup)(CURLM*);
};

// The loaded library, or null when none of the configured names loads or one
// lacks an easy entry point. Thread-safe; the first call decides for good.
TCurlFunctions* LoadCurl();

// The rate rule's minimum average in bytes a second (SetRateRule's, in tests).
unsigned long long RateRuleBytesPerSecond();

// True when a build keeps the connections of a run (players' builds); false in
// the benchmark build that opens a connection per request.
bool ReuseConnections();

class TTransfer {
public:
    using TProgress = std::function<void(unsigned long long, unsigned long long)>;
    // Takes every piece of the body in order; false ends the transfer as
    // failed (a piece that cannot be stored).
    using TSink = std::function<bool(const char* data, size_t length)>;

    // `progress` may be null or empty; it gets (bytes so far, Content-Length
    // or 0) after every piece. `cancel`, when set, ends the transfer at
    // libcurl's next progress call.
    TTransfer(std::string url, unsigned long long limit, TSink sink, const TProgress* progress,
              const std::atomic<bool>* cancel = nullptr);
    ~TTransfer();
    TTransfer(const TTransfer&) = delete;
    TTransfer& operator=(const TTransfer&) = delete;

    // Before prepare(): the stall and rate rules start with the first byte
    // or once `*due` is true, whichever comes first, instead of at once. Both
    // rules are then this class's own, so their breaking reads as "the server
    // is too slow" (or a broken-off download once a status arrived).
    void measureWhenDue(const std::atomic<bool>* due) { due_ = due; }

    // Creates the handle with every rule. False, with `*error` the "no
    // connection" text, when libcurl is missing or cannot be limited to http
    // and https.
    [[nodiscard]] bool prepare(std::string* error);
    CURL* handle() const { return handle_; }

    // The outcome of the run handle: true when the transfer completed with
    // status 200; else `*error` is HttpGet's failure text.
    [[nodiscard]] bool finish(CURLcode result, std::string* error);

    unsigned long long received() const { return received_; }
    // The sink refused a piece: the body could not be stored.
    bool notStored() const { return abort_ == TAbort::NOT_STORED; }
    // CURL_HTTP_VERSION_* of the final response, after finish().
    long httpVersion() const { return httpVersion_; }
    // After a failed finish(): the stall or the rate rule ended it.
    bool tooSlow() const { return tooSlow_; }
    // Measured for half a rate window or more and behind the rate rule's
    // pace in the current window: it would break off if the line stays so.
    bool lagging() const;
    // Bytes per second since the rules began to measure it (0 before).
    unsigned long long measuredRate() const;

private:
    using TClock = std::chrono::steady_clock;
    enum class TAbort { NONE, TOO_LARGE, TOO_SLOW, FAILED, NOT_STORED };

    static size_t BodyCallback(char* data, size_t size, size_t count, void* user);
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
    static int RateCallback(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);

    std::string url_;
    unsigned long long limit_;
    TSink sink_;
    const TProgress* progress_;
    const std::atomic<bool>* cancel_;
    CURL* handle_ = nullptr;
    char errorText_[CURL_ERROR_SIZE] = {};
    unsigned long long received_ = 0;
    // Of the response in progress only: every status line resets them.
    unsigned long long contentLength_ = 0;
    bool cloudflare_ = false;
    bool encoded_ = false;  // a Content-Encoding other than identity
    TAbort abort_ = TAbort::NONE;
    // The rate rule's current window: when it began and the bytes by then.
    TClock::time_point windowStart_ = TClock::now();
    unsigned long long windowBytes_ = 0;
    long httpVersion_ = 0;
    bool tooSlow_ = false;
    // For a transfer measured when due: null for one measured at once.
    const std::atomic<bool>* due_ = nullptr;
    bool measuring_ = false;
    TClock::time_point measuredSince_;
    unsigned long long measuredFrom_ = 0;
    TClock::time_point lastMove_;   // the stall rule's clock
    unsigned long long lastBytes_ = 0;
};

// The parts of a session that the library's download code drives.
struct TSessionAccess {
    static CURLM* multi(const THttpSession& session) { return static_cast<CURLM*>(session.multi_); }
    static bool multiplexed(const THttpSession& session) { return session.multiplexed_; }
    static void setMultiplexed(THttpSession& session, bool multiplexed) { session.multiplexed_ = multiplexed; }
};

}  // namespace update
