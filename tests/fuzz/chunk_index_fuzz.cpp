// Chunk indexes from anywhere. The input is the file's unpacked size in
// decimal, a line feed, then the index text: a whole index, a chunk tree or
// a group index, by its header. The readers must neither crash nor accept
// what the launcher could not use: every accepted index holds sizes in
// range, offsets that add up to the file, no more text than the file's
// bound, and is exactly the text the publisher would write for it; every
// accepted tree holds groups in range whose bytes add up to the file, each
// listed once; every accepted group index is of its count, bytes and key.
#include <cstddef>
#include <cstdint>
#include <string>

#include <set>
#include <vector>

#include "chunking/chunk_index.h"
#include "chunking/chunk_tree.h"
#include "crypto/hash_text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void FuzzTree(const std::string& text, uint64_t unpackedSize) {
    chunking::TChunkTree tree;
    std::string error;
    if (!chunking::ParseChunkTree(text, unpackedSize, &tree, &error)) {
        FUZZ_CHECK(error.rfind("entry ", 0) == 0 || error.rfind("the chunk tree ", 0) == 0);
        return;
    }
    FUZZ_CHECK(text.size() <= chunking::MaxChunkTreeSize(unpackedSize));
    std::set<std::string> keys;
    for (const chunking::TGroupRef& group : tree.groups) {
        FUZZ_CHECK(update::IsHashText(group.key) && update::IsHashText(group.indexhash));
        FUZZ_CHECK(group.count >= 1 && group.count <= chunking::MAX_GROUP_CHUNKS);
        FUZZ_CHECK(group.bytes >= 1 && group.bytes <= group.count * chunking::MAX_CHUNK_SIZE);
        FUZZ_CHECK(group.indexsize >= 1 && group.indexsize <= chunking::MaxGroupIndexSize(group.count));
        FUZZ_CHECK(keys.insert(group.key).second);
    }
    uint64_t total = 0;
    for (size_t place : tree.order) {
        FUZZ_CHECK(place < tree.groups.size());
        total += tree.groups[place].bytes;
    }
    FUZZ_CHECK(total == unpackedSize);
}

// The size line gives the group's count (its low bits) and bytes.
void FuzzGroup(const std::string& text, uint64_t unpackedSize) {
    chunking::TGroupRef group;
    group.count = unpackedSize % (chunking::MAX_GROUP_CHUNKS + 1);
    group.bytes = unpackedSize;
    group.key = std::string(64, '0');
    std::vector<chunking::TChunkRef> chunks;
    std::string error;
    if (chunking::ParseChunkGroup(text, group, &chunks, &error)) {
        FUZZ_CHECK(false);  // no group has the key of zeros
        return;
    }
    if (error.rfind("the group index is not group ", 0) != 0) {
        return;
    }
    // Everything but the key was right: with its key the text is accepted.
    group.key = chunking::GroupKey(chunks, 0, chunks.size());
    FUZZ_CHECK(chunking::ParseChunkGroup(text, group, &chunks, &error));
    uint64_t offset = 0;
    for (const chunking::TChunkRef& chunk : chunks) {
        FUZZ_CHECK(chunk.size >= 1 && chunk.size <= chunking::MAX_CHUNK_SIZE);
        FUZZ_CHECK(chunk.packedsize >= 1 && chunk.packedsize <= chunking::MAX_PACKED_CHUNK_SIZE);
        FUZZ_CHECK(chunk.offset == offset);
        offset += chunk.size;
    }
    FUZZ_CHECK(chunks.size() == group.count && offset == group.bytes);
    FUZZ_CHECK(text.size() <= chunking::MaxGroupIndexSize(group.count));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    if (newline == std::string::npos || newline == 0 || newline > 19 ||
        input.find_first_not_of("0123456789") < newline) {
        return 0;
    }
    const uint64_t unpackedSize = std::stoull(input.substr(0, newline));
    const std::string text = input.substr(newline + 1);
    if (text.starts_with(chunking::CHUNK_TREE_HEADER)) {
        FuzzTree(text, unpackedSize);
        return 0;
    }
    if (text.starts_with(chunking::CHUNK_GROUP_HEADER)) {
        FuzzGroup(text, unpackedSize);
        return 0;
    }
    chunking::TChunkIndex index;
    std::string error;
    if (!chunking::ParseChunkIndex(text, unpackedSize, &index, &error)) {
        FUZZ_CHECK(error == "the chunk index has no header" ||
                   (error.rfind("line ", 0) == 0 && error.find(" of the chunk index is malformed") != std::string::npos) ||
                   error.rfind("the chunk index holds ", 0) == 0);
        return 0;
    }
    uint64_t offset = 0;
    for (const chunking::TChunkRef& chunk : index.chunks) {
        FUZZ_CHECK(update::IsHashText(chunk.hash));
        FUZZ_CHECK(chunk.size >= 1 && chunk.size <= chunking::MAX_CHUNK_SIZE);
        FUZZ_CHECK(chunk.packedsize >= 1 && chunk.packedsize <= chunking::MAX_PACKED_CHUNK_SIZE);
        FUZZ_CHECK(chunk.offset == offset);
        offset += chunk.size;
    }
    FUZZ_CHECK(offset == unpackedSize);
    FUZZ_CHECK(text.size() <= chunking::MaxChunkIndexSize(unpackedSize));
    FUZZ_CHECK(chunking::ChunkIndexText(index) == text);
    return 0;
}
