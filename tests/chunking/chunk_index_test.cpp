/*
 * Writes a chunk index out as text, reads it back, and then tries malformed texts one at a time.
 * The text is a header line and one line per chunk with hash, size and packed size. The parser is
 * also given the file's size, against which it adds up the chunk sizes.
 */
#include "chunking/chunk_index.h"

#include <gtest/gtest.h>

namespace {

const std::string A(64, 'a');
const std::string B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string HEAD = "brevarn-chunks 1\n";

TEST(ParseChunkIndex, ReadsWhatTheWriterWrites) {
    chunking::TChunkIndex index;
    // The text has no field for offsets, so they stay 0 here and the parser adds up the sizes: the
    // second chunk starts at 65536, the third at 65536 + 262144 = 327680. A hash may appear twice,
    // and the last chunk may be as short as 1 byte.
    index.chunks = {{A, 65536, 70000, 0}, {B, 262144, 524288, 0}, {A, 1, 1, 0}};
    const std::string text = chunking::ChunkIndexText(index);
    EXPECT_EQ(text, HEAD + A + " 65536 70000\n" + B + " 262144 524288\n" + A + " 1 1\n");
    chunking::TChunkIndex read;
    std::string error;
    ASSERT_TRUE(chunking::ParseChunkIndex(text, 65536 + 262144 + 1, &read, &error)) << error;
    ASSERT_EQ(read.chunks.size(), 3u);
    EXPECT_EQ(read.chunks[1].hash, B);
    EXPECT_EQ(read.chunks[1].size, 262144u);
    EXPECT_EQ(read.chunks[1].packedsize, 524288u);
    EXPECT_EQ(read.chunks[1].offset, 65536u);
    EXPECT_EQ(read.chunks[2].offset, 65536u + 262144u);
    EXPECT_TRUE(error.empty());

    // The header alone is the index of an empty file. `read` still holds three chunks at this
    // point, so the parser has to replace them, not append.
    EXPECT_TRUE(chunking::ParseChunkIndex(HEAD, 0, &read, &error)) << error;
    EXPECT_TRUE(read.chunks.empty());
}

TEST(MaxChunkIndexSize, BoundsEveryIndexOfTheFile) {
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, chunking::MIN_CHUNK_SIZE, 5 * chunking::MIN_CHUNK_SIZE + 7}) {
        SCOPED_TRACE(size);
        // The most lines a file can have, each as long as a line can be.
        chunking::TChunkIndex index;
        // A rest below two minimum chunks goes whole into the last line: 5 * MIN_CHUNK_SIZE + 7
        // gives four lines of the minimum and one of the minimum plus 7.
        for (uint64_t left = size; left > 0;) {
            const uint64_t chunk = left >= 2 * chunking::MIN_CHUNK_SIZE ? chunking::MIN_CHUNK_SIZE : left;
            index.chunks.push_back({A, chunk, chunking::MAX_PACKED_CHUNK_SIZE, 0});
            left -= chunk;
        }
        const std::string text = chunking::ChunkIndexText(index);
        chunking::TChunkIndex read;
        std::string error;
        EXPECT_TRUE(chunking::ParseChunkIndex(text, size, &read, &error)) << error;
        EXPECT_LE(text.size(), chunking::MaxChunkIndexSize(size));
        // Keeps the bound tight as well as sufficient. The 79 is the longest possible line: 64
        // hash digits, two numbers of six digits, two spaces and the line feed.
        EXPECT_GE(text.size() + 79 + 8, chunking::MaxChunkIndexSize(size));
    }
}

TEST(ParseChunkIndex, RefusesWhatIsMalformed) {
    struct TCase {
        const char* name;
        std::string text;
        uint64_t size;
        std::string error;
    };
    const std::string LINE2 = "line 2 of the chunk index is malformed";
    const std::vector<TCase> cases = {
        {"empty", "", 0, "the chunk index has no header"},
        {"another version", "brevarn-chunks 2\n", 0, "the chunk index has no header"},
        {"header without line feed", "brevarn-chunks 1", 0, "the chunk index has no header"},
        {"carriage return", "brevarn-chunks 1\r\n", 0, "the chunk index has no header"},
        {"upper-case hash", HEAD + std::string(64, 'A') + " 5 5\n", 5, LINE2},
        {"short hash", HEAD + A.substr(1) + " 5 5\n", 5, LINE2},
        {"size 0", HEAD + A + " 0 5\n", 0, LINE2},
        {"packed size 0", HEAD + A + " 5 0\n", 5, LINE2},
        {"size above the maximum", HEAD + A + " 262145 5\n", 262145, LINE2},
        {"packed size above the bound", HEAD + A + " 5 524289\n", 5, LINE2},
        {"leading zero", HEAD + A + " 05 5\n", 5, LINE2},
        {"sign", HEAD + A + " +5 5\n", 5, LINE2},
        {"huge number", HEAD + A + " 99999999999999999999999 5\n", 5, LINE2},
        {"missing field", HEAD + A + " 5\n", 5, LINE2},
        {"extra field", HEAD + A + " 5 5 5\n", 5, LINE2},
        {"two spaces", HEAD + A + "  5 5\n", 5, LINE2},
        {"no final line feed", HEAD + A + " 5 5", 5, LINE2},
        {"empty line", HEAD + A + " 5 5\n\n", 5, "line 3 of the chunk index is malformed"},
        {"more than the file", HEAD + A + " 16384 5\n" + B + " 5 5\n", 16388,
         "the chunk index holds more than 16388 bytes"},
        {"a short chunk before the last", HEAD + A + " 16383 5\n" + B + " 5 5\n", 16388, LINE2},
        {"less than the file", HEAD + A + " 5 5\n", 6, "the chunk index holds 5 bytes, not 6"},
        {"nothing for a file", HEAD, 1, "the chunk index holds 0 bytes, not 1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        chunking::TChunkIndex index;
        std::string error;
        EXPECT_FALSE(chunking::ParseChunkIndex(c.text, c.size, &index, &error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
