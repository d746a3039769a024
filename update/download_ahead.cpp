#include "update/download_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "crypto/hash_text.h"
#include "platform/disk.h"
#include "update/ahead_slot.h"
#include "update/late_setting.h"
#include "update/limits.h"
#include "update/transfer.h"
#include "update/transfer_loop.h"

namespace update {
namespace {

TAheadBudget::TFreeSpace FreeSpaceOf(const std::wstring& folder) {
    return [folder](unsigned long long* bytes) {
        uint64_t available = 0;
        if (!disk::AvailableSpace(folder, &available)) {
            return false;
        }
        *bytes = available;
        return true;
    };
}

// How often a waiting caller looks at the bytes received.
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(50);
// After one transfer was taken off the wire, the others get this long to
// show whether the line now carries them before the next is taken off.
constexpr auto NARROW_PAUSE = std::chrono::seconds(2);
// Pauses before a broken-off download is resumed within the run, one per try.
constexpr std::chrono::seconds RESUME_PAUSES[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(4)};

}  // namespace

TDownloadAhead::TDownloadAhead(THttpSession& session, std::vector<TDownloadRequest> requests,
                               std::wstring temporaryFolder, TAheadBudget::TFreeSpace freeSpace)
    : session_(session),
      temporaryFolder_(std::move(temporaryFolder)),
      budget_(DownloadAheadLimits(), freeSpace ? std::move(freeSpace) : FreeSpaceOf(temporaryFolder_)) {
    ++LiveDownloadAheads();
    for (size_t i = 0; i < requests.size(); ++i) {
        auto slot = std::make_unique<TSlot>();
        slot->index = i;
        slot->request = std::move(requests[i]);
        slot->size = {slot->request.packedsize, slot->request.unpackedsize, slot->request.noTemporary};
        if (budget_.streamed(slot->size)) {
            slot->streamed = true;
            TSlot* self = slot.get();
            slot->result.stream = [self](char* buffer, unsigned long capacity) {
                return self->pipe.pull(buffer, capacity);
            };
        }
        if (budget_.toDisk(slot->size)) {
            // A second file of the same content gets a name of its own: two
            // transfers never write into one file.
            const bool first = IsHashText(slot->request.packedhash) &&
                               std::none_of(slots_.begin(), slots_.end(), [&slot](const auto& other) {
                                   return other->resumable && other->request.packedhash == slot->request.packedhash;
                               });
            slot->resumable = first;
            slot->temporary = first ? ResumableDownloadPath(temporaryFolder_, slot->request.packedhash)
                                    : NumberedDownloadPath(temporaryFolder_, i);
        }
        slots_.push_back(std::move(slot));
    }
    // The run waits for the first file from the start: it asks for it at
    // once, so it goes on the wire under the one-at-a-time rules.
    if (!slots_.empty() && !slots_.front()->request.onlyWhenAsked) {
        waiting_ = true;
        slots_.front()->due = true;
    }
    worker_ = std::thread([this] { work(); });
}

TDownloadAhead::~TDownloadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cancel_ = true;
    for (const auto& slot : slots_) {
        slot->pipe.abandon();
    }
    wakeWorker();
    if (worker_.joinable()) {
        worker_.join();
    }
    --LiveDownloadAheads();
    for (const auto& slot : slots_) {
        // A complete download whose hash is wrong helps no later run.
        const bool wrong = slot->state == TSlotState::READY && slot->result.hash != slot->request.packedhash;
        if (wrong) {
            slot->discard();
        } else {
            slot->keep();
        }
    }
}

bool TDownloadAhead::waitedFor(size_t index) const {
    return waiting_ && waited_ == index;
}

void TDownloadAhead::installed() {
    // Its place in the budget stays taken until the run asks for the next
    // file, as for a file that failed; only its bytes on disk go now. The
    // worker never touches a slot handed out, once a streamed one's transfer
    // has ended (which settle() awaits).
    if (handedOut_ > 0) {
        settle(handedOut_ - 1);
        slots_[handedOut_ - 1]->discard();
    }
}

