// The packed files of an update run, downloaded ahead of their installation.
//
// A TDownloadAhead starts the run's downloads in list order on a thread of
// its own, over the run's session, while the caller installs the files one by
// one and takes them with next(), in list order. A TAheadBudget bounds what
// is requested and not yet installed; a file too large for memory is
// received into a temporary file in the given folder (or, when the request
// says the disk has no room for one, streamed to the run), and such temporary
// files are removed when their file is installed, when the download-ahead
// ends, and (for one left by a killed run) by RemoveDownloadLeftovers
// (update/partial_download.h, which names and keeps them).
//
// Downloading ahead never costs the run a file that one download at a time
// would get: a transfer ahead of its turn is measured only once bytes flow
// for it or the run waits for it; when the line is too slow for all on the
// wire, fewer go on it (down to one) and more again once it allows; and a
// failure is only reported for a download that ran alone from the moment the
// run waited for it, which is the one-at-a-time road with HttpGet's rules
// and texts. Any other failure is tried again that way. Every download is
// hashed as it arrives. While the download-ahead lives, the session belongs
// to its thread; the caller makes no other request with it. All methods are
// called from one thread (the run's); progress is reported on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "update/ahead_budget.h"
#include "update/http.h"
#include "update/install_file.h"
#include "update/slot_state.h"

namespace update {

struct TDownloadRequest {
    std::string url;
    std::string packedhash;               // the signed hash: names a resumable download
    unsigned long long packedsize = 0;    // the signed size, which also limits the body
    unsigned long long unpackedsize = 0;  // what its installation writes
    // Requested only when the run asks for it (the run may install the file
    // another way first and skip() it).
    bool onlyWhenAsked = false;
    // The disk has no room for a temporary file. Such a file above the
    // to-disk size is streamed: it goes on the wire only in its turn, alone,
    // and next() hands it out at once, its bytes read from TPacked's
    // `stream` as they arrive; it is not resumable.
    bool noTemporary = false;
};

enum class TNextResult {
    READY,       // `*file` holds the download
    FAILED,      // `*failure` holds HttpGet's failure for it (NOT_REQUESTED for a
                 // file skipped or a call beyond the list)
    NOT_STORED,  // the bytes arrived but the temporary file could not be written;
                 // `*failure` is NOT_STORED, with InTheWay's text when something that
                 // cannot be removed stands at the temporary's or its record's name,
                 // else with an empty text
    PAUSED,      // the pause flag (pauseWhen) was set: every transfer is taken off the wire
};

class TDownloadAhead {
public:
    // `temporaryFolder` must exist; it receives the temporary files of
    // update/partial_download.h. `freeSpace` tells the budget the free space
    // of the disk that receives them (empty: asked of that disk; a test may
    // stand in for it).
    TDownloadAhead(THttpSession& session, std::vector<TDownloadRequest> requests, std::wstring temporaryFolder,
                   TAheadBudget::TFreeSpace freeSpace = {});
    // Ends every transfer still running and removes every temporary file.
    ~TDownloadAhead();
    TDownloadAhead(const TDownloadAhead&) = delete;
    TDownloadAhead& operator=(const TDownloadAhead&) = delete;

    // Waits for the next file in list order; the one handed out before is then
    // installed (or abandoned) and frees its place in the budget. While
    // waiting, `progress` (may be empty) gets the file's bytes received so
    // far whenever they grew. `*file` stays valid until the next call.
    // Precondition: fewer calls so far than requests.
    [[nodiscard]] TNextResult next(const std::function<void(unsigned long long)>& progress, const TPacked** file,
                                   TFailure* failure);

    // From now on next() returns PAUSED as soon as `*paused` holds (set from
    // any thread), and every download then leaves the wire at the worker's
    // next turn: what arrived of a resumable file stays on disk, recorded,
    // for the next run. Null: never. `paused` must outlive this object.
    void pauseWhen(const std::atomic<bool>* paused) { paused_ = paused; }

    // The file handed out last is installed: its download is done with. (A
    // resumable download handed out and never said installed stays on disk
    // for the next run, when its hash is right.)
    void installed();

