#include "update/download_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

#include "crypto/hash_text.h"
#include "crypto/sha256.h"
#include "platform/disk.h"
#include "update/file_failure.h"
#include "update/layout.h"
#include "update/limits.h"
#include "update/testing.h"
#include "update/transfer.h"

namespace update {
namespace {

TAheadLimits& Limits() {
    static TAheadLimits limits;
    return limits;
}

TAheadBudget::TFreeSpace& FreeSpaceOverride() {
    static TAheadBudget::TFreeSpace freeSpace;
    return freeSpace;
}

TAheadBudget::TFreeSpace FreeSpaceOf(const std::wstring& folder) {
    if (FreeSpaceOverride()) {
        return FreeSpaceOverride();
    }
    return [folder](unsigned long long* bytes) {
        uint64_t available = 0;
        if (!disk::AvailableSpace(folder, &available)) {
            return false;
        }
        *bytes = available;
        return true;
    };
}

// How long the worker sleeps in libcurl when nothing wakes it, and how often
// a waiting caller looks at the bytes received.
constexpr int POLL_MS = 100;
constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(50);
// After one transfer was taken off the wire, the others get this long to
// show whether the line now carries them before the next is taken off.
constexpr auto NARROW_PAUSE = std::chrono::seconds(2);

const std::wstring TEMPORARY_PREFIX = disk::Wide(DOWNLOAD_PREFIX);
const std::wstring TEMPORARY_SUFFIX = disk::Wide(DOWNLOAD_SUFFIX);
// Beside a resumable download: how many of its bytes are on stable storage,
// and the entity tag they came with ("<length>\n<tag>\n").
const std::wstring RECORD_NAME_SUFFIX = disk::Wide(RECORD_SUFFIX);
// A resumable download is flushed and recorded every this many bytes, which
// bounds what a crash or a kill costs the next run.
constexpr unsigned long long RECORD_EVERY = 4ull * 1024 * 1024;
// Pauses before a broken-off download is resumed within the run, one per try.
constexpr std::chrono::seconds RESUME_PAUSES[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(4)};

std::wstring RecordPath(const std::wstring& temporary) {
    return temporary.substr(0, temporary.size() - TEMPORARY_SUFFIX.size()) + RECORD_NAME_SUFFIX;
}

std::wstring ResumablePath(const std::wstring& folder, const std::string& packedhash) {
    return folder + L"\\" + TEMPORARY_PREFIX + disk::Wide(packedhash) + TEMPORARY_SUFFIX;
}

struct TRecord {
    unsigned long long length = 0;
    std::string tag;
};

// False when there is no readable record: the download starts from zero.
bool ReadRecord(const std::wstring& path, TRecord* record) {
    // Anything but a file of its own at the record's name (a FIFO, a folder,
    // a hard link) is removed: the download then starts from zero.
    FILE* file = disk::OpenOwnFile(path, "rb");
    if (!file) {
        return false;
    }
    char text[512];
    const size_t read = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[read] = '\0';
    const std::string content(text, read);
    const size_t end = content.find('\n');
    if (end == 0 || end == std::string::npos || end > 19 ||
        content.find_first_not_of("0123456789") != end) {
        return false;
    }
    const size_t tagEnd = content.find('\n', end + 1);
    if (tagEnd == std::string::npos) {
        return false;
    }
    record->length = std::stoull(content.substr(0, end));
    // A tag of any other form (anyone may have written the record) is none:
    // the bytes are still continued, without If-Range, and it is never
    // written back.
    const std::string tag = content.substr(end + 1, tagEnd - end - 1);
    record->tag = IsStrongEntityTag(tag) ? tag : std::string();
    return true;
}

// The bytes of a resumable download that the next attempt may continue:
// those its record names as flushed, and no more than the file holds (a
// tail written after the last record may be torn).
unsigned long long FlushedLength(const std::wstring& temporary, unsigned long long packedsize, TRecord* record) {
    if (!ReadRecord(RecordPath(temporary), record) || record->length > packedsize) {
        return 0;
    }
    const int64_t size = disk::Size(temporary);
    return size > 0 ? std::min(record->length, static_cast<unsigned long long>(size)) : 0;
}

// The temporary file a slot receives into, closed in one place whatever
// ends the transfer.
class TSlotFile {
public:
    TSlotFile() = default;
    ~TSlotFile() { (void)close(); }
    TSlotFile(const TSlotFile&) = delete;
    TSlotFile& operator=(const TSlotFile&) = delete;

