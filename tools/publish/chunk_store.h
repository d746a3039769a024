// Chunks and chunk indexes of a channel folder, so that launchers update a
// large file by fetching only the chunks they do not have.
//
// A file at or above the chunk threshold is cut into content-defined chunks
// (chunking/chunker.h); each chunk is packed alone in the LZMA-alone form at
// update::ChunkUrl(the SHA-256 of its unpacked bytes), and the file's chunk
// index is stored twice at update::ChunkIndexUrl(the SHA-256 of its text):
// whole (chunking/chunk_index.h, for launchers that know only that form) and
// as a tree of groups with each group's index (chunking/chunk_tree.h), so
// that a launcher fetches the index of the groups an edit touched only. All
// are content addressed: a chunk already in the folder, from any file or
// release, is reused, never packed again, and a name never changes meaning.
// The whole packed file stays beside them for first installs and for
// launchers without chunk support.
//
// A reused chunk is checked against the chunk manifest in the bookkeeping
// folder (".brevarn-publish/chunk-manifest"): each chunk proven by unpacking
// it, with its unpacked size, packed size, inode and modification time; the
// manifest ends with its own SHA-256, so a torn or edited one counts as none.
// A chunk whose file still matches its line is taken as proven; any other is
// unpacked and checked (and then recorded), and `fullCheck` unpacks every one.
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

struct TChunkOptions {
    int preset = 6;
    int jobs = 1;
    bool dryRun = false;     // pack in memory only, to learn the sizes; write nothing
    bool fullCheck = false;  // unpack every reused chunk, whatever the manifest says
};

// The list members of one chunked file.
struct TChunkMembers {
    update::TChunks index;  // "chunks": the whole index
    update::TChunks tree;   // "chunktree": the tree of groups
};

struct TChunkCounts {
    size_t packed = 0;   // chunks packed in this call (a dry run: that would be)
    size_t reused = 0;   // distinct chunks already in the folder
    size_t indexes = 0;  // whole indexes written (a dry run: that would be)
    size_t trees = 0;    // trees and group indexes written (that would be)
    size_t unpacked = 0;  // reused chunks checked by unpacking them
};

// Chunks every source, packs the chunks not yet in `channelFolder` on `jobs`
// threads and writes each source's index and tree; `(*members)[i]` is then
// the "chunks" and "chunktree" members of sources[i]'s list entries,
// `(*indexes)[i]` (when given) its index, and `*urls` gains every chunk and
// index url they name. A chunk in `cache` (when given) is checked and used
// instead of packing it again; a dry run keeps the chunks it packs there. A
// dry run packs in memory only, to learn the sizes, and writes nothing. On
// failure (a source that cannot be read or changed while being chunked, a
// chunk or index that cannot be written) `*error` names the file and the
// reason; new chunks and indexes may be in the folder, but no list names them.
[[nodiscard]] bool ChunkContents(const std::string& channelFolder, const std::vector<TChunkSource>& sources,
                                 const TChunkOptions& options, std::vector<TChunkMembers>* members,
                                 std::set<std::string>* urls, TChunkCounts* counts, std::string* error,
                                 const TChunkProgress& progress = nullptr,
                                 std::vector<chunking::TChunkIndex>* indexes = nullptr, TPackCache* cache = nullptr);

// Removes every chunk under "chunks/", index under "indexes/" and tree or
// group index under "trees/" whose url is not in `keep`, and the subfolders
// that become empty; other names are left alone. `*removed` counts the
// chunks and indexes removed, `*trees` (when given) the trees and group
// indexes.
[[nodiscard]] bool PruneChunks(const std::string& channelFolder, const std::set<std::string>& keep, size_t* removed,
                               std::string* error, size_t* trees = nullptr);

}  // namespace publish
