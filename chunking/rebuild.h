// Rebuilding a new version of a large file from the chunks of the installed
// version and the chunks fetched from the server, so that only the changed
// chunks travel. No network and no file of its own: the caller fetches each
// chunk (from the server, or from chunks it kept after an interrupted run)
// and receives the rebuilt bytes in file order, so it writes them into its
// temporary file and hashes them as for any other download.
//
// Memory stays bounded whatever the file's size: the chunk list of the
// installed file (about 130 bytes a chunk) plus one chunk of at most
// MAX_CHUNK_SIZE bytes and its packed form of at most MAX_PACKED_CHUNK_SIZE.
//
// Any thread; the source and `write` are called on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chunking/chunk_index.h"

namespace chunking {

// Where the chunks the installed file lacks come from: kept chunks, a
// server, a test's folder. RebuildFromChunks calls it on its own thread.
class TChunkSource {
public:
    virtual ~TChunkSource() = default;

    // Told once, before the first byte is written, of the chunks the
    // installed file does not hold (each hash once, in index order), so
    // that the source can fetch them together and have them at hand when
    // fetch() asks for each.
    virtual void prefetch(const std::vector<TChunkRef>& missing) = 0;

    // The packed form of `chunk` into `*packed`. False, with a reason in
    // `*error`, when it cannot; the build then fails. A source should refuse
    // more than chunk.packedsize bytes (the build refuses them anyway).
    virtual bool fetch(const TChunkRef& chunk, std::string* packed, std::string* error) = 0;

    // Told after every chunk of the bytes rebuilt and the packed bytes
    // fetched so far; false stops the build.
    virtual bool progress(uint64_t rebuilt, uint64_t fetched) {
        (void)rebuilt;
        (void)fetched;
        return true;
    }
};

// Takes the next rebuilt bytes; false stops the build (a full disk).
using TWriteRebuilt = std::function<bool(const char* data, size_t length)>;

// The installed file a rebuild reads back from.
struct TInstalled {
    std::wstring path;  // an engine path; any content and size
    // Its chunks (ChunkFile of `path`) when the caller has them already;
    // with `chunked` false the rebuild chunks the file itself.
    std::vector<TChunk> chunks = {};
    bool chunked = false;
};

struct TRebuildCounts {
    uint64_t localChunks = 0;    // chunks read back from the installed file
    uint64_t localBytes = 0;
    uint64_t fetchedChunks = 0;  // chunks fetched
    uint64_t fetchedBytes = 0;   // their packed bytes: what travelled
};

// Chunks the installed file (unless `installed.chunked`) with the fixed
// parameters, then hands `write` the `unpackedSize` bytes that `index`
// describes, in index order: a chunk whose hash the installed file holds is
// read back from it by offset and hashed again (so a file that changes
// underway costs a fetch, never a wrong byte), any other chunk is fetched
// from `source`, unpacked (LZMA-alone) and checked against its size and hash
// before a byte of it is written; source.prefetch() learns of those chunks
// first. True when every byte was written; `*counts` then says where they
// came from. On failure `*error` says why, starting with its
// subject: "the chunk index holds ..." (its sizes do not add up to
// `unpackedSize`), "<file> cannot be read" (the installed file),
// "chunk <hash> could not be fetched: <reason>", "chunk <hash> is damaged"
// (larger than the index says, not LZMA-alone of its size, another hash),
// "the rebuilt file cannot be written", "the rebuild was stopped"; what was
// written so far must be thrown away, and the caller falls back to the whole
// packed file.
[[nodiscard]] bool RebuildFromChunks(const TChunkIndex& index, uint64_t unpackedSize, const TInstalled& installed,
                                     TChunkSource& source, const TWriteRebuilt& write, TRebuildCounts* counts,
                                     std::string* error);

}  // namespace chunking
