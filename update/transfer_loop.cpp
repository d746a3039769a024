/*
 * Wraps libcurl's multi interface so that several transfers can move on one thread under one
 * shared rate limit. A transfer enters through add(), is moved by repeated step() and wait()
 * calls, and leaves either inside step() when it ends or through remove() when it is cut short.
 * The list of added transfers mirrors what the multi handle holds, and step() uses it to turn a
 * finished libcurl handle back into its transfer. Without a multi handle only run() still
 * transfers, one at a time.
 */
#include "update/transfer_loop.h"

#include <algorithm>

#include "update/curl_library.h"
#include "update/transfer.h"

namespace update {
namespace {

// The multi handle's connection limit: every request of a run shares one
// connection to the server, HTTP/2 multiplexing them when it is offered.
constexpr long CONNECTIONS_PER_HOST = 1;

// How long runTogether() waits on the wire between steps when nothing wakes it.
constexpr int RUN_WAIT_MS = 1000;

}  // namespace

TTransferLoop::TTransferLoop() {
    TCurlFunctions* curl = LoadCurl();
    if (!curl || !curl->multiInit) {
        return;
    }
    CURLM* multi = curl->multiInit();
    if (!multi) {
        return;
    }
    if (ReuseConnections()) {
        curl->multiSetopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, CONNECTIONS_PER_HOST);
    }
    curl->multiSetopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    multi_ = multi;
}

TTransferLoop::~TTransferLoop() {
    if (multi_) {
        LoadCurl()->multiCleanup(multi_);
    }
}

void TTransferLoop::limitRate(unsigned long long bytesPerSecond) {
    // Zero becomes a null limit_, which the other methods read as no limit. add() hands out the
    // raw pointer to this bucket, and replacing the bucket here ends that pointer's life.
    limit_ = bytesPerSecond > 0 ? std::make_unique<TRateLimit>(bytesPerSecond) : nullptr;
}

CURLcode TTransferLoop::run(TTransfer& transfer) {
    if (!multi_) {
        // Alone, one transfer at a time: libcurl's own limit holds the run's.
        if (limit_) {
            LoadCurl()->setopt(transfer.handle(), CURLOPT_MAX_RECV_SPEED_LARGE,
                               static_cast<curl_off_t>(limit_->bytesPerSecond()));
        }
        return LoadCurl()->perform(transfer.handle());
    }
    TTransfer* transfers[1] = {&transfer};
    CURLcode result = CURLE_OK;
    (void)runTogether(transfers, 1, &result);
    return result;
}

bool TTransferLoop::runTogether(TTransfer* const* transfers, size_t count, CURLcode* results) {
    std::vector<bool> done(count, false);
    size_t added = 0;
    // Stops at the first refusal, so the transfers that got on are exactly the indexes below
    // `added`. The clean-up at the end relies on that.
    while (added < count && add(*transfers[added])) {
        ++added;
    }
    for (size_t i = added; i < count; ++i) {
        results[i] = CURLE_FAILED_INIT;
        done[i] = true;
    }
    size_t left = added;
    bool firstFailed = done[0];
    const auto ended = [&](TTransfer& transfer, CURLcode result) {
        for (size_t i = 0; i < count; ++i) {
            // The done check keeps `left` from being lowered twice for one entry.
            if (transfers[i] == &transfer && !done[i]) {
                results[i] = result;
                done[i] = true;
                --left;
            }
        }
    };
    while (left > 0 && !firstFailed) {
        if (!step(ended)) {
            for (size_t i = 0; i < count; ++i) {
                if (!done[i]) {
                    results[i] = CURLE_FAILED_INIT;
                    done[i] = true;
                }
            }
            firstFailed = true;
            break;
        }
        firstFailed = done[0] && results[0] != CURLE_OK;
        // With nothing left to move, a wait would only sit out its time.
        if (left > 0 && !firstFailed) {
            wait(RUN_WAIT_MS);
        }
    }
    // Those cut off leave the handle too.
    for (size_t i = 0; i < added; ++i) {
        remove(*transfers[i]);
    }
    return !firstFailed;
}

bool TTransferLoop::add(TTransfer& transfer) {
    if (limit_) {
        transfer.limitBy(limit_.get());
    }
    if (LoadCurl()->multiAdd(multi_, transfer.handle()) != CURLM_OK) {
        return false;
    }
    // Recorded only once libcurl has accepted the handle, so a refused transfer needs no remove().
    added_.push_back(&transfer);
    return true;
}

void TTransferLoop::remove(TTransfer& transfer) {
    const auto it = std::find(added_.begin(), added_.end(), &transfer);
    if (it == added_.end()) {
        return;
    }
    added_.erase(it);
    LoadCurl()->multiRemove(multi_, transfer.handle());
}

void TTransferLoop::releaseHeld() {
    if (!limit_) {
        return;
    }
    limit_->refill();
    TCurlFunctions* curl = LoadCurl();
    // Each turn unpauses one transfer; one that finds the bucket empty again
    // is held anew, now the latest, so that every held transfer gets its
    // turn before any gets a second.
    while (limit_->available()) {
        TTransfer* next = nullptr;
        for (TTransfer* transfer : added_) {
            if (transfer->held() && (!next || transfer->heldSince() < next->heldSince())) {
                next = transfer;
            }
        }
        if (!next) {
            return;
        }
        // Must come before the unpause: curl_easy_pause may call the write callback before it
        // returns, and a hold set anew there has to survive.
        next->release();
        curl->pause(next->handle(), CURLPAUSE_CONT);
    }
}

bool TTransferLoop::step(const std::function<void(TTransfer& transfer, CURLcode result)>& ended) {
    TCurlFunctions* curl = LoadCurl();
    // Done before libcurl's turn, so that transfers unpaused here can move in this same step.
    releaseHeld();
    int running = 0;
    if (curl->multiPerform(multi_, &running) != CURLM_OK) {
        return false;
    }
    int queued = 0;
    while (CURLMsg* message = curl->multiInfoRead(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        const auto it = std::find_if(added_.begin(), added_.end(), [message](const TTransfer* transfer) {
            return transfer->handle() == message->easy_handle;
        });
        if (it == added_.end()) {
            continue;
        }
        TTransfer& transfer = **it;
        // Copied out first, because libcurl's message does not outlive the removal of its handle.
        // The reference above stays good, since it names the transfer and not its slot in the
        // list.
        const CURLcode result = message->data.result;
        remove(transfer);
        ended(transfer, result);
    }
    return true;
}

void TTransferLoop::wait(int milliseconds) {
    // A paused transfer may cause no activity on the wire, so the poll alone could oversleep the
    // refill. With 1000 ms asked and tokens due in 40 ms, the poll gets 40.
    if (limit_ && std::any_of(added_.begin(), added_.end(), [](const TTransfer* t) { return t->held(); })) {
        limit_->refill();
        milliseconds = std::min(milliseconds, limit_->millisecondsToWait());
    }
    LoadCurl()->multiPoll(multi_, nullptr, 0, milliseconds, nullptr);
}

void TTransferLoop::wakeup() {
    TCurlFunctions* curl = LoadCurl();
    if (multi_ && curl && curl->multiWakeup) {
        curl->multiWakeup(multi_);
    }
}

}  // namespace update