    // Starts the file anew, removing whatever stood at its name; false when
    // it cannot be created, `*blocked` then true when something that cannot
    // be removed is in its way.
    [[nodiscard]] bool open(const std::wstring& path, bool* blocked) {
        (void)close();
        file_ = disk::CreateFile(path, blocked);
        return file_ != nullptr;
    }
    // Keeps the file's first `length` bytes and appends after them; false
    // when it cannot be opened or cut.
    [[nodiscard]] bool openAt(const std::wstring& path, unsigned long long length) {
        (void)close();
        file_ = disk::OpenNoFollow(path, "r+b");
        if (file_ && !disk::CutOpenFile(file_, length)) {
            (void)close();
        }
        return file_ != nullptr;
    }
    bool isOpen() const { return file_ != nullptr; }
    [[nodiscard]] bool write(const char* data, size_t length) {
        return std::fwrite(data, 1, length, file_) == length;
    }
    [[nodiscard]] bool toStorage() { return file_ && disk::FlushOpenFile(file_); }
    // False when buffered bytes could not be written.
    [[nodiscard]] bool close() {
        if (!file_) {
            return true;
        }
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return closed;
    }

private:
    FILE* file_ = nullptr;
};

// Hashes the first `length` bytes of a file; false when they cannot be read.
bool HashPrefix(const std::wstring& path, unsigned long long length, TSha256* hash) {
    FILE* file = disk::OpenNoFollow(path, "rb");
    if (!file) {
        return false;
    }
    std::vector<char> buffer(1 << 20);
    unsigned long long left = length;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<unsigned long long>(left, buffer.size()));
        if (std::fread(buffer.data(), 1, want, file) != want) {
            break;
        }
        hash->update(buffer.data(), want);
        left -= want;
    }
    std::fclose(file);
    return left == 0;
}

// A streamed file's packed bytes on their way from its transfer (the
// worker) to the run's unpacking, which reads them as they arrive. Bounded,
// so that memory does not grow with the file: a full pipe holds the transfer
// back until the run has read on.
constexpr size_t PIPE_BYTES = 4 * 1024 * 1024;

class TStreamPipe {
public:
    // A new attempt: empty and open.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.clear();
        read_ = 0;
        ended_ = false;
        complete_ = false;
        abandoned_ = false;
    }
    // Worker: false once the reader gave the stream up.
    [[nodiscard]] bool push(const char* data, size_t length) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (length > 0) {
            changed_.wait(lock, [this] { return abandoned_ || bytes_.size() - read_ < PIPE_BYTES; });
            if (abandoned_) {
                return false;
            }
            if (read_ > 0) {
                bytes_.erase(0, read_);
                read_ = 0;
            }
            const size_t piece = std::min(length, PIPE_BYTES - bytes_.size());
            bytes_.append(data, piece);
            data += piece;
            length -= piece;
            changed_.notify_all();
        }
        return true;
    }
    // Worker, once the transfer ended: whether every byte came.
    void end(bool complete) {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        complete_ = complete;
        changed_.notify_all();
    }
    // Run thread: TPackedStream's contract.
    long long pull(char* buffer, unsigned long capacity) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return ended_ || abandoned_ || read_ < bytes_.size(); });
        if (read_ < bytes_.size()) {
            const size_t count = std::min<size_t>(capacity, bytes_.size() - read_);
            std::memcpy(buffer, bytes_.data() + read_, count);
            read_ += count;
            changed_.notify_all();
            return static_cast<long long>(count);
        }
        return ended_ && complete_ && !abandoned_ ? 0 : -1;
    }
    // Any thread: the reader reads no more; a waiting push returns.
    void abandon() {
        std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    size_t read_ = 0;
    bool ended_ = false;
    bool complete_ = false;
    bool abandoned_ = false;
};

}  // namespace

