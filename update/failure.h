// A failure of the download layer as data: the kind that callers act on and
// the text that they print or log, as HttpGet's contract words it
// (update/http.h lists the texts). The transfer, HttpGet and its kin and the
// download-ahead report a TFailure; a caller switches on `kind` and never
// reads `text` to learn what happened. Every text is composed here alone.
// Plain values and pure functions; any thread.
#pragma once

#include <string>

namespace update {

enum class TFailureKind {
    NONE,             // no failure (also a request discarded unread: its text is empty)
    NO_CONNECTION,    // no libcurl, no connection, or no answer in time
    CERTIFICATE,      // the server's certificate cannot be verified
    INVALID_ADDRESS,  // the address is malformed, or not http or https
    BROKE_OFF,        // an answer began and broke off (stalled or too slow included)
    SERVER_ANSWERED,  // the server answered with a status other than the one asked for
    CLOUDFLARE,       // ... and the answer carried Cloudflare's challenge header
    TOO_LARGE,        // the body passed its limit
    COMPRESSED,       // the body came compressed although the plain bytes were asked for
    NOT_STORED,       // the bytes arrived but could not be stored (the download-ahead's)
    NOT_REQUESTED,    // no download stands behind the call (the download-ahead's)
};

struct TFailure {
    TFailureKind kind = TFailureKind::NONE;
    std::string text;

    // The server was reached and refused (a Cloudflare challenge included).
    bool serverRefused() const { return kind == TFailureKind::SERVER_ANSWERED || kind == TFailureKind::CLOUDFLARE; }
};

// "no connection to <url> (<reason>)"; `reason` is libcurl's error text or
// one of the launcher's own below.
TFailure NoConnection(const std::string& url, const std::string& reason);
// ... with "libcurl is not installed".
TFailure CurlMissing(const std::string& url);
// ... with "libcurl cannot be limited to http and https".
TFailure CurlUnrestricted(const std::string& url);
// ... with "libcurl refused the download": its multi handle would not take it.
TFailure CurlRefused(const std::string& url);
// ... with "the server is too slow": the stall or the rate rule ended it
// before any answer.
TFailure TooSlowToConnect(const std::string& url);
// "the server's certificate cannot be verified: <url> (<reason>)".
TFailure CertificateRefused(const std::string& url, const std::string& reason);
// "the address is not valid: <url>".
TFailure InvalidAddress(const std::string& url);
// "the download broke off: <url>".
TFailure BrokeOff(const std::string& url);
// "the server answered <status>: <url>", or with " (a Cloudflare challenge)"
// after the status (kind CLOUDFLARE) when `cloudflare`.
TFailure ServerAnswered(const std::string& url, long status, bool cloudflare);
// "the download is too large: <url>".
TFailure TooLarge(const std::string& url);
// "the server sent <url> compressed without being asked".
TFailure SentCompressed(const std::string& url);
// A download-ahead's bytes that could not be stored: `text` is InTheWay's
// (update/messages.h) or empty.
TFailure NotStored(std::string text);
// A download-ahead call with no download behind it.
TFailure NotRequested(std::string text);

}  // namespace update
