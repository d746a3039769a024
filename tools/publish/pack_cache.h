// The packing a dry run leaves for the release that follows it.
//
// A dry run packs every new file to learn its size and hash; without this
// cache the release right after it would pack everything again, which for a
// large release is most of its time. The dry run keeps what it packed in the
// channel's bookkeeping folder (".brevarn-publish/pack-cache/", never
// served), named by the unpacked content's SHA-256 and the preset; the
// release takes a file from there only after checking it as it checks its own
// packing (the packed file's hash and size measured, then unpacked with the
// launcher's unpacker to the content's hash), so a stale or damaged entry
// costs nothing but packing time.
//
// Bounded: a dry run ends by removing every entry it did not use, so the
// cache holds at most one dry run's new packing; it stops adding once the
// cache holds CACHE_LIMIT bytes or the disk would keep less than
// CACHE_FREE_MARGIN free; a release removes the cache once it is in place.
// Chunks are written without a flush (the check catches a torn one). Callers
// hold the channel's publisher lock. `find`/`keep` and their chunk forms from
// any thread, on distinct contents; `open`, `dropUnused` and `clear` on one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "tools/publish/pack.h"

namespace publish {

inline constexpr uint64_t CACHE_LIMIT = 16ull << 30;
inline constexpr uint64_t CACHE_FREE_MARGIN = 2ull << 30;

class TPackCache {
public:
    // The cache of `channelFolder`; closed (every call does nothing) until
    // open() succeeds.
    explicit TPackCache(std::string channelFolder);

    // Opens the cache folder, making it when needed. False (and closed)
    // when it cannot be made: the caller packs as if there were no cache.
    bool open();
    bool isOpen() const { return !folder_.empty(); }

    // Where worker `worker` packs a file it may keep.
    std::string temporary(int worker) const;

    // The cached packed file of content `unpackedHash` (`unpackedSize`
    // bytes) packed with `preset`, after its check: `*packed` describes it
    // and `*path` is where it lies (a release renames it into place). False
    // when there is none or it fails its check (it is then removed); `name`
    // is the file a check's text would name.
    bool find(const std::string& unpackedHash, uint64_t unpackedSize, int preset, const std::string& name,
              TPackedFile* packed, std::string* path);

    // Moves the packed file at `temporary` (content `packed`, `preset`) into
    // the cache when the bounds allow; otherwise, or on any failure, removes
    // it. Never fails the caller.
    void keep(const std::string& temporary, const TPackedFile& packed, int preset);

    // The cached packed form of chunk `hash` with `preset`, unchecked: the
    // caller unpacks it before use.
    bool findChunk(const std::string& hash, int preset, std::string* packed);

    // A chunk packed in memory, kept when the bounds allow.
    void keepChunk(const std::string& hash, int preset, const std::string& packed);

    // A dry run ends: every entry it neither found nor kept goes, so the
    // cache holds the packing of this dry run only.
    void dropUnused();

    // Removes the cache folder and everything in it (a release is in place).
    void clear();

private:
    // Counts `bytes` more into the cache when the bounds allow; `onDisk`:
    // they already take their room on the disk.
    bool roomFor(uint64_t bytes, bool onDisk);
    void use(const std::string& entry);

    std::string channelFolder_;
    std::string folder_;
    std::atomic<uint64_t> held_{0};
    std::mutex mutex_;
    std::set<std::string> used_;  // entry names found or kept, under `mutex_`
};

}  // namespace publish