void TDownloadAhead::settle(size_t index) {
    TSlot& slot = *slots_[index];
    if (!slot.streamed) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&slot] {
        return slot.state != TSlotState::RUNNING && slot.state != TSlotState::WAITING &&
               slot.state != TSlotState::PAUSED && slot.state != TSlotState::RETRY;
    });
}

bool TDownloadAhead::streamFailed(TFailure* failure) {
    if (handedOut_ == 0 || !slots_[handedOut_ - 1]->streamed) {
        return false;
    }
    TSlot& slot = *slots_[handedOut_ - 1];
    slot.pipe.abandon();
    settle(handedOut_ - 1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot.state != TSlotState::FAILED) {
        return false;
    }
    *failure = slot.failure;
    return true;
}

void TDownloadAhead::skip() {
    if (handedOut_ >= slots_.size()) {
        return;
    }
    if (handedOut_ > 0) {
        release(handedOut_ - 1);
    }
    TSlot& slot = *slots_[handedOut_++];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot.state == TSlotState::WAITING) {
            moveTo(slot, TSlotState::SKIPPED);
        }
        waiting_ = false;
    }
    wakeWorker();
}

void TDownloadAhead::release(size_t index) {
    TSlot& slot = *slots_[index];
    settle(index);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_ > index) {
            return;
        }
        if (slot.state != TSlotState::SKIPPED) {
            budget_.release(slot.size);
        }
        budget_.installing(TAheadFile());
        released_ = index + 1;
    }
    slot.discard();
    wakeWorker();
}

// The worker waits in libcurl's poll (or, without the multi interface, on the
// condition variable); either way it looks at the budget again at once.
void TDownloadAhead::wakeWorker() {
    changed_.notify_all();
    session_.loop().wakeup();
}

TNextResult TDownloadAhead::next(const std::function<void(unsigned long long)>& progress, const TPacked** file,
                                 TFailure* failure) {
    if (handedOut_ >= slots_.size()) {
        *failure = NotRequested("no file is left to download");
        return TNextResult::FAILED;
    }
    if (handedOut_ > 0) {
        release(handedOut_ - 1);
    }
    const size_t index = handedOut_++;
    TSlot& slot = *slots_[index];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waited_ = index;
        waiting_ = true;
        slot.due = true;
    }
    wakeWorker();
    unsigned long long reported = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (paused_ && paused_->load()) {
            // Stopped, not cancelled: a cancelled transfer would count as
            // failed and lose its bytes, while a stopped worker takes every
            // transfer off the wire and keeps what arrived.
            // Joined here, before the run goes on to end: the transfers are
            // off the wire and their bytes on disk when the run returns.
            waiting_ = false;
            stop_ = true;
            lock.unlock();
            wakeWorker();
            worker_.join();
            return TNextResult::PAUSED;
        }
        switch (slot.state) {
            case TSlotState::RUNNING:
                // Once its transfer has begun (its first byte arrived), its
                // bytes are read as they arrive; its failure, if any, is
                // learnt from streamFailed().
                if (!slot.streamed || slot.received.load() == 0) {
                    break;
                }
                budget_.installing(slot.size);
                *file = &slot.result;
                return TNextResult::READY;
            case TSlotState::WAITING:
            case TSlotState::PAUSED:
            case TSlotState::RETRY:
                break;
            case TSlotState::READY:
                waiting_ = false;
                budget_.installing(slot.size);
                *file = &slot.result;
                return TNextResult::READY;
            case TSlotState::NOT_STORED:
                waiting_ = false;
                *failure = NotStored(slot.failure.text);
                return TNextResult::NOT_STORED;
            case TSlotState::SKIPPED:
                waiting_ = false;
                *failure = NotRequested("the file was skipped");
                return TNextResult::FAILED;
            case TSlotState::FAILED:
                waiting_ = false;
                *failure = slot.failure;
                return TNextResult::FAILED;
        }
        const unsigned long long received = slot.received.load();
        if (received > reported && progress) {
            reported = received;
            lock.unlock();
            progress(received);
            lock.lock();
            continue;
        }
        changed_.wait_for(lock, PROGRESS_PERIOD);
    }
}

