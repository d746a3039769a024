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

#include "update/failure.h"
#include "update/limits.h"
#include "update/session.h"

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
// (TFailure's texts, update/failure.h); a transfer slower than the
// rate rule of update/limits.h breaks off like a stalled one. `progress` (may
// be empty) gets (body bytes so far, Content-Length or 0) after every piece;
// should it throw, the transfer fails instead of the exception crossing
// libcurl.
[[nodiscard]] bool HttpGet(const std::string& url, std::string* body,
                           const std::function<void(unsigned long long, unsigned long long)>& progress,
                           std::string* error, unsigned long long limit = MAX_LIST_BYTES);

// HttpGet over the session's connections (update/session.h); everything above
// holds per request.
[[nodiscard]] bool HttpGet(THttpSession& session, const std::string& url, std::string* body,
                           const std::function<void(unsigned long long, unsigned long long)>& progress,
                           std::string* error, unsigned long long limit);

// One request of HttpGetBoth and its outcome.
struct TRequest {
    std::string url;
    bool ok = false;    // the transfer finished with status 200
    std::string body;   // the whole body when ok, else empty
    TFailure failure;   // when not ok: HttpGet's failure, or none (kind
                        // NONE, no text) for a request discarded unread
};

// Two small requests in one round trip, with every rule of HttpGet and no
// progress: over HTTP/2 both travel at once on the session's connection; over
// HTTP/1.1 the second goes out on it as soon as the first answer is in,
// without waiting for the caller. True when the first succeeded; `*second`
// then holds its own outcome (a second whose transfer failed, rather than
// being answered by the server, is asked once more alone first). False when
// the first failed (in `first->failure`): the second is cut off and discarded
// unread, `*second` is not ok, its body empty and its failure none. A session that keeps nothing asks the
// second only after the first succeeded.
[[nodiscard]] bool HttpGetBoth(THttpSession& session, TRequest* first, TRequest* second,
                               unsigned long long limit);

// HttpGetBoth for any number of requests (at least one): the first decides as
// there, and every later one has its own outcome. True when the first
// succeeded; false when it failed, every other request then not ok, its body
// and error empty.
[[nodiscard]] bool HttpGetTogether(THttpSession& session, const std::vector<TRequest*>& requests,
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
// included); `*answer` holds the final answer's status and headers and
// `*failure` is untouched. False, with HttpGet's failure in `*failure`, when
// it did not complete (no connection, a bad certificate or address, broken
// off, too large, stopped by the sink); `*answer` then holds what had
// arrived.
[[nodiscard]] bool HttpProbe(THttpSession& session, const std::string& url, const TProbe& probe, TProbeAnswer* answer,
                             TFailure* failure, unsigned long long limit);

}  // namespace update