    // After a failed installation of the file handed out last: true, with
    // HttpGet's failure in `*failure`, when that file was streamed (its
    // TPacked has a `stream`) and its download failed, which is then the
    // failure to report; false otherwise. Gives the stream up first.
    [[nodiscard]] bool streamFailed(TFailure* failure);

    // The run installed the next file in list order another way: it is
    // handed out without a download (a file onlyWhenAsked, never requested),
    // as next() would hand it out. Precondition: as for next().
    void skip();

    // A small request beside the downloads, over the same session, into
    // memory: the body of a 200 of at most `limit` bytes, with HttpGet's
    // rules and failure texts. Run thread; false with the failure's text in
    // `*error` on failure (the chunk road only reports it).
    [[nodiscard]] bool fetch(const std::string& url, unsigned long long limit, std::string* body,
                             std::string* error);

    // Several such requests at once: all go on the wire together (over
    // HTTP/2 they share the connection with the downloads; over HTTP/1.1 they
    // follow one another on it) and the call returns when every one has its
    // outcome in its TRequest, as for fetch(). Each body is held in memory
    // until then, so the caller bounds the batch. Run thread.
    void fetchAll(std::vector<TRequest>* requests, unsigned long long limit);

private:
    struct TSlot;
    struct TSideRequest;

    // The run thread's side (update/download_ahead.cpp).
    void release(size_t index);
    // Waits until a streamed slot's transfer has its outcome (the caller may
    // then touch the slot); returns at once for any other slot.
    void settle(size_t index);
    void wakeWorker();

    // The policy (update/download_ahead.cpp).
    // With the mutex held: the one way a slot changes its state (MoveSlot,
    // which makes the budget call of the move).
    void moveTo(TSlot& slot, TSlotState state);
    // With the mutex held: the slots that may go on the wire now (the one the
    // run waits for first), and those to take off it so that it runs alone.
    void chooseStarts(std::vector<TSlot*>* starting, std::vector<TSlot*>* stopping);
    // With the mutex held: the run waits for the slot.
    bool waitedFor(size_t index) const;
    // How an attempt ended: its transfer ran (with libcurl's outcome
    // `result`, a CURLcode), or it could not start (`failure` of the slot holds
    // why), or its temporary file could not be created.
    enum class TEnd { RAN, NOT_STARTED, NOT_STORED };
    // Takes the mutex itself (its caller does not hold it): the outcome of
    // an attempt, or another attempt.
    void finish(TSlot& slot, TEnd end, int result = 0);
    // Takes the mutex itself: takes a transfer off a shared line that lags.
    void narrowIfLagging(std::vector<TSlot*>* running);

    // The worker's loops (update/ahead_worker.cpp).
    void work();
    void runMultiplexed();
    void runOneAfterAnother();
    // Starts the attempt of a slot that chooseStarts() put on the wire;
    // false when it could not start (finish() has then been told).
    [[nodiscard]] bool begin(TSlot& slot);
    void takeOff(TSlot& slot);

    // Side requests (update/ahead_side_requests.cpp).
    // With the mutex held: marks the requests of a waiting fetchAll() that
    // are not on the wire yet as started and appends them to `taken`.
    void takeWaitingSides(std::vector<TSideRequest*>* taken);
    // The worker's part of fetchAll(): starts a side request on the multi
    // handle, or runs it to its end without one.
    void beginSide(TSideRequest& side);
    void finishSide(TSideRequest& side, int result);

    THttpSession& session_;
    std::wstring temporaryFolder_;
    std::vector<std::unique_ptr<TSlot>> slots_;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    TAheadBudget budget_;
    size_t released_ = 0;   // slots [0, released_) are done with
    size_t waited_ = 0;     // the run waits for this slot, once next() asked for it
    bool waiting_ = false;  // ... and `waited_` names it
    bool alone_ = false;    // a retry runs: nothing else goes on the wire
    bool stop_ = false;
    std::vector<TSideRequest>* sides_ = nullptr;  // a fetchAll() waiting for the worker

    // The worker's own:
    std::chrono::steady_clock::time_point lastNarrowed_;
    size_t handedOut_ = 0;  // the run thread's position
    std::atomic<bool> cancel_{false};
    const std::atomic<bool>* paused_ = nullptr;  // the run thread's
    std::thread worker_;
};

}  // namespace update
