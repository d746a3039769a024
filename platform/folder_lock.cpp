#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/disk.h"

namespace disk {

TFolderLock::~TFolderLock() {
    unlock();
}

TLockResult TFolderLock::lock(const std::wstring& path) {
    unlock();
    const int descriptor = open(Native(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        return TLockResult::UNAVAILABLE;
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
    descriptor_ = descriptor;
    return TLockResult::HELD;
}

void TFolderLock::unlock() {
    if (descriptor_ >= 0) {
        // Closing the only descriptor of the open file releases the flock.
        close(descriptor_);
        descriptor_ = -1;
    }
}

}  // namespace disk