struct TDownloadAhead::TSideRequest {
    std::string url;
    unsigned long long limit = 0;
    std::string body;
    std::string error;
    bool started = false;  // guarded by the download-ahead's mutex
    bool done = false;     // ...
    bool received = false;
    std::unique_ptr<TTransfer> transfer;
};

struct TDownloadAhead::TSlot {
    enum class TState {
        WAITING,     // never requested; holds no place in the budget
        RUNNING,     // on the wire
        PAUSED,      // taken off the wire; holds its place, may start again ahead
        RETRY,       // failed where one at a time might not have; holds its
                     // place and starts again, alone, when the run waits for it
        READY,       // outcomes, for the caller
        FAILED,
        NOT_STORED,
        SKIPPED,     // installed another way; never requested
    };

    size_t index = 0;  // in list order
    TDownloadRequest request;
    TAheadFile size;
    TState state = TState::WAITING;  // guarded by the download-ahead's mutex
    // Set once the run waits for the file; read by its transfer's rules.
    std::atomic<bool> due{false};
    std::atomic<unsigned long long> received{0};

    // The worker's own while the slot runs; the caller's once it ended.
    bool startedDue = false;  // the attempt began while the run waited for it
    bool alone = false;       // ... and nothing else was let on the wire
    bool shared = false;      // another transfer was on the wire with it
    bool dropLater = false;   // its retry needs the disk that later files hold
    std::unique_ptr<TTransfer> transfer;
    TSha256 hash;
    TSlotFile file;
    std::wstring temporary;   // empty for a file received into memory
    // A temporary named after the signed hash survives the run, so that the
    // next attempt (in this run or a later one) continues it.
    bool resumable = false;
    // Neither memory nor a temporary file: a large file the disk has no room
    // to hold twice goes, in its turn and alone on the wire, through `pipe`
    // straight into the run's unpacking.
    bool streamed = false;
    TStreamPipe pipe;
    bool wholeOnly = false;  // the resumed bytes proved wrong: from zero, without a range
    unsigned long long onDisk = 0;        // bytes in the temporary file
    unsigned long long recorded = 0;      // ... of which the record names as flushed
    unsigned resumes = 0;                 // broken-off attempts resumed in this run
    bool stallResumed = false;            // ... one of them after a stall
    std::chrono::steady_clock::time_point notBefore;  // a resumed attempt waits till then
    TPacked result;
    std::string error;

    // Forgets what an attempt received in memory; the temporary file stays.
    void forget() {
        transfer.reset();
        (void)file.close();
        // A streamed file's result is the run's to read while its transfer
        // goes on, and it holds neither bytes nor a path to forget.
        if (!streamed) {
            std::string().swap(result.data);
            result.path.clear();
        }
        hash = TSha256();
        received = 0;
    }
    // Forgets everything an attempt received, on disk too.
    void discard() {
        forget();
        if (!temporary.empty()) {
            (void)disk::ClearName(temporary);
            (void)disk::ClearName(RecordPath(temporary));
        }
        onDisk = 0;
        recorded = 0;
    }
    // Puts what arrived on stable storage and records it, for a resumable
    // temporary; returns false when it could not be flushed (the record keeps
    // naming what was flushed before).
    bool record() {
        if (!resumable || onDisk == recorded || !file.toStorage()) {
            return !resumable || onDisk == recorded;
        }
        const std::string text = std::to_string(onDisk) + "\n" + (transfer ? transfer->strongTag() : tag) + "\n";
        if (disk::ReplaceFile(RecordPath(temporary), text, 0644) != disk::TReplaceResult::REPLACED) {
            return false;
        }
        recorded = onDisk;
        return true;
    }
    // Ends an attempt that may be continued: a resumable temporary is kept
    // (flushed and recorded), any other one removed.
    void keep() {
        if (!resumable) {
            discard();
            return;
        }
        (void)record();
        forget();
    }
    std::string tag;  // the entity tag of the bytes on disk
};

