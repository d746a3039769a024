// Chunks and chunk indexes of a channel folder, so that launchers update a
// large file by fetching only the chunks they do not have.
//
// A file at or above the chunk threshold is cut into content-defined chunks
// (chunking/chunker.h); each chunk is packed alone in the LZMA-alone form at
// update::ChunkUrl(the SHA-256 of its unpacked bytes), and the file's chunk
// index (chunking/chunk_index.h) is stored at update::ChunkIndexUrl(the
// SHA-256 of the index text). Both are content addressed: a chunk already in
// the folder, from any file or release, is checked and reused, never packed
// again, and a name never changes meaning. The whole packed file stays beside
// them for first installs and for launchers without chunk support.
//
// Every file written here is flushed before it is renamed into place, and
// the folders that gained entries are flushed before ChunkContents returns,
// so the lists naming them can follow. Temporaries are "packing-chunk-<n>" in
// the bookkeeping folder (removed by RemoveLeftovers). One publisher per
// channel folder (see LockForPublishing); ChunkContents runs its own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "chunking/chunk_index.h"
#include "tools/publish/pack_cache.h"
#include "update/manifest.h"

namespace publish {

// Files at or above this size get chunks unless the caller says otherwise:
// below it a whole file costs little, and every chunked file costs a fetch
// of its index and a chunking pass of the installed copy.
inline constexpr uint64_t DEFAULT_CHUNK_THRESHOLD = 16 * 1024 * 1024;

// One file to chunk: its source, and what hashing found it to be.
struct TChunkSource {
    std::string path;
    std::string name;  // as error texts name it
    std::string unpackedHash;
    uint64_t unpackedSize = 0;
};

// Called on the calling thread about ten times a second with the bytes of
// work done and the total: each source is read once to chunk it, and its
// distinct chunks are checked or packed once.
using TChunkProgress = std::function<void(uint64_t done, uint64_t total)>;

struct TChunkCounts {
    size_t packed = 0;   // chunks packed in this call (a dry run: that would be)
    size_t reused = 0;   // distinct chunks already in the folder
    size_t indexes = 0;  // indexes written (a dry run: that would be)
};

// Chunks every source, packs the chunks not yet in `channelFolder` on `jobs`
// threads and writes each source's index; `(*members)[i]` is then the
// "chunks" member of sources[i]'s list entries, `(*indexes)[i]` (when
// given) its index, and `*urls` gains every chunk and index url they name.
// A chunk in `cache` (when given) is checked and used instead of packing it
// again; a dry run keeps the chunks it packs there. A dry run (`scratch` not empty) packs in
// memory only, to learn the sizes, and writes nothing. On failure (a source that cannot be read or changed while being
// chunked, a chunk or index that cannot be written) `*error` names the file and the reason; new chunks and indexes may
// be in the folder, but no list names them.
[[nodiscard]] bool ChunkContents(const std::string& channelFolder, const std::vector<TChunkSource>& sources, int preset,
                                 int jobs, bool dryRun, std::vector<update::TChunks>* members,
                                 std::set<std::string>* urls, TChunkCounts* counts, std::string* error,
                                 const TChunkProgress& progress = nullptr,
                                 std::vector<chunking::TChunkIndex>* indexes = nullptr, TPackCache* cache = nullptr);

// Removes every chunk under "chunks/" and every index under "indexes/" whose
// url is not in `keep`, and the subfolders that become empty; other names are
// left alone. `*removed` counts the files removed.
[[nodiscard]] bool PruneChunks(const std::string& channelFolder, const std::set<std::string>& keep,
                               size_t* removed, std::string* error);

}  // namespace publish
