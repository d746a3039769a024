// The connections of one update run: downloads made with the same session
// share one connection (HTTP keep-alive, or one HTTP/2 connection that
// carries several downloads at once when the server offers it over TLS)
// instead of paying a TCP and a TLS handshake per request; each download
// still has its own libcurl handle and all of HttpGet's rules. A libcurl
// without its multi interface, or a benchmark build with
// BREVARN_BENCH_REUSE_CONNECTION off, gives a session that keeps nothing, so
// that every download opens a connection of its own.
//
// A session is used by one thread at a time (the download-ahead hands it to
// its own thread while it runs) and must outlive the downloads made with it.
// Callers make one and hand it to HttpGet and its kin (update/http.h); the
// update library's own download code drives its transfers through loop().
#pragma once

#include <memory>

namespace update {

class TTransferLoop;

class THttpSession {
public:
    // `maxBytesPerSecond` limits the session's downloads all together
    // (update/rate_limit.h); 0: no limit.
    explicit THttpSession(unsigned long long maxBytesPerSecond = 0);
    ~THttpSession();
    THttpSession(const THttpSession&) = delete;
    THttpSession& operator=(const THttpSession&) = delete;

    // The loop that runs the session's transfers (update/transfer_loop.h,
    // which only the update library's download code includes).
    TTransferLoop& loop() { return *loop_; }

private:
    std::unique_ptr<TTransferLoop> loop_;
};

}  // namespace update
