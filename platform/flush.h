// flush: the one call that puts what was written to an open file or folder on
// stable storage, so that it survives a power loss, and not only in the
// drive's volatile cache.
//
// On Linux fsync does that. On macOS fsync only hands the data to the drive,
// which may keep it in its cache and write it out of order; fcntl(F_FULLFSYNC)
// also empties the drive's cache. That costs a cache flush of the whole drive
// each time, so it is used where durability is promised (disk::ReplaceFile and
// its kin, disk::SyncFolder), not for every write. A file system that cannot
// do the full flush (some network and external volumes) gets fsync instead.
// Callable from any thread.
#pragma once

namespace flush {

// Flushes the open descriptor (a file or a folder) to stable storage. False
// when the flush failed; errno then describes it.
[[nodiscard]] bool ToStorage(int descriptor);

}  // namespace flush
