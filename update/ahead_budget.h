// The download-ahead's budget: which file may go on the wire next.
//
// A TAheadBudget counts what the download-ahead holds (files requested and
// not yet installed, the memory reserved for those held in memory, the
// temporary files of the others, the transfers on the wire) and answers
// whether the next file may start. The file the run waits for may always
// start: waiting for it is exactly the one-at-a-time road, which the budget
// must never make harder. Every other file starts only when it fits the
// limits, the number allowed on the wire and, when it goes to disk, the free
// space of the disk that receives it (asked through the injected function).
// Thread-agnostic: the owner serialises every call (the download-ahead holds
// its mutex).
#pragma once

#include <functional>

#include "update/limits.h"

namespace update {

struct TAheadLimits {
    unsigned files = DOWNLOAD_AHEAD_FILES;
    unsigned long long memory = DOWNLOAD_AHEAD_MEMORY;
    unsigned long long toDiskAbove = DOWNLOAD_TO_DISK_ABOVE;
    unsigned diskFiles = DOWNLOAD_AHEAD_DISK_FILES;
    unsigned long long diskMargin = DOWNLOAD_AHEAD_DISK_MARGIN;
};

// A file as the budget sees it: the signed sizes of its list entry.
struct TAheadFile {
    unsigned long long packedsize = 0;
    unsigned long long unpackedsize = 0;
    // The disk has no room for its temporary file: above the to-disk size it
    // is streamed (neither memory nor a temporary file) and starts only in
    // its turn.
    bool noTemporary = false;
};

class TAheadBudget {
public:
    // Writes the free bytes of the disk that receives temporary files; false
    // when they cannot be read (a file then goes to disk only in its turn).
    using TFreeSpace = std::function<bool(unsigned long long* bytes)>;

    TAheadBudget(TAheadLimits limits, TFreeSpace freeSpace);

    // The file is received into a temporary file instead of memory.
    bool toDisk(const TAheadFile& file) const;
    // The file is streamed to the run: it holds neither.
    bool streamed(const TAheadFile& file) const;

    // May `file`, which holds no place yet, start now? `waited`: the run
    // waits for it. `multiplexed`: the connection carries several transfers
    // at once (else one at a time is all it can do without the others'
    // waiting counting against them).
    // `holdsPlace`: the file was taken off the wire and keeps its place, so
    // only the wire and the disk are asked.
    bool mayStart(const TAheadFile& file, bool waited, bool multiplexed, bool holdsPlace = false) const;
    // The file takes its place and goes on the wire.
    void start(const TAheadFile& file);
    // A file that holds its place goes on the wire again (a new attempt).
    void restart(const TAheadFile& file);
    // The file's transfer left the wire (done, failed or taken off).
    void landed(const TAheadFile& file);
    // The file is installed or abandoned: its place is free.
    void release(const TAheadFile& file);
    // The file being installed, whose unpacked bytes still go to disk.
    void installing(const TAheadFile& file);

    // The line could not carry `onWire` transfers at the rate rule: allow one
    // fewer, down to one.
    void narrow(unsigned onWire);
    // A transfer kept well above the rate rule: allow one more, up to the
    // file limit.
    void widen();
    unsigned width() const { return width_; }
    unsigned onWire() const { return onWire_; }
    // Files that hold a place: started and not released.
    unsigned held() const { return held_; }

private:
    TAheadLimits limits_;
    TFreeSpace freeSpace_;
    unsigned held_ = 0;                       // files requested and not released
    unsigned long long memory_ = 0;           // reserved by files held in memory
    unsigned temporaries_ = 0;                // files held in temporary files
    unsigned onWire_ = 0;
    unsigned long long toWrite_ = 0;          // packed sizes of temporaries on the wire
    unsigned long long installing_ = 0;       // unpacked size of the file being installed
    unsigned width_;
};

// The limits every download-ahead of the process uses (those of
// update/limits.h unless a test changed them, update/testing.h), so that a
// run's disk plan counts what its download-ahead will do. Any thread.
TAheadLimits DownloadAheadLimits();

}  // namespace update
