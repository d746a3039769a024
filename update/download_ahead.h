// The packed files of an update run, downloaded ahead of their installation.
//
// A TDownloadAhead starts the run's downloads in list order on a thread of
// its own, over the run's session, while the caller installs the files one by
// one and takes them with next(), in list order. A TAheadBudget bounds what
// is requested and not yet installed; a file too large for memory is
// received into a temporary file in the given folder (or, when the request
// says the disk has no room for one, streamed to the run), and such temporary
// files are removed when their file is installed, when the download-ahead
// ends, and (for one left by a killed run) by RemoveDownloadLeftovers.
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "update/ahead_budget.h"
#include "update/http.h"
#include "update/install_file.h"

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
    FAILED,      // `*error` holds HttpGet's failure text for it
    NOT_STORED,  // the bytes arrived but the temporary file could not be written; `*error`
                 // is InTheWay's text when something that cannot be removed stands at the
                 // temporary's or its record's name, else empty
};

class TDownloadAhead {
public:
    // `temporaryFolder` must exist; it receives files named "download-<n>.tmp".
    TDownloadAhead(THttpSession& session, std::vector<TDownloadRequest> requests, std::wstring temporaryFolder);
    // Ends every transfer still running and removes every temporary file.
    ~TDownloadAhead();
    TDownloadAhead(const TDownloadAhead&) = delete;
    TDownloadAhead& operator=(const TDownloadAhead&) = delete;

    // Waits for the next file in list order; the one handed out before is then
    // installed (or abandoned) and frees its place in the budget. While
    // waiting, `progress` (may be empty) gets the file's bytes received so
    // far whenever they grew. `*file` stays valid until the next call.
    // Precondition: fewer calls so far than requests.
    [[nodiscard]] TNextResult next(const std::function<void(unsigned long long)>& progress,
                                   const TPacked** file, std::string* error);

    // The file handed out last is installed: its download is done with. (A
    // resumable download handed out and never said installed stays on disk
    // for the next run, when its hash is right.)
    void installed();

    // After a failed installation of the file handed out last: true, with
    // HttpGet's failure text in `*error`, when that file was streamed (its
    // TPacked has a `stream`) and its download failed, which is then the
    // failure to report; false otherwise. Gives the stream up first.
    [[nodiscard]] bool streamFailed(std::string* error);

    // The run installed the next file in list order another way: it is
    // handed out without a download (a file onlyWhenAsked, never requested),
    // as next() would hand it out. Precondition: as for next().
    void skip();

    // A small request beside the downloads, over the same session, into
    // memory: the body of a 200 of at most `limit` bytes, with HttpGet's
    // rules and failure texts. Run thread; false with `*error` on failure.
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

    void work();
    void runMultiplexed();
    void runOneAfterAnother();
    // With the mutex held: the slots that may go on the wire now (the one the
    // run waits for first), and those to take off it so that it runs alone.
    void chooseStarts(std::vector<TSlot*>* starting, std::vector<TSlot*>* stopping);
    [[nodiscard]] bool begin(TSlot& slot);
    // How an attempt ended: its transfer ran (libcurl's outcome in
    // curlResult_), or it could not start (`error` of the slot holds why),
    // or its temporary file could not be created.
    enum class TEnd { RAN, NOT_STARTED, NOT_STORED };
    void finish(TSlot& slot, TEnd end);
    void takeOff(TSlot& slot);
    void narrowIfLagging(std::vector<TSlot*>* running);
    void release(size_t index);
    // Waits until a streamed slot's transfer has its outcome (the caller may
    // then touch the slot); returns at once for any other slot.
    void settle(size_t index);
    void wakeWorker();
    // With the mutex held: marks the requests of a waiting fetchAll() that
    // are not on the wire yet as started and appends them to `taken`.
    void takeWaitingSides(std::vector<TSideRequest*>* taken);
    // The worker's part of fetchAll(): starts a side request on the multi
    // handle, or runs it to its end without one.
    void beginSide(TSideRequest& side);
    void finishSide(TSideRequest& side, int result);
    bool waitedFor(size_t index) const;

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
    size_t unsettled_ = 0;  // slots without their outcome
    bool alone_ = false;    // a retry runs: nothing else goes on the wire
    bool stop_ = false;
    std::vector<TSideRequest>* sides_ = nullptr;  // a fetchAll() waiting for the worker

    // The worker's own:
    std::chrono::steady_clock::time_point lastNarrowed_;
    int curlResult_ = 0;  // the CURLcode of the attempt that just ran
    size_t handedOut_ = 0;  // the run thread's position
    std::atomic<bool> cancel_{false};
    std::thread worker_;
};

// The budget every download-ahead of the process uses (the limits of
// update/limits.h unless a test changed them), so that a run's disk plan
// counts what its download-ahead will do. Any thread.
TAheadLimits DownloadAheadLimits();

// Removes temporary files of downloads that a killed or failed run left in
// `folder`, except the resumable downloads of files whose signed packed hash
// is in `wantedHashes`.
void RemoveDownloadLeftovers(const std::wstring& folder, const std::set<std::string>& wantedHashes);

// The bytes of the file with this signed hash and size that an earlier run
// left in `folder` and the next download continues (0 for none).
unsigned long long ResumableBytes(const std::wstring& folder, const std::string& packedhash,
                                  unsigned long long packedsize);

}  // namespace update