TDownloadAhead::TDownloadAhead(THttpSession& session, std::vector<TDownloadRequest> requests,
                               std::wstring temporaryFolder)
    : session_(session),
      temporaryFolder_(std::move(temporaryFolder)),
      budget_(Limits(), FreeSpaceOf(temporaryFolder_)) {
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
            slot->temporary = first ? ResumablePath(temporaryFolder_, slot->request.packedhash)
                                    : temporaryFolder_ + L"\\" + TEMPORARY_PREFIX + std::to_wstring(i) +
                                          TEMPORARY_SUFFIX;
        }
        slots_.push_back(std::move(slot));
    }
    unsettled_ = slots_.size();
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
    worker_.join();
    for (const auto& slot : slots_) {
        // A complete download whose hash is wrong helps no later run.
        const bool wrong = slot->state == TSlot::TState::READY && slot->result.hash != slot->request.packedhash;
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
        return slot.state != TSlot::TState::RUNNING && slot.state != TSlot::TState::WAITING &&
               slot.state != TSlot::TState::PAUSED && slot.state != TSlot::TState::RETRY;
    });
}

bool TDownloadAhead::streamFailed(std::string* error) {
    if (handedOut_ == 0 || !slots_[handedOut_ - 1]->streamed) {
        return false;
    }
    TSlot& slot = *slots_[handedOut_ - 1];
    slot.pipe.abandon();
    settle(handedOut_ - 1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot.state != TSlot::TState::FAILED) {
        return false;
    }
    *error = slot.error;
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
        if (slot.state == TSlot::TState::WAITING) {
            slot.state = TSlot::TState::SKIPPED;
            --unsettled_;
        }
        waiting_ = false;
    }
    wakeWorker();
}

bool TDownloadAhead::fetch(const std::string& url, unsigned long long limit, std::string* body, std::string* error) {
    std::vector<TRequest> requests(1);
    requests[0].url = url;
    fetchAll(&requests, limit);
    if (!requests[0].ok) {
        *error = requests[0].error;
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
        request.error = request.ok ? std::string() : sides[i].error;
    }
}

void TDownloadAhead::takeWaitingSides(std::vector<TSideRequest*>* taken) {
    if (!sides_) return;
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
    std::string error;
    CURLM* multi = TSessionAccess::multi(session_);
    if (!side.transfer->prepare(&error)) {
        side.error = error;
        finishSide(side, -1);
        return;
    }
    if (!multi) {
        finishSide(side, LoadCurl()->perform(side.transfer->handle()));
        return;
    }
    if (LoadCurl()->multiAdd(multi, side.transfer->handle()) != CURLM_OK) {
        side.error = "no connection to " + side.url + " (libcurl refused the download)";
        finishSide(side, -1);
    }
}

void TDownloadAhead::finishSide(TSideRequest& side, int result) {
    if (result >= 0) {
        side.received = side.transfer->finish(static_cast<CURLcode>(result), &side.error);
        if (CURLM* multi = TSessionAccess::multi(session_)) {
            LoadCurl()->multiRemove(multi, side.transfer->handle());
        }
    }
    side.transfer.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        side.done = true;
    }
    changed_.notify_all();
}

void TDownloadAhead::release(size_t index) {
    TSlot& slot = *slots_[index];
    settle(index);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_ > index) {
            return;
        }
        if (slot.state != TSlot::TState::SKIPPED) budget_.release(slot.size);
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
    TCurlFunctions* curl = LoadCurl();
    if (CURLM* multi = TSessionAccess::multi(session_); multi && curl && curl->multiWakeup) {
        curl->multiWakeup(multi);
    }
}

