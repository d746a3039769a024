// File helpers of the publishing tool: whole-file reads, durable atomic
// replacement, folder creation and folder fsync, on native POSIX paths. The
// disk work itself is platform/disk's and platform/flush's (so the publisher
// writes and flushes exactly as the launcher does); what is added here is the
// error text for each failure.
//
// Every failure writes one text into `*error` that starts with the path it
// concerns; nothing else is written on failure. Any thread; the functions
// keep no state.
#pragma once

#include <string>
#include <vector>

#include "platform/folder_lock.h"

namespace publish {

// disk::ReadNativeFile: the whole file in `*data`. On failure `*data` is
// unchanged.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string* data, std::string* error);

// Creates or truncates `path`, writes `data`, sets mode `mode` exactly and
// flushes it to stable storage (flush::ToStorage). On failure the file is removed.
[[nodiscard]] bool WriteSyncedFile(const std::string& path, const std::string& data, unsigned mode,
                                   std::string* error);

// Finishes a file written through `fd`: when `written` is true, sets mode
// `mode` exactly and flushes (flush::ToStorage); always closes. On any failure (including
// `written` false, whose text the caller has already set) the file at `path`
// is removed and false is returned.
[[nodiscard]] bool FinishFile(int fd, const std::string& path, unsigned mode, bool written, std::string* error);

// disk::ReplaceNativeFile: writes `data` to `temporary` (created anew, never
// through a link, mode `mode` exactly), fsyncs it, renames it to `path` and
// fsyncs the folder. On failure the temporary is removed and `path` is as
// before.
[[nodiscard]] bool ReplaceFile(const std::string& path, const std::string& temporary, const std::string& data,
                               unsigned mode, std::string* error);

// Writes `data` to a new file at `path` (mode `mode` exactly, fsynced) and
// never replaces an existing one: the content goes to `path` + ".tmp" first,
// created with O_EXCL | O_NOFOLLOW and mode `mode` from the start (so neither
// a leftover temporary nor a symbolic link in its place is ever written
// through), and is then hard-linked into place, which fails if `path` exists.
[[nodiscard]] bool WriteNewFile(const std::string& path, const std::string& data, unsigned mode,
                                std::string* error);

// disk::ListNativeNames: the names in a folder, without "." and "..",
// appended to `*names` in the order the system delivers them.
[[nodiscard]] bool FolderNames(const std::string& folder, std::vector<std::string>* names, std::string* error);

// `path` without trailing '/' (a lone "/" stays).
std::string WithoutTrailingSlashes(std::string path);

// disk::MakeNativeFolderPath (`mkdir -p`, mode 0755 for folders it creates)
// with a text naming the folder that could not be made.
[[nodiscard]] bool MakeFolders(const std::string& path, std::string* error);

// disk::SyncNativeFolder (a file system that cannot flush folders is no
// failure), so that renames into the folder survive a crash.
[[nodiscard]] bool SyncFolder(const std::string& path, std::string* error);

// Takes the publisher's lock of a channel folder, the lock file at `path`,
// without waiting (disk::TFolderLock: it goes with the process, so a
// publisher that is killed leaves none behind). On failure `*error` names
// the file, and says so when another publisher holds the lock.
[[nodiscard]] bool LockForPublishing(const std::string& path, disk::TFolderLock* lock, std::string* error);

// "<path>: <what>: <strerror(errno)>"
std::string SystemError(const std::string& path, const std::string& what);

}  // namespace publish
