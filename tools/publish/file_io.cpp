/*
 * Wraps file and folder calls for the publishing code, turning a failure into false plus a text
 * that names the path and usually the system's reason. That reason comes from errno, so the text
 * is built right after the failing call, before any cleanup can overwrite it. WriteSyncedFile and
 * WriteNewFile both open a descriptor, write through it and leave the ending to FinishFile.
 * Flushing a file does not make its name durable: a caller that renames it into place, as
 * PlaceFile does, still needs SyncFolder on the folder afterwards.
 */
#include "tools/publish/file_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/disk.h"
#include "platform/flush.h"

namespace publish {

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failure and this.
std::string SystemError(const std::string& path, const std::string& what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* error) {
    switch (disk::ReadNativeFile(path, data)) {
        case disk::TReadResult::READ:
            return true;
        case disk::TReadResult::NOT_OPENED:
            *error = SystemError(path, "cannot be opened");
            return false;
        case disk::TReadResult::NOT_READ:
            *error = SystemError(path, "cannot be read");
            return false;
    }
    // Reached only by a result that no case above names; `*error` is then left untouched.
    return false;
}

bool FolderNames(const std::string& folder, std::vector<std::string>* names, std::string* error) {
    if (disk::ListNativeNames(folder, names)) {
        return true;
    }
    *error = SystemError(folder, "cannot be listed");
    return false;
}

// "/srv/channel//" becomes "/srv/channel". The size check keeps the root: "//" ends as "/", and an
// empty path stays empty.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Creates or truncates `path`, writes `data`, sets the mode exactly (whatever
// the umask) and flushes it; on failure the file is removed.
bool WriteSyncedFile(const std::string& path, const std::string& data, unsigned mode, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = SystemError(path, "cannot be created");
        return false;
    }
    bool written = disk::WriteAll(fd, data.data(), data.size());
    if (!written) {
        *error = SystemError(path, "cannot be written");
    }
    return FinishFile(fd, path, mode, written, error);
}

// Takes over `fd` and closes it on success and failure alike. `written` false means the caller has
// already set `*error`; the later steps test `written` first, so the earliest reason is the one
// reported.
bool FinishFile(int fd, const std::string& path, unsigned mode, bool written, std::string* error) {
    // open() applies the umask and ignores the mode of a file that already exists, hence fchmod.
    // It comes before the flush so that the flush follows the last change to the file.
    if (written && (fchmod(fd, mode) != 0 || !flush::ToStorage(fd))) {
        *error = SystemError(path, "cannot be flushed");
        written = false;
    }
    // close() stands first in the condition so that it runs even after a failed write.
    if (close(fd) != 0 && written) {
        *error = SystemError(path, "cannot be written");
        written = false;
    }
    if (!written) {
        (void)disk::RemoveNativeFile(path);
    }
    return written;
}

// The text names the temporary while that is being made, and `path` only when the final
// replacement fails.
bool ReplaceFile(const std::string& path, const std::string& temporary, const std::string& data, unsigned mode,
                 std::string* error) {
    switch (disk::ReplaceNativeFile(path, temporary, data, mode)) {
        case disk::TReplaceResult::REPLACED:
            return true;
        case disk::TReplaceResult::NOT_CREATED:
            *error = SystemError(temporary, "cannot be created");
            return false;
        case disk::TReplaceResult::NOT_WRITTEN:
            *error = SystemError(temporary, "cannot be written");
            return false;
        case disk::TReplaceResult::NOT_REPLACED:
            *error = SystemError(path, "cannot be replaced");
            return false;
    }
    return false;
}

bool WriteNewFile(const std::string& path, const std::string& data, unsigned mode, std::string* error) {
    // Spares the work when the target is already there; the link below is what decides.
    if (disk::ExistsNative(path)) {
        *error = path + ": already exists";
        return false;
    }
    std::string temporary = path + ".tmp";
    // With O_EXCL an existing temporary is refused, not truncated, and this early return leaves it
    // in place.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = errno == EEXIST ? temporary + ": already exists (left over from an interrupted run? remove it)"
                                 : SystemError(temporary, "cannot be created");
        return false;
    }
    bool written = disk::WriteAll(fd, data.data(), data.size());
    if (!written) {
        *error = SystemError(temporary, "cannot be written");
    }
    // On failure FinishFile has already removed the temporary.
    if (!FinishFile(fd, temporary, mode, written, error)) {
        return false;
    }
    // link(), unlike rename(), fails when the target exists, so a key that
    // appears meanwhile is not replaced either.
    bool linked = link(temporary.c_str(), path.c_str()) == 0;
    // Composed before the temporary is removed, since the removal may change errno. After a
    // successful link both names refer to one file, so dropping the temporary name leaves `path`
    // complete.
    if (!linked) {
        *error = errno == EEXIST ? path + ": already exists" : SystemError(path, "cannot be created");
    }
    (void)disk::RemoveNativeFile(temporary);
    return linked;
}

bool MakeFolders(const std::string& path, std::string* error) {
    std::string failed;
    if (disk::MakeNativeFolderPath(path, &failed)) {
        return true;
    }
    *error = errno == ENOTDIR ? failed + ": exists and is not a folder" : SystemError(failed, "cannot be created");
    return false;
}

bool SyncFolder(const std::string& path, std::string* error) {
    if (disk::SyncNativeFolder(path)) {
        return true;
    }
    // The errors a flush itself gives; anything else kept the folder from
    // being opened.
    const bool flushFailed = errno == EIO || errno == ENOSPC || errno == EDQUOT;
    *error = SystemError(path, flushFailed ? "cannot be flushed" : "cannot be opened");
    return false;
}

// A busy lock is another publisher's doing, not a system error, so its text carries no errno
// reason.
bool LockForPublishing(const std::string& path, disk::TFolderLock* lock, std::string* error) {
    switch (lock->lock(disk::Wide(path))) {
        case disk::TLockResult::HELD:
            return true;
        case disk::TLockResult::BUSY:
            *error = path +
                     ": another brevarn-publish is publishing into this folder (one publisher per folder at a "
                     "time); try again when it has finished";
            return false;
        case disk::TLockResult::UNAVAILABLE:
            *error = SystemError(path, "cannot be locked");
            return false;
    }
    return false;
}

}  // namespace publish
