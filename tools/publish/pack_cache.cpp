/*
 * Keeps packed files and chunks on disk under names made from content hash and preset, so a lookup
 * is a search for a file name. open comes first; while the cache is not open, lookups miss and
 * nothing is stored. Hits and stores are recorded in used_, under mutex_, and dropUnused deletes
 * the names not recorded there, so it belongs after the last lookup. held_ counts the bytes that
 * roomFor weighs against the limit.
 */
#include "tools/publish/pack_cache.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "tools/publish/file_io.h"
#include "tools/publish/packed_store.h"

namespace publish {
namespace {

constexpr char CACHE_FOLDER[] = "/pack-cache";

// The preset is part of the name because the same content packs to different bytes under another
// one; preset 6 gives the hash followed by "-6".
std::string EntryName(const std::string& hash, int preset) {
    return hash + "-" + std::to_string(preset);
}

}  // namespace

TPackCache::TPackCache(std::string channelFolder) : channelFolder_(std::move(channelFolder)) {}

bool TPackCache::open() {
    const std::string folder = BookkeepingFolder(channelFolder_) + CACHE_FOLDER;
    std::string ignored;
    if (!MakeFolders(folder, &ignored)) {
        folder_.clear();
        return false;
    }
    folder_ = folder;
    // What an earlier dry run left counts against the bound too.
    std::vector<std::string> names;
    uint64_t held = 0;
    if (FolderNames(folder_, &names, &ignored)) {
        for (const std::string& name : names) {
            std::error_code error;
            // This overload reports through `error` instead of throwing; an entry that cannot be
            // measured counts as 0.
            const auto size = std::filesystem::file_size(folder_ + "/" + name, error);
            held += error ? 0 : size;
        }
    }
    held_ = held;
    return true;
}

// Lies in the cache folder itself, so keep only has to rename it. Workers that run together need
// different numbers.
std::string TPackCache::temporary(int worker) const {
    return folder_ + "/packing-" + std::to_string(worker);
}

// On success the bytes are already added to held_, so call it once for each entry. A chunk still
// to be written needs its size plus the margin free; a file already on disk needs only the margin.
bool TPackCache::roomFor(uint64_t bytes, bool onDisk) {
    uint64_t available = 0;
    if (held_.load() + bytes > CACHE_LIMIT || !disk::AvailableSpace(disk::Wide(folder_), &available) ||
        available < (onDisk ? 0 : bytes) + CACHE_FREE_MARGIN) {
        return false;
    }
    held_ += bytes;
    return true;
}

void TPackCache::use(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    used_.insert(entry);
}

bool TPackCache::find(const std::string& unpackedHash, uint64_t unpackedSize, int preset, const std::string& name,
                      TPackedFile* packed, std::string* path) {
    if (!isOpen()) {
        return false;
    }
    const std::string entry = EntryName(unpackedHash, preset);
    const std::string at = folder_ + "/" + entry;
    if (!disk::ExistsNative(at)) {
        return false;
    }
    TPackedFile found;
    found.unpackedHash = unpackedHash;
    found.unpackedSize = unpackedSize;
    std::string ignored;
    // The packed hash and size come from the entry itself, so the telling test is that it unpacks
    // to the wanted size and hash. An entry that fails is removed and counts as a miss.
    if (!HashFile(at, &found.packedHash, &found.packedSize, &ignored) || !CheckPackedFile(at, name, found, &ignored)) {
        (void)disk::RemoveFile(disk::Wide(at));
        return false;
    }
    use(entry);
    *packed = found;
    *path = at;
    return true;
}

// Takes over `temporary`: it is either renamed into the cache or removed, so the caller must not
// use that path afterwards.
void TPackCache::keep(const std::string& temporary, const TPackedFile& packed, int preset) {
    const std::wstring from = disk::Wide(temporary);
    const std::string entry = EntryName(packed.unpackedHash, preset);
    // The packed file is on the disk already: the margin is what is left.
    if (!isOpen() || !roomFor(packed.packedSize, true) || !disk::Rename(from, disk::Wide(folder_ + "/" + entry))) {
        (void)disk::RemoveFile(from);
        return;
    }
    use(entry);
}

bool TPackCache::findChunk(const std::string& hash, int preset, std::string* packed) {
    // The prefix keeps a chunk apart from a whole file with the same hash and preset.
    const std::string entry = "chunk-" + EntryName(hash, preset);
    std::string ignored;
    if (!isOpen() || !ReadWholeFile(folder_ + "/" + entry, packed, &ignored)) {
        return false;
    }
    use(entry);
    return true;
}

void TPackCache::keepChunk(const std::string& hash, int preset, const std::string& packed) {
    const std::string entry = "chunk-" + EntryName(hash, preset);
    if (!isOpen() || !roomFor(packed.size(), false)) {
        return;
    }
    const std::wstring path = disk::Wide(folder_ + "/" + entry);
    FILE* file = disk::CreateFile(path);
    if (!file) {
        return;
    }
    const bool written = std::fwrite(packed.data(), 1, packed.size(), file) == packed.size();
    // fclose flushes buffered bytes, so it can fail after a full fwrite. It stands first in the
    // condition so that the file is closed either way. A partial entry must go, or findChunk would
    // return it later.
    if (std::fclose(file) != 0 || !written) {
        (void)disk::RemoveFile(path);
        return;
    }
    use(entry);
}

// Workers' temporaries are not in used_ either, so call this only when no packing is under way.
void TPackCache::dropUnused() {
    std::vector<std::string> names;
    std::string ignored;
    if (!isOpen() || !FolderNames(folder_, &names, &ignored)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& name : names) {
        if (!used_.count(name)) {
            (void)disk::ClearName(disk::Wide(folder_ + "/" + name));
        }
    }
}

// Removes the whole folder, used entries included.
void TPackCache::clear() {
    if (isOpen()) {
        (void)disk::RemoveTree(disk::Wide(folder_));
        folder_.clear();
    }
}

}  // namespace publish
