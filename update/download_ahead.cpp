#include "update/download_ahead.h"

#include <chrono>
#include <cstdio>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "update/limits.h"
#include "update/transfer.h"

namespace update {
namespace {

struct TBudget {
    unsigned files = DOWNLOAD_AHEAD_FILES;
    unsigned long long memory = DOWNLOAD_AHEAD_MEMORY;
    unsigned long long toDiskAbove = DOWNLOAD_TO_DISK_ABOVE;
};

TBudget& Budget() {
    static TBudget budget;
    return budget;
}

// How long the worker sleeps in libcurl when nothing wakes it, and how often
// a waiting caller looks at the bytes received.
constexpr int POLL_MS = 100;
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(50);

const wchar_t TEMPORARY_PREFIX[] = L"download-";
const wchar_t TEMPORARY_SUFFIX[] = L".tmp";

}  // namespace

struct TDownloadAhead::TSlot {
    enum class TState { WAITING, RUNNING, READY, FAILED, NOT_STORED };

    TDownloadRequest request;
    bool toDisk = false;
    TState state = TState::WAITING;  // guarded by the download-ahead's mutex
    // The worker's own while the slot runs; the caller's once it ended.
    std::unique_ptr<TTransfer> transfer;
    TSha256 hash;
    FILE* file = nullptr;
    TPacked result;
    std::string error;
    std::atomic<unsigned long long> received{0};
};

TDownloadAhead::TDownloadAhead(THttpSession& session, std::vector<TDownloadRequest> requests,
                               std::wstring temporaryFolder)
    : session_(session), temporaryFolder_(std::move(temporaryFolder)) {
    const TBudget& budget = Budget();
    for (TDownloadRequest& request : requests) {
        auto slot = std::make_unique<TSlot>();
        slot->toDisk = request.packedsize > budget.toDiskAbove;
        slot->request = std::move(request);
        slots_.push_back(std::move(slot));
    }
    worker_ = std::thread([this] { work(); });
}

TDownloadAhead::~TDownloadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cancel_ = true;
    wakeWorker();
    worker_.join();
    for (const auto& slot : slots_) {
        if (!slot->result.path.empty()) {
            disk::RemoveFile(slot->result.path);
        }
    }
}

bool TDownloadAhead::allowedToStart(const TSlot& slot) const {
    const TBudget& budget = Budget();
    if (started_ - released_ >= budget.files) {
        return false;
    }
    // A connection without HTTP/2 carries one download at a time; the others
    // would wait for it and count that wait against their rate rule.
    const unsigned wire = TSessionAccess::multiplexed(session_) ? budget.files : 1;
    if (running_ >= wire) {
        return false;
    }
    if (slot.toDisk) {
        return temporaryFiles_ < DOWNLOAD_AHEAD_DISK_FILES;
    }
    return memoryReserved_ == 0 || memoryReserved_ + slot.request.packedsize <= budget.memory;
}

// Starts, in list order, every download the budget allows. Called by the
// worker with the mutex held; libcurl is not touched here.
void TDownloadAhead::startAllowed() {
    while (started_ < slots_.size() && allowedToStart(*slots_[started_])) {
        TSlot& slot = *slots_[started_];
        const size_t index = started_++;
        ++running_;
        slot.state = TSlot::TState::RUNNING;
        if (slot.toDisk) {
            ++temporaryFiles_;
            slot.result.path = temporaryFolder_ + L"\\" + TEMPORARY_PREFIX + std::to_wstring(index) +
                               TEMPORARY_SUFFIX;
        } else {
            memoryReserved_ += slot.request.packedsize;
        }
    }
}

void TDownloadAhead::release(size_t index) {
    TSlot& slot = *slots_[index];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot.toDisk) {
            --temporaryFiles_;
        } else {
            memoryReserved_ -= slot.request.packedsize;
        }
        released_ = index + 1;
    }
    std::string().swap(slot.result.data);
    if (!slot.result.path.empty()) {
        disk::RemoveFile(slot.result.path);
        slot.result.path.clear();
    }
    wakeWorker();
}

// The worker waits in libcurl's poll (or, without the multi interface, on the
// condition variable); either way it looks at the budget again at once.
void TDownloadAhead::wakeWorker() {
    changed_.notify_all();
    TCurlFunctions* curl = LoadCurl();
    if (CURLM* multi = TSessionAccess::multi(session_); multi && curl && curl->multiWakeup) {
        curl->multiWakeup(multi);
    }
}

