// Content-defined chunking of large files (FastCDC: a gear rolling hash with
// normalized chunking), so that an edit anywhere in a file changes only the
// chunks around it and every other chunk keeps its bytes and its hash.
//
// The publisher and every launcher must cut the same bytes at the same
// places for ever, so the parameters and the gear table below are fixed:
// changing any of them makes every published chunk index useless for delta
// updates (the launcher would then fall back to whole files, slowly).
//
// A chunk ends after byte p of the chunk under way (the chunk is p + 1 bytes
// long) when p + 1 >= MIN_CHUNK_SIZE and, with the hash h updated by that
// byte (h = (h << 1) + GEAR[byte], 64-bit, h = 0 at every chunk start),
//   (h & MASK_SMALL) == 0 while p + 1 <  AVERAGE_CHUNK_SIZE (18 bits: rarer),
//   (h & MASK_LARGE) == 0 once  p + 1 >= AVERAGE_CHUNK_SIZE (14 bits: likelier),
// or unconditionally at p + 1 == MAX_CHUNK_SIZE; the input's end ends the
// last chunk, which may be shorter than the minimum. Because the hash shifts
// left, bit 63 depends on the last 64 bytes only, so the masks take the top
// bits (the widest window) and hashing may begin 64 bytes before the minimum
// without changing any result.
//
// Any thread; a TChunker is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace chunking {

constexpr uint64_t MIN_CHUNK_SIZE = 16 * 1024;
constexpr uint64_t AVERAGE_CHUNK_SIZE = 64 * 1024;
constexpr uint64_t MAX_CHUNK_SIZE = 256 * 1024;
constexpr uint64_t MASK_SMALL = 0xFFFFC00000000000ULL;  // top 18 bits
constexpr uint64_t MASK_LARGE = 0xFFFC000000000000ULL;  // top 14 bits

// The gear table: the first 256 outputs of splitmix64 seeded with 0
// (state += 0x9e3779b97f4a7c15; z = state; z = (z ^ z >> 30) * 0xbf58476d1ce4e5b9;
// z = (z ^ z >> 27) * 0x94d049bb133111eb; output z ^ z >> 31), written out
// so that it can never change.
extern const uint64_t GEAR[256];

// Finds chunk boundaries in bytes handed over piece by piece; the pieces may
// have any sizes, the boundaries are the same.
class TChunker {
public:
    // Looks at up to `length` bytes of the chunk under way and returns how
    // many of them belong to it. `*boundary` is true when the chunk ends after
    // those bytes (a new chunk starts with the next byte), false when all
    // `length` bytes were taken and the chunk goes on.
    size_t scan(const unsigned char* data, size_t length, bool* boundary);

    // Bytes of the chunk under way: at the input's end, the last chunk's size
    // when not 0.
    uint64_t pending() const { return position_; }

private:
    uint64_t position_ = 0;  // bytes of the chunk under way
    uint64_t hash_ = 0;
};

// The chunk sizes of `data` in order (none for empty data); their sum is its size.
std::vector<uint64_t> ChunkSizes(const unsigned char* data, size_t length);

// One chunk of a file.
struct TChunk {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string hash;  // SHA-256 of its bytes, 64 lowercase hex digits
};

// Called while a file is read with the bytes read so far; false stops the work.
using TChunkProgress = std::function<bool(uint64_t done)>;

// Reads the file at `path` (an engine path, see platform/disk.h) in pieces
// (memory stays bounded whatever its size) and appends its chunks, in file
// order, to `*chunks`; `*fileHash`, when given, receives the SHA-256 of the
// whole file, so that a caller can tell that the chunks are of the content it
// expects. True on success. On failure (the file cannot be opened or read,
// `progress` returned false) `*error` starts with the file's name, `*chunks`
// may hold the chunks found before and `*fileHash` is unchanged.
[[nodiscard]] bool ChunkFile(const std::wstring& path, std::vector<TChunk>* chunks, std::string* error,
                             const TChunkProgress& progress = nullptr, std::string* fileHash = nullptr);

}  // namespace chunking
