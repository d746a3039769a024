// One HTTP transfer with every rule of HttpGet, for the update library's own
// download code (HttpGet and the download-ahead); not part of the engine's
// interface.
//
// A TTransfer owns one libcurl handle (libcurl is loaded at run time,
// update/curl_library.h) set up with the rules of update/limits.h: http and
// https only, also after redirects; at most MAX_REDIRECTS; the connect limit,
// the stall rule and the rate rule; a body limit; the user agent. The caller
// runs the handle (on its session's TTransferLoop, update/transfer_loop.h)
// and hands the outcome to finish(), which words it exactly as HttpGet's
// contract says. A transfer is used by one thread at a time; its callbacks
// run on the thread that drives the handle.
//
// A transfer started ahead of its turn (measureWhenDue) is measured only from
// the moment bytes can flow for it: its first byte, or the moment the run
// waits for it, whichever comes first. Time spent queued behind other
// transfers on the same connection never counts against it.
//
// A transfer may continue a body already partly on disk (resumeFrom): it asks
// for the rest with a Range request and accepts only a 206 whose
// Content-Range continues exactly where the caller stopped, in a body of the
// size the caller expects (a declared length or bytes that run past the
// range refuse it). A server that sends the whole body instead (200) is
// followed from its first byte; any other answer to the range ends the
// transfer with rangeRefused(), so that the caller can ask for the whole
// body. Only the bodies of 200 and 206 answers reach the sink, and only
// uncompressed ones: a body sent with a Content-Encoding other than identity
// ends the transfer at its first byte with the "compressed without being
// asked" text, whatever its length.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "update/curl_library.h"
#include "update/failure.h"

namespace update {

class TRateLimit;

// The rate rule's minimum average in bytes a second (SetRateRule's, in tests).
unsigned long long RateRuleBytesPerSecond();

// True when a build keeps the connections of a run (players' builds); false in
// the benchmark build that opens a connection per request.
bool ReuseConnections();

// What ended a transfer from inside its callbacks before libcurl's own end.
enum class TTransferAbort {
    NONE,        // libcurl ended it (or nothing did)
    TOO_LARGE,   // the body passed its limit
    TOO_SLOW,    // the stall or the rate rule
    FAILED,      // cancelled, or a callback that failed
    NOT_STORED,  // the sink refused a piece
    BAD_RANGE,   // a resumed answer that does not continue the caller's bytes
    COMPRESSED,  // a body sent compressed without being asked
};

// The failure of a transfer of `url` that libcurl ended with `result` (not
// CURLE_OK), after a final answer with `status` (0: no status line arrived),
// with libcurl's error text `curlText`: HttpGet's failure as its contract
// words it. Pure; any thread.
TFailure FailureOfEndedTransfer(const std::string& url, CURLcode result, long status, TTransferAbort abort,
                                const char* curlText);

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

    // Before prepare(): `observer` gets every header line as it arrives
    // (status lines of redirects and interim answers included), after the
    // transfer has read it; an exception from it ends the transfer.
    void observeHeaders(std::function<void(const std::string& line)> observer) {
        headerObserver_ = std::move(observer);
    }

    // Before prepare(): a body sent with a Content-Encoding other than
    // identity is taken as it comes instead of ending the transfer, for a
    // probe of how a server answers, which judges the encoding itself.
    void acceptEncodedBody() { encodingAsked_ = true; }

    // Before prepare(): the caller holds the first `from` bytes of a body of
    // `total` bytes (0 < from <= total) and wants the rest. `strongTag` is the
    // entity tag those bytes came with, sent as If-Range so that a changed
    // file comes whole, but only when IsStrongEntityTag holds for it: any
    // other text (a record written by anyone) is never put on the wire, and
    // the range is asked without it (the caller's hash check still catches
    // bytes of another file). `restart` is called before the first
    // byte of a whole body (the server ignored the range): the caller's bytes
    // are void; false from it ends the transfer as not stored. A body already
    // complete (from == total) is confirmed by the server's 416.
    void resumeFrom(unsigned long long from, unsigned long long total, std::string strongTag,
                    std::function<bool()> restart);

    // After prepare(), on a loop under a rate limit (TTransferLoop::add):
    // every piece of the body is taken from `limit`, and a piece it cannot
    // take now pauses the transfer (held()) until the loop release()s it.
    // The time held is the limit's, not the line's: the stall and rate rules
    // count only the time the transfer may move (they are then this class's
    // own, as for measureWhenDue).
    void limitBy(TRateLimit* limit);
    bool held() const { return held_; }
    std::chrono::steady_clock::time_point heldSince() const { return heldSince_; }
    // Takes the time held out of the rules' clocks; the caller then unpauses
    // the handle, which may hand the held piece over at once.
    void release();