TNextResult TDownloadAhead::next(const std::function<void(unsigned long long)>& progress,
                                 const TPacked** file, std::string* error) {
    if (handedOut_ > 0) {
        release(handedOut_ - 1);
    }
    TSlot& slot = *slots_[handedOut_++];
    unsigned long long reported = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (slot.state == TSlot::TState::WAITING || slot.state == TSlot::TState::RUNNING) {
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
    switch (slot.state) {
        case TSlot::TState::READY:
            *file = &slot.result;
            return TNextResult::READY;
        case TSlot::TState::NOT_STORED:
            return TNextResult::NOT_STORED;
        default:
            *error = slot.error;
            return TNextResult::FAILED;
    }
}

void TDownloadAhead::work() {
    TCurlFunctions* curl = LoadCurl();
    CURLM* multi = curl ? TSessionAccess::multi(session_) : nullptr;
    std::vector<TSlot*> running;

    // A slot's outcome; the caller waiting for it is told.
    const auto end = [this](TSlot& slot, TSlot::TState state, const std::string& error) {
        slot.transfer.reset();
        if (slot.file) {
            std::fclose(slot.file);
            slot.file = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            slot.error = error;
            slot.state = state;
            if (state != TSlot::TState::READY) std::string().swap(slot.result.data);
        }
        changed_.notify_all();
    };

    // The end of a slot's transfer.
    const auto finish = [this, &end](TSlot& slot, CURLcode result) {
        std::string error;
        const bool received = slot.transfer->finish(result, &error);
        if (received && slot.transfer->httpVersion() >= CURL_HTTP_VERSION_2_0) {
            TSessionAccess::setMultiplexed(session_, true);
        }
        const bool closed = !slot.file || std::fclose(slot.file) == 0;
        slot.file = nullptr;
        if (slot.transfer->notStored() || (received && !closed)) {
            end(slot, TSlot::TState::NOT_STORED, std::string());
            return;
        }
        if (!received) {
            end(slot, TSlot::TState::FAILED, error);
            return;
        }
        unsigned char digest[32];
        slot.hash.finish(digest);
        slot.result.hash = HexText(digest, sizeof digest);
        slot.result.size = slot.transfer->received();
        end(slot, TSlot::TState::READY, std::string());
    };

    // Sets a slot's transfer up; false when it ended at once.
    const auto begin = [this, curl, multi, &end](TSlot& slot) {
        if (slot.toDisk) {
            disk::RemoveFile(slot.result.path);
            slot.file = disk::OpenNoFollow(slot.result.path, "ab");
            if (!slot.file) {
                end(slot, TSlot::TState::NOT_STORED, std::string());
                return false;
            }
        }
        TSlot* self = &slot;
        slot.transfer = std::make_unique<TTransfer>(
            slot.request.url, slot.request.packedsize,
            [this, self](const char* data, size_t length) {
                if (self->file) {
                    if (std::fwrite(data, 1, length, self->file) != length) return false;
                } else {
                    // The signed size is reserved in the budget and is small
                    // (larger files go to disk), so one allocation serves.
                    if (self->result.data.empty()) self->result.data.reserve(self->request.packedsize);
                    self->result.data.append(data, length);
                }
                self->hash.update(data, length);
                self->received.fetch_add(length);
                changed_.notify_all();
                return true;
            },
            nullptr, &cancel_);
        std::string error;
        if (!slot.transfer->prepare(&error)) {
            end(slot, TSlot::TState::FAILED, error);
            return false;
        }
        if (multi && curl->multiAdd(multi, slot.transfer->handle()) != CURLM_OK) {
            end(slot, TSlot::TState::FAILED, "no connection to " + slot.request.url + " (libcurl refused the download)");
            return false;
        }
        return true;
    };

    for (;;) {
        std::vector<TSlot*> starting;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!multi) {
                // One download at a time on this thread, each run to its end.
                changed_.wait(lock, [this] {
                    return stop_ || started_ == slots_.size() || allowedToStart(*slots_[started_]);
                });
            }
            if (stop_) break;
            const size_t first = started_;
            startAllowed();
            for (size_t i = first; i < started_; ++i) starting.push_back(slots_[i].get());
            if (starting.empty() && running.empty() && started_ == slots_.size()) break;
        }
        for (TSlot* slot : starting) {
            if (begin(*slot)) running.push_back(slot);
        }
        if (!multi) {
            for (TSlot* slot : running) finish(*slot, curl->perform(slot->transfer->handle()));
            running.clear();
            continue;
        }
        int active = 0;
        curl->multiPerform(multi, &active);
        int left = 0;
        while (CURLMsg* message = curl->multiInfoRead(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            for (auto it = running.begin(); it != running.end(); ++it) {
                if ((*it)->transfer->handle() != message->easy_handle) continue;
                TSlot* slot = *it;
                running.erase(it);
                const CURLcode result = message->data.result;
                curl->multiRemove(multi, slot->transfer->handle());
                finish(*slot, result);
                break;
            }
        }
        curl->multiPoll(multi, nullptr, 0, POLL_MS, nullptr);
    }

    // Stopped: whatever still runs is abandoned.
    for (TSlot* slot : running) {
        if (multi) curl->multiRemove(multi, slot->transfer->handle());
        slot->transfer.reset();
        if (slot->file) {
            std::fclose(slot->file);
            slot->file = nullptr;
        }
    }
}

void RemoveDownloadLeftovers(const std::wstring& folder) {
    for (const disk::TEntry& entry : disk::List(folder)) {
        if (!entry.folder && entry.name.starts_with(TEMPORARY_PREFIX) && entry.name.ends_with(TEMPORARY_SUFFIX)) {
            disk::RemoveFile(folder + L"\\" + entry.name);
        }
    }
}

void SetDownloadAheadBudget(unsigned files, unsigned long long memory, unsigned long long toDiskAbove) {
    Budget() = TBudget{files, memory, toDiskAbove};
}

}  // namespace update
