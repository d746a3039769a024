/*
 * Validates the index before any other work, finds which of its chunks the installed file can
 * supply, announces the rest to the source, then walks the index again to write each chunk. Both
 * walks share one lookup by hash and size, but only the second reads chunk bytes back, so a chunk
 * counted as held may still be fetched. The data and packed buffers are reused from chunk to
 * chunk.
 */
#include "chunking/rebuild.h"

#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "crypto/sha256.h"
#include "lzma/unpack.h"
#include "platform/disk.h"

namespace chunking {

namespace {

// Reads `size` bytes at `offset` of the open installed file into `*data`.
bool ReadBack(FILE* file, uint64_t offset, uint64_t size, std::string* data) {
    data->resize(size);
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
           fread(data->data(), 1, size, file) == size;
}

bool Fetch(const TChunkRef& chunk, TChunkSource& source, std::string* packed, std::string* data, std::string* error) {
    std::string reason;
    packed->clear();
    if (!source.fetch(chunk, packed, &reason)) {
        *error = "chunk " + chunk.hash + " could not be fetched: " + reason;
        return false;
    }
    // The length test comes first so that an oversized reply is never unpacked. The hash covers
    // the unpacked bytes, so the data may be used only after a true return.
    if (packed->size() > chunk.packedsize ||
        !UnpackLzmaAlone(packed->data(), packed->size(), chunk.size, data) ||
        update::Sha256Hex(data->data(), data->size()) != chunk.hash) {
        *error = "chunk " + chunk.hash + " is damaged";
        return false;
    }
    return true;
}

}  // namespace

bool RebuildFromChunks(const TChunkIndex& index, uint64_t unpackedSize, const TInstalled& installed,
                       TChunkSource& source, const TWriteRebuilt& write, TRebuildCounts* counts, std::string* error) {
    uint64_t total = 0;
    for (const TChunkRef& chunk : index.chunks) {
        // Offsets must run without gap or overlap: chunks of 20000 and 30000 bytes need offsets 0
        // and 20000, and leave the total at 50000.
        if (chunk.size == 0 || chunk.size > MAX_CHUNK_SIZE || chunk.offset != total) {
            *error = "the chunk index holds a chunk out of range";
            return false;
        }
        total += chunk.size;
    }
    if (total != unpackedSize) {
        *error = "the chunk index holds " + std::to_string(total) + " bytes, not " + std::to_string(unpackedSize);
        return false;
    }
    std::vector<TChunk> chunked;
    if (!installed.chunked && !ChunkFile(installed.path, &chunked, error)) {
        return false;
    }
    // The pointers lead into installed.chunks or chunked, so neither list may change while the map
    // is in use. For a repeated hash, emplace keeps the first chunk.
    std::unordered_map<std::string, const TChunk*> local;
    for (const TChunk& chunk : installed.chunked ? installed.chunks : chunked) {
        local.emplace(chunk.hash, &chunk);
    }
    // The installed chunk of this hash and size, if any.
    const auto held = [&local](const TChunkRef& chunk) -> const TChunk* {
        const auto found = local.find(chunk.hash);
        return found != local.end() && found->second->size == chunk.size ? found->second : nullptr;
    };
    std::vector<TChunkRef> missing;
    std::unordered_set<std::string> named;
    for (const TChunkRef& chunk : index.chunks) {
        // A hash repeated in the index is listed once here, yet the writing loop looks up or
        // fetches every occurrence anew.
        if (!held(chunk) && named.insert(chunk.hash).second) {
            missing.push_back(chunk);
        }
    }
    source.prefetch(missing);
    std::unique_ptr<FILE, int (*)(FILE*)> file(disk::OpenNoFollow(installed.path, "rb"), fclose);
    if (!file) {
        *error = disk::Utf8(installed.path) + " cannot be read";
        return false;
    }
    *counts = TRebuildCounts();
    std::string data;
    std::string packed;
    uint64_t rebuilt = 0;
    for (const TChunkRef& chunk : index.chunks) {
        const TChunk* own = held(chunk);
        // A failed seek, short read or changed hash is no error: the chunk goes to Fetch, although
        // prefetch was not told of it.
        const bool fromLocal = own != nullptr && ReadBack(file.get(), own->offset, chunk.size, &data) &&
                               update::Sha256Hex(data.data(), data.size()) == chunk.hash;
        if (fromLocal) {
            ++counts->localChunks;
            counts->localBytes += chunk.size;
        } else {
            if (!Fetch(chunk, source, &packed, &data, error)) {
                return false;
            }
            ++counts->fetchedChunks;
            counts->fetchedBytes += packed.size();
        }
        if (!write(data.data(), data.size())) {
            *error = "the rebuilt file cannot be written";
            return false;
        }
        rebuilt += chunk.size;
        if (!source.progress(rebuilt, counts->fetchedBytes)) {
            *error = "the rebuild was stopped";
            return false;
        }
    }
    return true;
}

}  // namespace chunking
