#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/disk.h"

namespace disk {
namespace {

// A holder removes the file as it lets go, so a program that opened the old
// file before that may lock a file no longer at the path; it then tries the
// new one. Each round is a holder that came and went meanwhile.
constexpr int MAX_ROUNDS = 100;

bool SameFile(int descriptor, const std::string& path) {
    struct stat opened;
    struct stat named;
    return fstat(descriptor, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

TFolderLock::~TFolderLock() {
    unlock();
}

TLockResult TFolderLock::lock(const std::wstring& path) {
    unlock();
    const std::string native = Native(path);
    for (int round = 0; round < MAX_ROUNDS; ++round) {
        const int descriptor = OpenRegularNative(native, O_RDWR | O_CREAT, 0644);
        if (descriptor < 0) {
            // The name is the lock's own: a link, a FIFO, a folder or a file
            // with another name elsewhere is removed and a lock file made
            // anew in the next round.
            const TKind kind = KindOf(path);
            if (kind == TKind::NOTHING || kind == TKind::OWN_FILE || !ClearName(path)) {
                return TLockResult::UNAVAILABLE;
            }
            continue;
        }
        int result;
        do {
            result = flock(descriptor, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            const bool busy = errno == EWOULDBLOCK;
            close(descriptor);
            return busy ? TLockResult::BUSY : TLockResult::UNAVAILABLE;
        }
        if (SameFile(descriptor, native)) {
            descriptor_ = descriptor;
            path_ = native;
            return TLockResult::HELD;
        }
        close(descriptor);
    }
    return TLockResult::UNAVAILABLE;
}

void TFolderLock::unlock() {
    if (descriptor_ >= 0) {
        // Removed while still locked, so nobody can lock this file and think
        // the folder theirs; closing the only descriptor releases the flock.
        unlink(path_.c_str());
        close(descriptor_);
        descriptor_ = -1;
        path_.clear();
    }
}

}  // namespace disk