    // Creates the handle with every rule. False, with `*failure` a
    // NO_CONNECTION one, when libcurl is missing or cannot be limited to http
    // and https.
    [[nodiscard]] bool prepare(TFailure* failure);
    CURL* handle() const { return handle_; }

    // The outcome of the run handle: true when the transfer completed with
    // status 200; else `*failure` is HttpGet's failure.
    [[nodiscard]] bool finish(CURLcode result, TFailure* failure);

    unsigned long long received() const { return received_; }
    // The sink refused a piece: the body could not be stored.
    bool notStored() const { return abort_ == TTransferAbort::NOT_STORED; }
    // CURL_HTTP_VERSION_* of the final response, after finish().
    long httpVersion() const { return httpVersion_; }
    // After a failed finish(): the stall or the rate rule ended it.
    bool tooSlow() const { return tooSlow_; }
    // After a successful finish(): where the received bytes begin in the body
    // (the resumed length, or 0 when the whole body came).
    unsigned long long startedAt() const { return startedAt_; }
    // After a failed finish(): a resumed transfer whose server answered the
    // range with something other than its continuation; the whole body may
    // still come.
    bool rangeRefused() const { return rangeRefused_; }
    // After a failed finish(): the transfer broke off, stalled or found no
    // connection; the same request may do better a moment later. Refusals,
    // bad certificates, addresses and bodies are not interruptions.
    bool interrupted() const { return interrupted_; }
    // The current answer's entity tag when IsStrongEntityTag holds for it;
    // else empty. Read on the thread that drives the handle.
    std::string strongTag() const;
    // Measured for half a rate window or more and behind the rate rule's
    // pace in the current window: it would break off if the line stays so.
    bool lagging() const;
    // Bytes per second since the rules began to measure it (0 before).
    unsigned long long measuredRate() const;

private:
    using TClock = std::chrono::steady_clock;
    // Decides, at the first byte of an answer, whether its body reaches the
    // sink; false ends the transfer.
    [[nodiscard]] bool acceptBody();
    bool rangeAccepted() const;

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
    bool encodingAsked_ = false;  // the request offered another encoding (a probe)
    long status_ = 0;
    bool hasRange_ = false;  // a Content-Range of the form "bytes first-last/total"
    unsigned long long rangeFirst_ = 0, rangeLast_ = 0, rangeTotal_ = 0;
    std::string tag_;
    bool bodySeen_ = false;  // the answer's first byte was judged
    bool discard_ = false;   // ... and its body is not the file's
    // A resumed transfer's terms (resumeFrom).
    unsigned long long from_ = 0;
    unsigned long long total_ = 0;
    std::string ifRange_;
    std::function<bool()> restart_;
    std::function<void(const std::string&)> headerObserver_;
    curl_slist* headers_ = nullptr;
    // Outcomes.
    unsigned long long startedAt_ = 0;
    bool rangeRefused_ = false;
    bool interrupted_ = false;
    TTransferAbort abort_ = TTransferAbort::NONE;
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
    bool ownStall_ = false;  // the stall rule is this class's, not libcurl's
    // Under a rate limit (limitBy): held by it since heldSince_.
    TRateLimit* rateLimit_ = nullptr;
    bool held_ = false;
    TClock::time_point heldSince_;
};

// One header line as libcurl hands it over (status lines and the empty line
// that ends a block included), read into the current response's
// Content-Length, Cloudflare flag and, when `encoded` is given, whether it
// carries a Content-Encoding other than identity. A status line resets all
// three. Any bytes are read without a fault.
void ReadHeaderLine(std::string line, unsigned long long* contentLength, bool* cloudflare, bool* encoded = nullptr);

// True for a strong entity tag as HTTP defines it, at most MAX_TAG_LENGTH
// bytes: a double quote, any number of tag characters (0x21, 0x23 to 0x7E,
// and bytes from 0x80 on), a double quote. So never a weak tag ("W/..."), a
// space, a quote inside, a control byte, CR or LF.
bool IsStrongEntityTag(const std::string& tag);
inline constexpr size_t MAX_TAG_LENGTH = 256;

// Reads a Content-Range value "bytes <first>-<last>/<total>" (case and
// spaces as servers send them); false for anything else, including "*" and
// ranges that do not fit their total.
[[nodiscard]] bool ParseContentRange(const std::string& value, unsigned long long* first, unsigned long long* last,
                                     unsigned long long* total);

}  // namespace update
