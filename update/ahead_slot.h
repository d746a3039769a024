// The download-ahead's own records of its downloads and side requests,
// shared by the files that implement TDownloadAhead (update/download_ahead.h)
// and by nothing else. Which thread may touch which member is said beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "crypto/sha256.h"
#include "update/download_ahead.h"
#include "update/partial_download.h"
#include "update/slot_state.h"
#include "update/stream_pipe.h"
#include "update/transfer.h"

namespace update {

// A request of fetchAll(), from the run thread to the worker and back.
struct TDownloadAhead::TSideRequest {
    std::string url;
    unsigned long long limit = 0;
    std::string body;
    TFailure failure;
    bool started = false;  // guarded by the download-ahead's mutex
    bool done = false;     // ...
    bool received = false;
    std::unique_ptr<TTransfer> transfer;
};

// One file of the run's list and its download.
struct TDownloadAhead::TSlot {
    size_t index = 0;  // in list order
    TDownloadRequest request;
    TAheadFile size;
    // Guarded by the download-ahead's mutex; changed by moveTo() alone.
    TSlotState state = TSlotState::WAITING;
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
    TPartialFile file;
    std::wstring temporary;  // empty for a file received into memory
    // A temporary named after the signed hash survives the run, so that the
    // next attempt (in this run or a later one) continues it.
    bool resumable = false;
    // Neither memory nor a temporary file: a large file the disk has no room
    // to hold twice goes, in its turn and alone on the wire, through `pipe`
    // straight into the run's unpacking.
    bool streamed = false;
    TStreamPipe pipe;
    bool wholeOnly = false;                           // the resumed bytes proved wrong: from zero, without a range
    unsigned long long onDisk = 0;                    // bytes in the temporary file
    unsigned long long recorded = 0;                  // ... of which the record names as flushed
    unsigned resumes = 0;                             // broken-off attempts resumed in this run
    bool stallResumed = false;                        // ... one of them after a stall
    std::chrono::steady_clock::time_point notBefore;  // a resumed attempt waits till then
    TPacked result;
    TFailure failure;  // of the last attempt that failed
    std::string tag;  // the entity tag of the bytes on disk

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
            RemovePartialDownload(temporary);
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
        if (!WriteDownloadRecord(temporary, {onDisk, transfer ? transfer->strongTag() : tag})) {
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
};

}  // namespace update
