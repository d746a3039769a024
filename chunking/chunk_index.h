// The chunk index of a large file: the file's chunks in file order, each
// with the SHA-256 and size of its bytes and the size of its packed form, so
// that a launcher can rebuild the file from the chunks it already has and
// fetch only the others.
//
// The index is a text file:
//   brevarn-chunks 1\n
//   <sha-256, 64 lowercase hex digits> <size> <packed size>\n   (one line a chunk)
// with sizes in decimal without sign or leading zeros. The update list names
// the index with its SHA-256 and size, so the list's signature covers it, and
// the index covers every chunk through its hash. A chunk's packed form is
// LZMA-alone, like a whole file's; where it lies on the server is the
// server's layout (update/server_layout.h), not the index's.
//
// Any thread; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chunking/chunker.h"

namespace chunking {

// The first line of every chunk index.
inline constexpr const char* CHUNK_INDEX_HEADER = "brevarn-chunks 1";

// The largest packed chunk a reader accepts: LZMA never grows data by more
// than a little, so twice the largest chunk bounds what a fetch may hold.
constexpr uint64_t MAX_PACKED_CHUNK_SIZE = 2 * MAX_CHUNK_SIZE;

// One chunk as the index names it.
struct TChunkRef {
    std::string hash;  // SHA-256 of the unpacked bytes, 64 lowercase hex digits
    uint64_t size = 0;        // unpacked, 1 to MAX_CHUNK_SIZE
    uint64_t packedsize = 0;  // 1 to MAX_PACKED_CHUNK_SIZE
    uint64_t offset = 0;      // in the file; not in the text, the sum of the sizes before
};

struct TChunkIndex {
    std::vector<TChunkRef> chunks;  // in file order
};

// The longest index a file of `unpackedSize` bytes can have: every chunk but
// the last holds at least MIN_CHUNK_SIZE bytes, every line at most 79 bytes.
// A launcher fetches no more than this (and the list's "indexsize"), so an
// index costs memory in proportion to its file, at most about 0.5 %.
uint64_t MaxChunkIndexSize(uint64_t unpackedSize);

// True when `text` is a chunk index whose sizes add up to `unpackedSize`;
// `*index` then holds its chunks with their offsets. On failure `*error` is
// "the chunk index has no header", "line <n> of the chunk index is malformed"
// (a hash that is not 64 lowercase hex digits, a size out of range, a chunk
// below MIN_CHUNK_SIZE that is not the last, a missing or extra field or line
// feed), "the chunk index holds more than <b> bytes"
// or "the chunk index holds <a> bytes, not <b>" (b is `unpackedSize`), and
// `*index` is unspecified.
[[nodiscard]] bool ParseChunkIndex(const std::string& text, uint64_t unpackedSize, TChunkIndex* index,
                                   std::string* error);

// The text of an index (its offsets are not written), which ParseChunkIndex
// reads back.
std::string ChunkIndexText(const TChunkIndex& index);

}  // namespace chunking
