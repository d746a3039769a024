// The packed files of an update run, downloaded ahead of their installation.
//
// A TDownloadAhead starts the run's downloads in list order on a thread of
// its own, over the run's session, while the caller installs the files one by
// one and takes them with next(), in list order. The budget of update/limits.h
// bounds what is requested and not yet installed; a file too large for memory
// is received into a temporary file in the given folder, and such temporary
// files are removed when their file is installed, when the download-ahead
// ends, and (for one left by a killed run) by RemoveDownloadLeftovers.
// Every download keeps HttpGet's rules and failure texts, and is hashed as it
// arrives. While the download-ahead lives, the session belongs to its thread;
// the caller makes no other request with it. All methods are called from one
// thread (the run's); progress is reported on that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "update/http.h"
#include "update/install_file.h"

namespace update {

struct TDownloadRequest {
    std::string url;
    unsigned long long packedsize = 0;  // the signed size, which also limits the body
};

enum class TNextResult {
    READY,       // `*file` holds the download
    FAILED,      // `*error` holds HttpGet's failure text for it
    NOT_STORED,  // the bytes arrived but the temporary file could not be written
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
    [[nodiscard]] TNextResult next(const std::function<void(unsigned long long)>& progress,
                                   const TPacked** file, std::string* error);

private:
    struct TSlot;

    void work();
    void startAllowed();
    void release(size_t index);
    void wakeWorker();
    bool allowedToStart(const TSlot& slot) const;

    THttpSession& session_;
    std::wstring temporaryFolder_;
    std::vector<std::unique_ptr<TSlot>> slots_;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    size_t started_ = 0;            // slots [0, started_) have been requested
    size_t released_ = 0;           // slots [0, released_) are done with
    unsigned running_ = 0;          // transfers on the wire
    unsigned long long memoryReserved_ = 0;
    unsigned temporaryFiles_ = 0;
    bool stop_ = false;

    size_t handedOut_ = 0;          // the run thread's position
    std::atomic<bool> cancel_{false};
    std::thread worker_;
};

// Removes temporary files of downloads that a killed run left in `folder`.
void RemoveDownloadLeftovers(const std::wstring& folder);

// Test seam: the budget of update/limits.h with other figures. Call before
// the download-ahead that should use them.
void SetDownloadAheadBudget(unsigned files, unsigned long long memory, unsigned long long toDiskAbove);

}  // namespace update
