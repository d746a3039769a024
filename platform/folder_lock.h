// folder_lock: an exclusive, advisory lock on one file, held by one process.
//
// TFolderLock keeps a `flock` on a lock file for as long as the object lives
// (or until unlock()), so that two programs working on the same folder can
// tell that the other one is there instead of writing into it at once. The
// lock file is created when missing (mode 0644), never opened through a
// symbolic link, never removed (removing it would let a third program lock a
// new file while the second still holds the old one), and its descriptor is
// not inherited by programs started meanwhile. The system drops the lock when
// the process ends in any way, a kill included, so a stale lock never
// outlives its holder. flock is BSD's call and the same on macOS and Linux.
// One thread uses an object at a time; two objects of one process on the
// same file exclude each other like two processes do.
#pragma once

#include <string>

namespace disk {

enum class TLockResult {
    HELD,         // this object now holds the lock
    BUSY,         // another holder has it; nothing was waited for
    UNAVAILABLE,  // the lock file cannot be opened or locked (a link, a read-only folder...)
};

class TFolderLock {
public:
    TFolderLock() = default;
    ~TFolderLock();
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

    // Takes the lock on the file at the engine path without waiting. A lock
    // this object already holds is released first.
    [[nodiscard]] TLockResult lock(const std::wstring& path);
    // Releases the lock (nothing if none is held).
    void unlock();
    bool held() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;  // the locked file, or -1
};

}  // namespace disk
