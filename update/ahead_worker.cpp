// The download-ahead's worker: the thread that drives its transfers and
// starts and ends each attempt of a slot (TDownloadAhead in
// update/download_ahead.h; what goes on the wire is the policy's, in
// update/download_ahead.cpp).
#include "update/download_ahead.h"

#include <algorithm>
#include <chrono>

#include "platform/disk.h"
#include "update/ahead_slot.h"
#include "update/messages.h"
#include "update/transfer.h"
#include "update/transfer_loop.h"

namespace update {
namespace {

// How long the worker sleeps in libcurl when nothing wakes it.
constexpr int POLL_MS = 100;
// A resumable download is flushed and recorded every this many bytes, which
// bounds what a crash or a kill costs the next run.
constexpr unsigned long long RECORD_EVERY = 4ull * 1024 * 1024;

}  // namespace

bool TDownloadAhead::begin(TSlot& slot) {
    slot.forget();
    if (slot.streamed) {
        slot.pipe.reset();
    }
    unsigned long long from = 0;
    if (slot.resumable && !slot.wholeOnly) {
        TDownloadRecord record;
        from = FlushedLength(slot.temporary, slot.request.packedsize, &record);
        slot.tag = record.tag;
        if (from > 0 && (!HashPrefix(slot.temporary, from, &slot.hash) || !slot.file.openAt(slot.temporary, from))) {
            slot.forget();
            from = 0;
        }
    }
    if (!slot.temporary.empty() && from == 0) {
        const std::wstring record = DownloadRecordPath(slot.temporary);
        slot.tag.clear();
        bool blocked = false;
        if (!disk::ClearName(record) || !slot.file.open(slot.temporary, &blocked)) {
            // Something that cannot be removed at a name of the launcher's
            // would fail every run the same way: the player learns where.
            if (blocked || disk::KindOf(record) != disk::TKind::NOTHING) {
                slot.failure = NotStored(InTheWay(blocked ? slot.temporary : record));
            }
            finish(slot, TEnd::NOT_STORED);
            return false;
        }
    }
    if (!slot.temporary.empty()) {
        slot.result.path = slot.temporary;
    }
    slot.onDisk = from;
    slot.recorded = from;
    slot.received = from;
    TSlot* self = &slot;
    slot.transfer = std::make_unique<TTransfer>(
        slot.request.url, slot.request.packedsize,
        [this, self](const char* data, size_t length) {
            if (self->streamed) {
                if (!self->pipe.push(data, length)) {
                    return false;
                }
            } else if (self->file.isOpen()) {
                if (!self->file.write(data, length)) {
                    return false;
                }
                self->onDisk += length;
                if (self->onDisk - self->recorded >= RECORD_EVERY && !self->record()) {
                    return false;
                }
            } else {
                // The signed size is reserved in the budget (small, as
                // larger files go to disk unless the disk has no room for
                // them), so one allocation serves.
                if (self->result.data.empty()) {
                    self->result.data.reserve(self->request.packedsize);
                }
                self->result.data.append(data, length);
            }
            self->hash.update(data, length);
            self->received.fetch_add(length);
            changed_.notify_all();
            return true;
        },
        nullptr, &cancel_);
    if (from > 0) {
        // The server sends the whole file after all: the bytes on disk are void.
        slot.transfer->resumeFrom(from, slot.request.packedsize, slot.tag, [self] {
            (void)disk::ClearName(DownloadRecordPath(self->temporary));
            self->hash = TSha256();
            self->onDisk = 0;
            self->recorded = 0;
            self->received = 0;
            return self->file.openAt(self->temporary, 0);
        });
    }
    // The file the run waits for from the start keeps HttpGet's rules
    // exactly; one ahead of its turn is measured once bytes can flow for it.
    if (!slot.startedDue) {
        slot.transfer->measureWhenDue(&slot.due);
    }
    if (!slot.transfer->prepare(&slot.failure)) {
        finish(slot, TEnd::NOT_STARTED);
        return false;
    }
    TTransferLoop& loop = session_.loop();
    if (loop.shared() && !loop.add(*slot.transfer)) {
        slot.failure = CurlRefused(slot.request.url);
        finish(slot, TEnd::NOT_STARTED);
        return false;
    }
    return true;
}

void TDownloadAhead::takeOff(TSlot& slot) {
    if (slot.transfer) {
        session_.loop().remove(*slot.transfer);
    }
    slot.keep();
}

void TDownloadAhead::work() {
    if (session_.loop().shared()) {
        runMultiplexed();
    } else {
        runOneAfterAnother();
    }
}

// Over libcurl's multi interface: several transfers share the connection
// when it offers HTTP/2, else one at a time.
void TDownloadAhead::runMultiplexed() {
    TTransferLoop& loop = session_.loop();
    std::vector<TSlot*> running;
    std::vector<TSideRequest*> sides;  // the fetchAll() requests on the wire
    const auto ended = [this, &running, &sides](TTransfer& transfer, CURLcode result) {
        const auto side = std::find_if(sides.begin(), sides.end(), [&transfer](const TSideRequest* request) {
            return request->transfer.get() == &transfer;
        });
        if (side != sides.end()) {
            TSideRequest* done = *side;
            sides.erase(side);
            finishSide(*done, result);
            return;
        }
        const auto it = std::find_if(running.begin(), running.end(),
                                     [&transfer](const TSlot* slot) { return slot->transfer.get() == &transfer; });
        if (it != running.end()) {
            TSlot* slot = *it;
            running.erase(it);
            finish(*slot, TEnd::RAN, result);
        }
    };
    for (;;) {
        std::vector<TSlot*> starting;
        std::vector<TSlot*> stopping;
        std::vector<TSideRequest*> newSides;
        {
            // Every download may be settled while the run still fetches
            // beside them: the worker ends only with the download-ahead.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                break;
            }
            chooseStarts(&starting, &stopping);
            takeWaitingSides(&newSides);
        }
        for (TSideRequest* side : newSides) {
            beginSide(*side);
        }
        if (!newSides.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (TSideRequest* side : newSides) {
                if (!side->done) {
                    sides.push_back(side);
                }
            }
        }
        for (TSlot* slot : stopping) {
            running.erase(std::find(running.begin(), running.end(), slot));
            takeOff(*slot);
        }
        for (TSlot* slot : starting) {
            if (begin(*slot)) {
                running.push_back(slot);
            }
        }
        if (running.size() > 1) {
            for (TSlot* slot : running) {
                slot->shared = true;
            }
        }
        narrowIfLagging(&running);
        // A multi handle that failed gets the next turn all the same: the
        // worker ends only with the download-ahead.
        (void)loop.step(ended);
        loop.wait(POLL_MS);
    }
    // Stopped: whatever still runs is abandoned.
    for (TSlot* slot : running) {
        takeOff(*slot);
    }
}

// Without the multi interface: each download runs to its end on this thread
// before the next starts.
void TDownloadAhead::runOneAfterAnother() {
    for (;;) {
        std::vector<TSlot*> starting;
        std::vector<TSideRequest*> sides;
        {
            // A resumed attempt may be waiting out its pause: look again now
            // and then, not only when woken.
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                takeWaitingSides(&sides);
                if (!sides.empty()) {
                    break;
                }
                std::vector<TSlot*> stopping;  // nothing runs here, so nothing to stop
                chooseStarts(&starting, &stopping);
                if (!starting.empty()) {
                    break;
                }
                changed_.wait_for(lock, std::chrono::milliseconds(POLL_MS));
            }
            if (stop_) {
                break;
            }
        }
        for (TSideRequest* side : sides) {
            beginSide(*side);
        }
        for (TSlot* slot : starting) {
            if (begin(*slot)) {
                finish(*slot, TEnd::RAN, session_.loop().run(*slot->transfer));
            }
        }
    }
}

}  // namespace update
