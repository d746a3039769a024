// The one loop that runs libcurl transfers: the multi handle of a session
// (update/session.h) and the code that drives it, for the update library's
// own download code.
//
// HttpGet and its kin run their transfers to the end with run() and
// runTogether(); the download-ahead's worker, which starts and stops
// transfers as it goes, adds and removes them itself and turns the loop with
// step() and wait(). Without libcurl's multi interface (or without libcurl)
// there is no multi handle: shared() is false and run() runs a transfer
// alone on the calling thread. A loop is used by the thread that uses its
// session; wakeup() may be called from any thread.
//
// Under a rate limit (limitRate) every transfer on the multi handle takes
// its pieces from one token bucket (update/rate_limit.h): a transfer that
// finds it empty is paused, and step() unpauses the held transfers, the one
// held longest first, as the bucket refills; wait() wakes in time for that.
// A transfer run alone is limited by libcurl's own receive limit instead.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "update/rate_limit.h"

namespace update {

class TTransfer;

class TTransferLoop {
public:
    // The multi handle, when libcurl has one: one connection per host in
    // players' builds, HTTP/2 carrying several transfers at once on it.
    TTransferLoop();
    ~TTransferLoop();
    TTransferLoop(const TTransferLoop&) = delete;
    TTransferLoop& operator=(const TTransferLoop&) = delete;

    // True when transfers run on the multi handle, sharing its connections.
    bool shared() const { return multi_ != nullptr; }
    // The last download of the session came over HTTP/2 or later, so the
    // connection can carry several downloads at once.
    bool multiplexed() const { return multiplexed_; }
    void setMultiplexed(bool multiplexed) { multiplexed_ = multiplexed; }

    // Limits every later transfer of the loop to `bytesPerSecond` all
    // together; 0 lifts the limit. Before the first transfer.
    void limitRate(unsigned long long bytesPerSecond);

    // Runs a prepared transfer to its end: on the multi handle when there is
    // one, else alone. Returns libcurl's outcome.
    CURLcode run(TTransfer& transfer);

    // Runs prepared transfers together until each has ended, or until the
    // first has ended and failed: `results[0]` is then its outcome and the
    // others are cut off (CURLE_FAILED_INIT, as for one the multi handle
    // refused or a multi handle that failed). False when that happened.
    // REQUIRES: shared(); count > 0.
    [[nodiscard]] bool runTogether(TTransfer* const* transfers, size_t count, CURLcode* results);

    // For a caller that drives the loop itself. REQUIRES: shared().
    // Puts a prepared transfer on the multi handle; false when it refuses.
    [[nodiscard]] bool add(TTransfer& transfer);
    // Takes a transfer off the multi handle before its end; nothing for one
    // that is not on it (never added, or ended).
    void remove(TTransfer& transfer);
    // Lets libcurl move every transfer on the handle, then takes each one
    // that ended off it and hands it to `ended` with its outcome. False when
    // the multi handle itself failed (no transfer is then handed over).
    [[nodiscard]] bool step(const std::function<void(TTransfer& transfer, CURLcode result)>& ended);
    // Waits up to `milliseconds` for something to do on the wire, or until
    // wakeup(), or until the rate limit lets a held transfer go on.
    void wait(int milliseconds);
    // Any thread: a wait() in progress returns at once (libcurl before 7.68
    // cannot, and the wait then runs out its time).
    void wakeup();

private:
    // Unpauses held transfers while the bucket holds bytes for them.
    void releaseHeld();

    CURLM* multi_ = nullptr;
    std::unique_ptr<TRateLimit> limit_;
    bool multiplexed_ = false;
    std::vector<TTransfer*> added_;  // on the multi handle
};

}  // namespace update
