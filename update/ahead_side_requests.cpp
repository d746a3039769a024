// The download-ahead's side requests: fetch() and fetchAll() on the run
// thread, and the worker's part of them (TDownloadAhead in
// update/download_ahead.h).
#include "update/download_ahead.h"

#include <algorithm>
#include <vector>

#include "update/ahead_slot.h"
#include "update/transfer.h"
#include "update/transfer_loop.h"

namespace update {

bool TDownloadAhead::fetch(const std::string& url, unsigned long long limit, std::string* body, std::string* error) {
    std::vector<TRequest> requests(1);
    requests[0].url = url;
    fetchAll(&requests, limit);
    if (!requests[0].ok) {
        *error = requests[0].failure.text;
        return false;
    }
    *body = std::move(requests[0].body);
    return true;
}

void TDownloadAhead::fetchAll(std::vector<TRequest>* requests, unsigned long long limit) {
    std::vector<TSideRequest> sides(requests->size());
    for (size_t i = 0; i < sides.size(); ++i) {
        sides[i].url = (*requests)[i].url;
        sides[i].limit = limit;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sides_ = &sides;
    lock.unlock();
    wakeWorker();
    lock.lock();
    changed_.wait(lock, [&sides] {
        return std::all_of(sides.begin(), sides.end(), [](const TSideRequest& side) { return side.done; });
    });
    sides_ = nullptr;
    lock.unlock();
    for (size_t i = 0; i < sides.size(); ++i) {
        TRequest& request = (*requests)[i];
        request.ok = sides[i].received;
        request.body = request.ok ? std::move(sides[i].body) : std::string();
        request.failure = request.ok ? TFailure() : sides[i].failure;
    }
}

void TDownloadAhead::takeWaitingSides(std::vector<TSideRequest*>* taken) {
    if (!sides_) {
        return;
    }
    for (TSideRequest& side : *sides_) {
        if (!side.started) {
            side.started = true;
            taken->push_back(&side);
        }
    }
}

void TDownloadAhead::beginSide(TSideRequest& side) {
    TSideRequest* self = &side;
    side.transfer = std::make_unique<TTransfer>(
        side.url, side.limit,
        [self](const char* data, size_t length) {
            self->body.append(data, length);
            return true;
        },
        nullptr, &cancel_);
    TTransferLoop& loop = session_.loop();
    if (!side.transfer->prepare(&side.failure)) {
        finishSide(side, -1);
        return;
    }
    if (!loop.shared()) {
        finishSide(side, loop.run(*side.transfer));
        return;
    }
    if (!loop.add(*side.transfer)) {
        side.failure = CurlRefused(side.url);
        finishSide(side, -1);
    }
}

void TDownloadAhead::finishSide(TSideRequest& side, int result) {
    if (result >= 0) {
        side.received = side.transfer->finish(static_cast<CURLcode>(result), &side.failure);
    }
    side.transfer.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        side.done = true;
    }
    changed_.notify_all();
}

}  // namespace update
