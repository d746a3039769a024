// folder_lock: an exclusive, advisory lock on one file, held by one process.
//
// TFolderLock keeps a `flock` on a lock file for as long as the object lives
// (or until unlock()), so that two programs working on the same folder can
// tell that the other one is there instead of writing into it at once. The
// lock file is created when missing (mode 0644) and opened as
// disk::OpenNoFollow opens a file; anything else at its name (a link, a FIFO,
// a folder, a file with another name elsewhere) is removed and the file made
// anew. It is removed by its holder as it lets go (while still holding
// it), so a folder holds it only while a holder works there or after a
// holder was killed; a program that locked a file already removed tries the
// new one. Its descriptor is not inherited by programs started meanwhile. The
// system drops the lock when the process ends in any way, a kill included,
// so a stale lock file never keeps anyone out. flock is BSD's call and the
// same on macOS and Linux.
// One thread uses an object at a time; two objects of one process on the
// same file exclude each other like two processes do.
#pragma once

#include <string>

namespace disk {

enum class TLockResult {
    HELD,         // this object now holds the lock
    BUSY,         // another holder has it; nothing was waited for
    UNAVAILABLE,  // the lock file cannot be opened or locked (a read-only folder, a folder
                  // in its place that cannot be removed...),
                  // or other holders kept replacing it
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
    // Removes the lock file and releases the lock (nothing if none is held).
    void unlock();
    bool held() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;  // the locked file, or -1
    std::string path_;     // its native path while held
};

}  // namespace disk