TNextResult TDownloadAhead::next(const std::function<void(unsigned long long)>& progress,
                                 const TPacked** file, std::string* error) {
    if (handedOut_ >= slots_.size()) {
        *error = "no file is left to download";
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
        switch (slot.state) {
            case TSlot::TState::RUNNING:
                // Once its transfer has begun (its first byte arrived), its
                // bytes are read as they arrive; its failure, if any, is
                // learnt from streamFailed().
                if (!slot.streamed || slot.received.load() == 0) {
                    break;
                }
                budget_.installing(slot.size);
                *file = &slot.result;
                return TNextResult::READY;
            case TSlot::TState::WAITING:
            case TSlot::TState::PAUSED:
            case TSlot::TState::RETRY:
                break;
            case TSlot::TState::READY:
                waiting_ = false;
                budget_.installing(slot.size);
                *file = &slot.result;
                return TNextResult::READY;
            case TSlot::TState::NOT_STORED:
                waiting_ = false;
                *error = slot.error;
                return TNextResult::NOT_STORED;
            case TSlot::TState::SKIPPED:
                waiting_ = false;
                *error = "the file was skipped";
                return TNextResult::FAILED;
            case TSlot::TState::FAILED:
                waiting_ = false;
                *error = slot.error;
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

void TDownloadAhead::chooseStarts(std::vector<TSlot*>* starting, std::vector<TSlot*>* stopping) {
    const bool multiplexed = TSessionAccess::multiplexed(session_);
    const auto start = [this, starting](TSlot& slot, bool due) {
        if (slot.state == TSlot::TState::WAITING) {
            budget_.start(slot.size);
        } else {
            budget_.restart(slot.size);
        }
        slot.state = TSlot::TState::RUNNING;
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
            if (other.state == TSlot::TState::RUNNING) {
                budget_.landed(other.size);
                other.state = TSlot::TState::PAUSED;
                stopping->push_back(&other);
            } else if (other.state == TSlot::TState::READY && slot.dropLater && !other.temporary.empty()) {
                other.discard();
                other.state = TSlot::TState::PAUSED;
                ++unsettled_;
            }
        }
    };
    if (waiting_) {
        TSlot& slot = *slots_[waited_];
        switch (slot.state) {
            case TSlot::TState::RETRY:
                // The one-at-a-time road for this file, once its pause is over.
                clearTheWay(slot);
                if (std::chrono::steady_clock::now() >= slot.notBefore) {
                    start(slot, true);
                }
                break;
            case TSlot::TState::WAITING:
            case TSlot::TState::PAUSED:
                // A streamed file has one attempt, the one-at-a-time road's:
                // whatever ends it is its outcome.
                if (slot.streamed) {
                    clearTheWay(slot);
                }
                start(slot, true);
                break;
            case TSlot::TState::RUNNING:
            case TSlot::TState::READY:
            case TSlot::TState::FAILED:
            case TSlot::TState::NOT_STORED:
            case TSlot::TState::SKIPPED:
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
            case TSlot::TState::WAITING:
            case TSlot::TState::PAUSED:
                // A file the run may install another way is not asked for
                // ahead, and holds back nothing.
                if (slot.request.onlyWhenAsked && !waitedFor(i)) {
                    break;
                }
                if (!budget_.mayStart(slot.size, false, multiplexed, slot.state == TSlot::TState::PAUSED)) {
                    return;
                }
                start(slot, waitedFor(i));
                break;
            case TSlot::TState::RETRY:
            case TSlot::TState::RUNNING:
            case TSlot::TState::READY:
            case TSlot::TState::FAILED:
            case TSlot::TState::NOT_STORED:
            case TSlot::TState::SKIPPED:
                break;
        }
    }
}

bool TDownloadAhead::begin(TSlot& slot) {
    slot.forget();
    if (slot.streamed) {
        slot.pipe.reset();
    }
    unsigned long long from = 0;
    if (slot.resumable && !slot.wholeOnly) {
        TRecord record;
        from = FlushedLength(slot.temporary, slot.request.packedsize, &record);
        slot.tag = record.tag;
        if (from > 0 && (!HashPrefix(slot.temporary, from, &slot.hash) || !slot.file.openAt(slot.temporary, from))) {
            slot.forget();
            from = 0;
        }
    }
    if (!slot.temporary.empty() && from == 0) {
        const std::wstring record = RecordPath(slot.temporary);
        slot.tag.clear();
        bool blocked = false;
        if (!disk::ClearName(record) || !slot.file.open(slot.temporary, &blocked)) {
            // Something that cannot be removed at a name of the launcher's
            // would fail every run the same way: the player learns where.
            if (blocked || disk::KindOf(record) != disk::TKind::NOTHING) {
                slot.error = InTheWay(blocked ? slot.temporary : record);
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
                if (!self->file.write(data, length)) return false;
                self->onDisk += length;
                if (self->onDisk - self->recorded >= RECORD_EVERY && !self->record()) return false;
            } else {
                // The signed size is reserved in the budget (small, as
                // larger files go to disk unless the disk has no room for
                // them), so one allocation serves.
                if (self->result.data.empty()) self->result.data.reserve(self->request.packedsize);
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
            (void)disk::ClearName(RecordPath(self->temporary));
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
    std::string error;
    if (!slot.transfer->prepare(&error)) {
        slot.error = error;
        finish(slot, TEnd::NOT_STARTED);
        return false;
    }
    CURLM* multi = TSessionAccess::multi(session_);
    if (multi && LoadCurl()->multiAdd(multi, slot.transfer->handle()) != CURLM_OK) {
        slot.error = "no connection to " + slot.request.url + " (libcurl refused the download)";
        finish(slot, TEnd::NOT_STARTED);
        return false;
    }
    return true;
}

// A slot's attempt ended: its outcome, or another attempt when one at a time
// might have done better. The caller waiting for it is told.
void TDownloadAhead::finish(TSlot& slot, TEnd end) {
    TSlot::TState outcome = end == TEnd::NOT_STORED ? TSlot::TState::NOT_STORED : TSlot::TState::FAILED;
    bool tooSlow = false;
    bool interrupted = false;  // the same request may do better after a pause
    bool wrongRoad = false;    // the resumed bytes or the range failed: from zero
    unsigned long long rate = 0;  // bytes a second, once measured
    if (end == TEnd::RAN) {
        const auto result = static_cast<CURLcode>(curlResult_);
        std::string error;
        const bool received = slot.transfer->finish(result, &error);
        // A complete resumable download is recorded whole, so that a run
        // that fails later does not fetch it again.
        const bool kept = !slot.resumable || (received ? slot.record() : (slot.record(), true));
        const bool closed = slot.file.close() && kept;
        tooSlow = slot.transfer->tooSlow();
        interrupted = slot.resumable && slot.transfer->interrupted();
        if (received && slot.transfer->httpVersion() >= CURL_HTTP_VERSION_2_0) {
            TSessionAccess::setMultiplexed(session_, true);
        }
        if (slot.transfer->notStored() || (received && !closed)) {
            outcome = TSlot::TState::NOT_STORED;
        } else if (received) {
            outcome = TSlot::TState::READY;
            rate = slot.transfer->measuredRate();
            unsigned char digest[32];
            slot.hash.finish(digest);
            slot.result.hash = HexText(digest, sizeof digest);
            slot.result.size = slot.temporary.empty() ? slot.transfer->received() : slot.onDisk;
            // Bytes continued from an earlier attempt that do not make the
            // signed file: those are discarded and the file comes whole.
            wrongRoad = slot.transfer->startedAt() > 0 && slot.result.hash != slot.request.packedhash;
        } else {
            slot.error = error;
            wrongRoad = slot.transfer->rangeRefused();
        }
    } else {
        (void)slot.file.close();
    }
    if (slot.streamed) {
        // After the size and hash: the reader judges them once told.
        slot.pipe.end(outcome == TSlot::TState::READY);
    }
    slot.transfer.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const unsigned onWire = budget_.onWire();
        budget_.landed(slot.size);
        if (slot.alone) {
            alone_ = false;
        }
        const bool final = outcome == TSlot::TState::READY || slot.alone || (slot.startedDue && !slot.shared);
        const bool resume = final && outcome == TSlot::TState::FAILED && interrupted &&
                            slot.resumes < std::size(RESUME_PAUSES) && !(tooSlow && slot.stallResumed);
        if (wrongRoad) {
            // Not a failure of the file: the road of one whole download is
            // still ahead of it.
            slot.discard();
            slot.wholeOnly = true;
            slot.error.clear();
            slot.state = TSlot::TState::RETRY;
            outcome = TSlot::TState::RETRY;
        } else if (resume) {
            // Broken off: continued from what arrived, after a pause, so that
            // a blip of the line or a server restart does not fail the run; a
            // stall only once, so that a dead server still ends it soon.
            slot.notBefore = std::chrono::steady_clock::now() + RESUME_PAUSES[slot.resumes];
            ++slot.resumes;
            slot.stallResumed = slot.stallResumed || tooSlow;
            slot.error.clear();
            slot.state = TSlot::TState::RETRY;
            outcome = TSlot::TState::RETRY;
        } else if (final) {
            slot.state = outcome;
            --unsettled_;
            if (rate >= RateRuleBytesPerSecond() * WIDEN_ABOVE_RATE_FACTOR * (budget_.width() + 1ull)) {
                budget_.widen();
            }
        } else {
            if (tooSlow) {
                budget_.narrow(onWire);
            }
            slot.dropLater = outcome == TSlot::TState::NOT_STORED;
            slot.state = TSlot::TState::RETRY;
        }
        if (outcome != TSlot::TState::READY) {
            if (!final) slot.error.clear();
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

void TDownloadAhead::takeOff(TSlot& slot) {
    if (CURLM* multi = TSessionAccess::multi(session_); multi && slot.transfer) {
        LoadCurl()->multiRemove(multi, slot.transfer->handle());
    }
    slot.keep();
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
        budget_.landed(last->size);
        last->state = TSlot::TState::PAUSED;
    }
    lastNarrowed_ = now;
    running->erase(std::find(running->begin(), running->end(), last));
    takeOff(*last);
}

void TDownloadAhead::work() {
    TCurlFunctions* curl = LoadCurl();
    if (curl && TSessionAccess::multi(session_)) {
        runMultiplexed();
    } else {
        runOneAfterAnother();
    }
}

// Over libcurl's multi interface: several transfers share the connection
// when it offers HTTP/2, else one at a time.
void TDownloadAhead::runMultiplexed() {
    TCurlFunctions* curl = LoadCurl();
    CURLM* multi = TSessionAccess::multi(session_);
    std::vector<TSlot*> running;
    std::vector<TSideRequest*> sides;  // the fetchAll() requests on the wire
    for (;;) {
        std::vector<TSlot*> starting;
        std::vector<TSlot*> stopping;
        std::vector<TSideRequest*> newSides;
        {
            // Every download may be settled while the run still fetches
            // beside them: the worker ends only with the download-ahead.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
            chooseStarts(&starting, &stopping);
            takeWaitingSides(&newSides);
        }
        for (TSideRequest* side : newSides) beginSide(*side);
        if (!newSides.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (TSideRequest* side : newSides)
                if (!side->done) sides.push_back(side);
        }
        for (TSlot* slot : stopping) {
            running.erase(std::find(running.begin(), running.end(), slot));
            takeOff(*slot);
        }
        for (TSlot* slot : starting) {
            if (begin(*slot)) running.push_back(slot);
        }
        if (running.size() > 1) {
            for (TSlot* slot : running) slot->shared = true;
        }
        narrowIfLagging(&running);
        int active = 0;
        curl->multiPerform(multi, &active);
        int left = 0;
        while (CURLMsg* message = curl->multiInfoRead(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            const auto side = std::find_if(sides.begin(), sides.end(), [message](const TSideRequest* request) {
                return request->transfer && request->transfer->handle() == message->easy_handle;
            });
            if (side != sides.end()) {
                TSideRequest* done = *side;
                sides.erase(side);
                finishSide(*done, message->data.result);
                continue;
            }
            const auto it = std::find_if(running.begin(), running.end(), [message](const TSlot* slot) {
                return slot->transfer->handle() == message->easy_handle;
            });
            if (it == running.end()) continue;
            TSlot* slot = *it;
            running.erase(it);
            const CURLcode result = message->data.result;
            curl->multiRemove(multi, slot->transfer->handle());
            curlResult_ = result;
            finish(*slot, TEnd::RAN);
        }
        curl->multiPoll(multi, nullptr, 0, POLL_MS, nullptr);
    }
    // Stopped: whatever still runs is abandoned.
    for (TSlot* slot : running) takeOff(*slot);
}

// Without the multi interface: each download runs to its end on this thread
// before the next starts.
void TDownloadAhead::runOneAfterAnother() {
    TCurlFunctions* curl = LoadCurl();
    for (;;) {
        std::vector<TSlot*> starting;
        std::vector<TSideRequest*> sides;
        {
            // A resumed attempt may be waiting out its pause: look again now
            // and then, not only when woken.
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                takeWaitingSides(&sides);
                if (!sides.empty()) break;
                std::vector<TSlot*> stopping;  // nothing runs here, so nothing to stop
                chooseStarts(&starting, &stopping);
                if (!starting.empty()) break;
                changed_.wait_for(lock, std::chrono::milliseconds(POLL_MS));
            }
            if (stop_) break;
        }
        for (TSideRequest* side : sides) beginSide(*side);
        for (TSlot* slot : starting) {
            if (begin(*slot)) {
                curlResult_ = curl->perform(slot->transfer->handle());
                finish(*slot, TEnd::RAN);
            }
        }
    }
}

void RemoveDownloadLeftovers(const std::wstring& folder, const std::set<std::string>& wantedHashes) {
    const size_t prefix = TEMPORARY_PREFIX.size();
    for (const disk::TEntry& entry : disk::List(folder)) {
        if (!entry.name.starts_with(TEMPORARY_PREFIX)) {
            continue;
        }
        for (const std::wstring& suffix : {TEMPORARY_SUFFIX, RECORD_NAME_SUFFIX}) {
            if (entry.name.ends_with(suffix) && entry.name.size() > prefix + suffix.size()) {
                const std::string hash = disk::Utf8(entry.name.substr(prefix, entry.name.size() - prefix - suffix.size()));
                if (!wantedHashes.contains(hash)) {
                    // A folder planted at such a name goes too: the name is the launcher's.
                    (void)disk::ClearName(folder + L"\\" + entry.name);
                }
            }
        }
    }
}

unsigned long long ResumableBytes(const std::wstring& folder, const std::string& packedhash,
                                  unsigned long long packedsize) {
    if (!IsHashText(packedhash)) {
        return 0;
    }
    TRecord record;
    return FlushedLength(ResumablePath(folder, packedhash), packedsize, &record);
}

TAheadLimits DownloadAheadLimits() {
    return Limits();
}

void SetDownloadAheadBudget(unsigned files, unsigned long long memory, unsigned long long toDiskAbove) {
    TAheadLimits& limits = Limits();
    limits.files = files;
    limits.memory = memory;
    limits.toDiskAbove = toDiskAbove;
}

void SetDownloadAheadFreeSpace(TAheadBudget::TFreeSpace freeSpace) {
    FreeSpaceOverride() = std::move(freeSpace);
}

}  // namespace update