void TDownloadAhead::moveTo(TSlot& slot, TSlotState state) {
    MoveSlot(&slot.state, state, slot.size, &budget_);
}

void TDownloadAhead::chooseStarts(std::vector<TSlot*>* starting, std::vector<TSlot*>* stopping) {
    const bool multiplexed = session_.loop().multiplexed();
    const auto start = [this, starting](TSlot& slot, bool due) {
        moveTo(slot, TSlotState::RUNNING);
        slot.startedDue = due;
        slot.alone = alone_ && due;
        slot.shared = false;
        starting->push_back(&slot);
    };

    // The line (and, after a full disk, the disk) to `slot` alone: the
    // others are taken off the wire (and their temporaries dropped).
    const auto clearTheWay = [this, stopping](TSlot& slot) {
        alone_ = true;
        for (size_t i = released_; i < slots_.size(); ++i) {
            TSlot& other = *slots_[i];
            if (&other == &slot) {
                continue;
            }
            if (other.state == TSlotState::RUNNING) {
                moveTo(other, TSlotState::PAUSED);
                stopping->push_back(&other);
            } else if (other.state == TSlotState::READY && slot.dropLater && !other.temporary.empty()) {
                other.discard();
                moveTo(other, TSlotState::PAUSED);
            }
        }
    };
    if (waiting_) {
        TSlot& slot = *slots_[waited_];
        switch (slot.state) {
            case TSlotState::RETRY:
                // The one-at-a-time road for this file, once its pause is over.
                clearTheWay(slot);
                if (std::chrono::steady_clock::now() >= slot.notBefore) {
                    start(slot, true);
                }
                break;
            case TSlotState::WAITING:
            case TSlotState::PAUSED:
                // A streamed file has one attempt, the one-at-a-time road's:
                // whatever ends it is its outcome.
                if (slot.streamed) {
                    clearTheWay(slot);
                }
                start(slot, true);
                break;
            case TSlotState::RUNNING:
            case TSlotState::READY:
            case TSlotState::FAILED:
            case TSlotState::NOT_STORED:
            case TSlotState::SKIPPED:
                break;
        }
    }
    if (alone_) {
        return;
    }
    // Ahead of their turn, in list order: the first file that may not start
    // holds back those after it.
    for (size_t i = released_; i < slots_.size(); ++i) {
        TSlot& slot = *slots_[i];
        switch (slot.state) {
            case TSlotState::WAITING:
            case TSlotState::PAUSED:
                // A file the run may install another way is not asked for
                // ahead, and holds back nothing.
                if (slot.request.onlyWhenAsked && !waitedFor(i)) {
                    break;
                }
                if (!budget_.mayStart(slot.size, false, multiplexed, slot.state == TSlotState::PAUSED)) {
                    return;
                }
                start(slot, waitedFor(i));
                break;
            case TSlotState::RETRY:
            case TSlotState::RUNNING:
            case TSlotState::READY:
            case TSlotState::FAILED:
            case TSlotState::NOT_STORED:
            case TSlotState::SKIPPED:
                break;
        }
    }
}

