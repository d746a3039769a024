// HTTP download of one URL into memory through libcurl loaded at run time.
// Only http and https are spoken, also after a redirect; every body and every
// transfer's time is bounded (update/limits.h).
//
// HttpGet runs on the calling thread (the update run's); calls share nothing
// but the function table, which LoadCurl fills once, thread-safely, and the
// connections of the session they are given. The progress function is called
// synchronously from inside the transfer.
// The few settings that only tests change (libcurl's names, the rate rule,
// the certificate authorities) are process-wide and set through
// update/testing.h.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "update/limits.h"

namespace update {

// True only when the transfer finished and the final response had status 200;
// `*body` then holds the whole body and `*error` is untouched. On false
// `*body` is empty and `*error` is one of
//   "no connection to <url> (libcurl is not installed)"
//   "no connection to <url> (<libcurl's error text>)"
//   "the server's certificate cannot be verified: <url> (<libcurl's error text>)"
//   "the address is not valid: <url>" (malformed, or not http or https)
//   "the download broke off: <url>"
//   "the server answered <status>: <url>"
//   "the server answered <status> (a Cloudflare challenge): <url>"
//   "the download is too large: <url>" (the body passed `limit` bytes; the
//                                      default is the list limit, the largest)
//   "the server sent <url> compressed without being asked" (requests ask for
//                                      the plain bytes, Accept-Encoding:
//                                      identity, and get nothing else)
// whose opening words are part of the interface; a transfer slower than the
// rate rule of update/limits.h breaks off like a stalled one. `progress` (may
// be empty) gets (body bytes so far, Content-Length or 0) after every piece;
// should it throw, the transfer fails instead of the exception crossing
// libcurl.
[[nodiscard]] bool HttpGet(const std::string& url, std::string* body,
                           const std::function<void(unsigned long long, unsigned long long)>& progress,
                           std::string* error, unsigned long long limit = MAX_LIST_BYTES);

// The connections of one update run: downloads made with the same session
// share one connection (HTTP keep-alive, or one HTTP/2 connection that
// carries several downloads at once when the server offers it over TLS)
// instead of paying a TCP and a TLS handshake per request; each download
// still has its own libcurl handle and all of HttpGet's rules. A libcurl
// without its multi interface, or a benchmark build with
// BREVARN_BENCH_REUSE_CONNECTION off, gives a session that keeps nothing, so
// that every download opens a connection of its own. Used by one thread at a
// time (the download-ahead hands it to its own thread while it runs); must
// outlive the downloads made with it.
class THttpSession {
public:
    THttpSession();
    ~THttpSession();
    THttpSession(const THttpSession&) = delete;
    THttpSession& operator=(const THttpSession&) = delete;

private:
    friend struct TSessionAccess;  // the update library's own download code
    void* multi_ = nullptr;    // libcurl's multi handle, or null
    // The last download of the session came over HTTP/2 or later, so the
    // connection can carry several downloads at once.
    bool multiplexed_ = false;
};

// HttpGet over the session's connections; everything above holds per request.
[[nodiscard]] bool HttpGet(THttpSession& session, const std::string& url, std::string* body,
                           const std::function<void(unsigned long long, unsigned long long)>& progress,
                           std::string* error, unsigned long long limit);

// One request of HttpGetBoth and its outcome.
struct TRequest {
    std::string url;
    bool ok = false;    // the transfer finished with status 200
    std::string body;   // the whole body when ok, else empty
    std::string error;  // when not ok: one of HttpGet's failure texts, or
                        // empty for a request that was discarded unread
};

// Two small requests in one round trip, with every rule of HttpGet and no
// progress: over HTTP/2 both travel at once on the session's connection; over
// HTTP/1.1 the second goes out on it as soon as the first answer is in,
// without waiting for the caller. True when the first succeeded; `*second`
// then holds its own outcome (a second whose transfer failed, rather than
// being answered by the server, is asked once more alone first). False when the first failed (its text in
// `first->error`): the second is cut off and discarded unread, `*second` is
// not ok, its body and error empty. A session that keeps nothing asks the
// second only after the first succeeded.
[[nodiscard]] bool HttpGetBoth(THttpSession& session, TRequest* first, TRequest* second,
                               unsigned long long limit);

// A request that looks at how a server answers rather than downloading from
// it, for tools that check a site (the publisher's check): a GET with a
// Range or another Accept-Encoding. Every rule of HttpGet holds otherwise.
struct TProbe {
    std::string range;                        // "0-0": sent as "Range: bytes=0-0"; empty: none
    std::string acceptEncoding = "identity";  // what Accept-Encoding offers
    // Gets the body of a 200 answer piece by piece (bounded by the limit);
    // false stops the transfer. Empty: the body is read and dropped.
    std::function<bool(const char* data, size_t length)> sink;
};

// The final answer to a probe (after redirects).
struct TProbeAnswer {
    long status = 0;  // 0: no status line arrived
    // Its header lines in order: names in lower case, values trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    // The first value of header `name` (lower case); empty when absent.
    std::string header(const std::string& name) const;
};

// True when the transfer completed, whatever the status (a compressed body
// included); `*answer` holds the final answer's status and headers. False,
// with one of HttpGet's failure texts, when it did not complete (no
// connection, a bad certificate or address, broken off, too large, stopped
// by the sink); `*answer` then holds what had arrived.
[[nodiscard]] bool HttpProbe(THttpSession& session, const std::string& url, const TProbe& probe, TProbeAnswer* answer,
                             std::string* error, unsigned long long limit);

// The fragments of the failure texts above that callers act on, spelled once
// for the transfer that writes them and the readers below.
inline constexpr char SERVER_ANSWERED[] = "the server answered ";
inline constexpr char CLOUDFLARE_CHALLENGE[] = " (a Cloudflare challenge)";
inline constexpr char CERTIFICATE_REFUSED[] = "the server's certificate cannot be verified: ";
inline constexpr char ADDRESS_INVALID[] = "the address is not valid: ";
inline constexpr char TOO_LARGE[] = "the download is too large: ";
inline constexpr char SENT_COMPRESSED[] = "the server sent ";
inline constexpr char COMPRESSED_UNASKED[] = " compressed without being asked";

// Readers of HttpGet's failure texts: each tells one kind of failure from the
// text alone, true only for a text worded as the contract above says.
// The server answered with a status other than 200 (a Cloudflare challenge
// included): it was reached, and refused.
bool IsServerRefusal(const std::string& error);
// ... and the refusal carried Cloudflare's challenge header.
bool IsCloudflareRefusal(const std::string& error);
// The server's certificate could not be verified.
bool IsCertificateRefusal(const std::string& error);
// The address is malformed, or not http or https.
bool IsInvalidAddress(const std::string& error);
// The body passed its limit.
bool IsTooLarge(const std::string& error);
// The server sent the body compressed although the plain bytes were asked
// for: it was reached, and its answer cannot be used.
bool IsCompressed(const std::string& error);

}  // namespace update
