// TRateLimit: the download rate limit of one session, a token bucket shared
// by every transfer on the session's loop (update/transfer_loop.h), so that
// the limit holds for all of a run's downloads together.
//
// The bucket fills at `bytesPerSecond` up to a small burst (a fifth of a
// second, at least one piece), so that over any window of a few seconds the
// bytes taken stay within a few per cent of the limit. A piece is taken
// whole while the bucket holds anything, which may leave it in debt; the
// debt is paid off before the next piece. Not thread-safe: used by the
// thread that drives the session's loop.
#pragma once

#include <chrono>
#include <cstddef>

namespace update {

class TRateLimit {
public:
    using TClock = std::chrono::steady_clock;

    // REQUIRES: bytesPerSecond > 0.
    explicit TRateLimit(unsigned long long bytesPerSecond, TClock::time_point now = TClock::now());

    unsigned long long bytesPerSecond() const { return rate_; }
    // The largest piece a transfer under this limit should be handed at
    // once (libcurl's receive buffer), so that one piece is a small part of
    // what a few seconds allow.
    long pieceSize() const;

    // Adds what the time since the last refill earned.
    void refill(TClock::time_point now = TClock::now());
    // True when a piece may be taken now.
    bool available() const { return tokens_ > 0; }
    // Takes a piece of `bytes` if the bucket holds anything; false (and
    // nothing taken) when it is empty or in debt.
    [[nodiscard]] bool take(size_t bytes);
    // Milliseconds until available() will hold (0 when it does now), at
    // least 1 otherwise.
    int millisecondsToWait() const;

private:
    unsigned long long rate_;
    double burst_;
    double tokens_;  // may go below zero: the debt of a piece taken whole
    TClock::time_point last_;
};

}  // namespace update