// A slot's attempt ended: its outcome, or another attempt when one at a time
// might have done better. The caller waiting for it is told.
void TDownloadAhead::finish(TSlot& slot, TEnd end, int result) {
    TSlotState outcome = end == TEnd::NOT_STORED ? TSlotState::NOT_STORED : TSlotState::FAILED;
    bool tooSlow = false;
    bool interrupted = false;  // the same request may do better after a pause
    bool wrongRoad = false;    // the resumed bytes or the range failed: from zero
    unsigned long long rate = 0;  // bytes a second, once measured
    if (end == TEnd::RAN) {
        TFailure failure;
        const bool received = slot.transfer->finish(static_cast<CURLcode>(result), &failure);
        // A complete resumable download is recorded whole, so that a run
        // that fails later does not fetch it again.
        const bool kept = !slot.resumable || (received ? slot.record() : (slot.record(), true));
        const bool closed = slot.file.close() && kept;
        tooSlow = slot.transfer->tooSlow();
        interrupted = slot.resumable && slot.transfer->interrupted();
        if (received && slot.transfer->httpVersion() >= CURL_HTTP_VERSION_2_0) {
            session_.loop().setMultiplexed(true);
        }
        if (slot.transfer->notStored() || (received && !closed)) {
            outcome = TSlotState::NOT_STORED;
        } else if (received) {
            outcome = TSlotState::READY;
            rate = slot.transfer->measuredRate();
            unsigned char digest[32];
            slot.hash.finish(digest);
            slot.result.hash = HexText(digest, sizeof digest);
            slot.result.size = slot.temporary.empty() ? slot.transfer->received() : slot.onDisk;
            // Bytes continued from an earlier attempt that do not make the
            // signed file: those are discarded and the file comes whole.
            wrongRoad = slot.transfer->startedAt() > 0 && slot.result.hash != slot.request.packedhash;
        } else {
            slot.failure = std::move(failure);
            wrongRoad = slot.transfer->rangeRefused();
        }
    } else {
        (void)slot.file.close();
    }
    if (slot.streamed) {
        // After the size and hash: the reader judges them once told.
        slot.pipe.end(outcome == TSlotState::READY);
    }
    slot.transfer.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const unsigned onWire = budget_.onWire();
        if (slot.alone) {
            alone_ = false;
        }
        const bool final = outcome == TSlotState::READY || slot.alone || (slot.startedDue && !slot.shared);
        const bool resume = final && outcome == TSlotState::FAILED && interrupted &&
                            slot.resumes < std::size(RESUME_PAUSES) && !(tooSlow && slot.stallResumed);
        if (wrongRoad) {
            // Not a failure of the file: the road of one whole download is
            // still ahead of it.
            slot.discard();
            slot.wholeOnly = true;
            slot.failure = TFailure();
            moveTo(slot, TSlotState::RETRY);
            outcome = TSlotState::RETRY;
        } else if (resume) {
            // Broken off: continued from what arrived, after a pause, so that
            // a blip of the line or a server restart does not fail the run; a
            // stall only once, so that a dead server still ends it soon.
            slot.notBefore = std::chrono::steady_clock::now() + RESUME_PAUSES[slot.resumes];
            ++slot.resumes;
            slot.stallResumed = slot.stallResumed || tooSlow;
            slot.failure = TFailure();
            moveTo(slot, TSlotState::RETRY);
            outcome = TSlotState::RETRY;
        } else if (final) {
            moveTo(slot, outcome);
            if (rate >= RateRuleBytesPerSecond() * WIDEN_ABOVE_RATE_FACTOR * (budget_.width() + 1ull)) {
                budget_.widen();
            }
        } else {
            if (tooSlow) {
                budget_.narrow(onWire);
            }
            slot.dropLater = outcome == TSlotState::NOT_STORED;
            moveTo(slot, TSlotState::RETRY);
        }
        if (outcome != TSlotState::READY) {
            if (!final) {
                slot.failure = TFailure();
            }
            // What arrived of an interrupted download stays for the next
            // attempt; anything else is removed.
            if (interrupted) {
                slot.forget();
            } else {
                slot.discard();
            }
        }
    }
    changed_.notify_all();
}

// A transfer falling behind the rate rule while others share the line: the
// last of them in list order leaves the wire (it starts again later) and
// fewer are let on it, before anyone breaks the rule.
void TDownloadAhead::narrowIfLagging(std::vector<TSlot*>* running) {
    const auto now = std::chrono::steady_clock::now();
    if (running->size() < 2 || now - lastNarrowed_ < NARROW_PAUSE) {
        return;
    }
    const bool lagging = std::any_of(running->begin(), running->end(),
                                     [](const TSlot* slot) { return slot->transfer && slot->transfer->lagging(); });
    if (!lagging) {
        return;
    }
    TSlot* last = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (TSlot* slot : *running) {
            if (!waitedFor(slot->index) && (!last || slot->index > last->index)) {
                last = slot;
            }
        }
        if (!last) {
            return;
        }
        budget_.narrow(budget_.onWire());
        moveTo(*last, TSlotState::PAUSED);
    }
    lastNarrowed_ = now;
    running->erase(std::find(running->begin(), running->end(), last));
    takeOff(*last);
}

}  // namespace update
