// Chunk indexes from anywhere. The input is the file's unpacked size in
// decimal, a line feed, then the index text. The reader must neither crash
// nor accept what the launcher could not use: every accepted index holds
// sizes in range, offsets that add up to the file, no more text than the
// file's bound, and is exactly the text the publisher would write for it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chunking/chunk_index.h"
#include "crypto/hash_text.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    if (newline == std::string::npos || newline == 0 || newline > 19 ||
        input.find_first_not_of("0123456789") < newline) {
        return 0;
    }
    const uint64_t unpackedSize = std::stoull(input.substr(0, newline));
    const std::string text = input.substr(newline + 1);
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
