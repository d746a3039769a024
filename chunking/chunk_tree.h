// The chunk tree of a large file: its chunk index in groups, so that what a
// launcher fetches of the index follows the change, not the file's size.
//
// The file's chunks (chunking/chunk_index.h) are cut into groups by content:
// a group ends after a chunk whose SHA-256 ends in six zero bits (about 64
// chunks, 4 MiB, a group), or at MAX_GROUP_CHUNKS chunks, or at the file's
// end. An edit therefore changes the group around it (two when it moves a
// cut) and every other group keeps its chunks. Each group's entries are a
// group index of their own, content addressed; the tree, which the list
// names with its SHA-256 and size, names each group by
//   - its key: the SHA-256 of its chunks' hashes and sizes (GroupKey), which
//     a launcher computes from the installed file's own chunks, so that it
//     knows which groups it holds without fetching them, and
//   - its group index's SHA-256 and size, for the groups it must fetch.
// A group that repeats in the file (long runs of equal bytes) is written
// once and then referred to by its place, so no group is listed twice and
// no entry can refer to itself or to one after it.
//
// Both are binary; numbers are unsigned LEB128 in their shortest form.
//   tree:  "brevarn-chunk-tree 1\n", entry count, entries in file order:
//            0x00, key (32 bytes), index hash (32), chunk count, bytes, index size
//            0x01, the number of an earlier entry (from 0) that this one repeats
//   group: "brevarn-chunk-group 1\n", chunk count, per chunk:
//            SHA-256 (32 bytes), size, packed size
// Any thread; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chunking/chunk_index.h"
#include "chunking/chunker.h"

namespace chunking {

inline constexpr const char* CHUNK_TREE_HEADER = "brevarn-chunk-tree 1\n";
inline constexpr const char* CHUNK_GROUP_HEADER = "brevarn-chunk-group 1\n";

// A group ends after a chunk whose hash's last byte has these bits zero.
inline constexpr unsigned GROUP_END_MASK = 0x3F;
// The most chunks of a group, so that a group index stays small whatever the
// content (a run of equal chunks never ends a group by its hash).
inline constexpr uint64_t MAX_GROUP_CHUNKS = 512;

// One group as the tree names it.
struct TGroupRef {
    std::string key;         // GroupKey of its chunks, 64 lowercase hex digits
    std::string indexhash;   // SHA-256 of its group index, 64 lowercase hex digits
    uint64_t count = 0;      // chunks, 1 to MAX_GROUP_CHUNKS
    uint64_t bytes = 0;      // unpacked bytes of its chunks
    uint64_t indexsize = 0;  // bytes of its group index, at most MaxGroupIndexSize(count)
};

struct TChunkTree {
    std::vector<TGroupRef> groups;  // each distinct group once, in the order first listed
    std::vector<size_t> order;      // the file's groups in file order, as indexes into `groups`
};

// The groups of `chunks` as [begin, end) ranges, in order (none for none).
std::vector<std::pair<size_t, size_t>> GroupRanges(const std::vector<TChunkRef>& chunks);

// The key of chunks[begin, end): SHA-256 of each chunk's 32 hash bytes and
// its size in LEB128, in order.
std::string GroupKey(const std::vector<TChunkRef>& chunks, size_t begin, size_t end);

// The longest group index of `count` chunks, and the longest tree a file of
// `unpackedSize` bytes can have; a launcher fetches no more than these.
uint64_t MaxGroupIndexSize(uint64_t count);
uint64_t MaxChunkTreeSize(uint64_t unpackedSize);

// The tree of `index` and the texts of its distinct group indexes, in the
// order of tree->groups.
struct TBuiltTree {
    std::string text;
    TChunkTree tree;
    std::vector<std::string> groupTexts;
};
TBuiltTree BuildChunkTree(const TChunkIndex& index);

// True when `text` is a tree whose groups add up to `unpackedSize` bytes;
// `*tree` then holds them. On failure `*error` is "the chunk tree has no
// header", "entry <n> of the chunk tree is malformed" (a number out of range
// or not in its shortest form, a count of 0 or above MAX_GROUP_CHUNKS, bytes
// its chunks cannot hold, an unknown kind, bytes past the last entry),
// "entry <n> of the chunk tree names an oversize group index",
// "entry <n> of the chunk tree lists group <key> again", "entry <n> of the
// chunk tree refers to itself", "entry <n> of the chunk tree refers to a
// later entry", "the chunk tree holds more than <b> bytes" or "the chunk
// tree holds <a> bytes, not <b>"; `*tree` is then unspecified.
[[nodiscard]] bool ParseChunkTree(const std::string& text, uint64_t unpackedSize, TChunkTree* tree, std::string* error);

// True when `text` is the group index `group` names (its hash and size are
// the caller's to check): `*chunks` then holds its chunks (offsets from 0).
// On failure `*error` is "the group index has no header", "chunk <n> of the
// group index is malformed", "the group index holds <a> chunks, not <b>",
// "the group index holds <a> bytes, not <b>" or "the group index is not
// group <key>" (its chunks have another key).
[[nodiscard]] bool ParseChunkGroup(const std::string& text, const TGroupRef& group, std::vector<TChunkRef>* chunks,
                                   std::string* error);

// Fetches group indexes: `(*texts)[i]` the text of *wanted[i], empty when it
// could not be fetched.
using TFetchGroups = std::function<void(const std::vector<const TGroupRef*>& wanted, std::vector<std::string>* texts)>;

// What resolving a tree cost.
struct TTreeCounts {
    uint64_t groupsHeld = 0;     // distinct groups the installed file reproduces
    uint64_t groupsFetched = 0;  // distinct group indexes fetched
    uint64_t fetchedBytes = 0;   // their bytes
};

// The groups of `tree` that `installed` (the installed file's chunks, in
// file order) does not reproduce: indexes into tree.groups, each once.
std::vector<size_t> MissingGroups(const TChunkTree& tree, const std::vector<TChunk>& installed);

// The whole chunk index of the file `tree` describes: the chunks of the
// groups the installed file reproduces from `installed` (their packed sizes
// unknown, given as MAX_PACKED_CHUNK_SIZE: they are read back, fetched only
// if the installed file changes underway), the others from their group
// indexes, all fetched in one call of `fetch` and each checked against its
// hash, size and key. True with `*index` (offsets set) and `*counts`; on
// failure `*error` names the group index ("group index <hash> could not be
// fetched", "group index <hash> is damaged: <reason>").
[[nodiscard]] bool ResolveChunkTree(const TChunkTree& tree, const std::vector<TChunk>& installed,
                                    const TFetchGroups& fetch, TChunkIndex* index, TTreeCounts* counts,
                                    std::string* error);

}  // namespace chunking
