/*
 * Cuts strings and files into chunks whose ends depend on their content, and compares the sizes
 * with a slow model, with fixed numbers and across edits. Sizes runs the chunker over a whole
 * buffer, PieceChunkSizes feeds the same bytes in pieces through one TChunker, and SlowChunkSizes
 * applies the rule a byte at a time. The inputs come from seeded generators, so a failure repeats.
 * The model takes its limits, masks and gear table from the header, so it follows a change to
 * them; the pinned sizes are there to show such a change.
 */
#include "chunking/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/synthetic_pack.h"

namespace {

using chunking::AVERAGE_CHUNK_SIZE;
using chunking::MAX_CHUNK_SIZE;
using chunking::MIN_CHUNK_SIZE;

// The pointer belongs to the string, which must outlive it and stay unchanged while the chunker
// reads.
const unsigned char* Bytes(const std::string& data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

// The rule of the header, one byte at a time and hashing every byte from the
// chunk's start, without the fast chunker's skipping.
std::vector<uint64_t> SlowChunkSizes(const std::string& data) {
    std::vector<uint64_t> sizes;
    uint64_t length = 0;
    uint64_t hash = 0;
    for (unsigned char byte : data) {
        // The shift pushes a byte's gear value out of the 64-bit hash after 64 more bytes, so the
        // hash depends on at most the last 64 bytes.
        hash = (hash << 1) + chunking::GEAR[byte];
        ++length;
        // The length already counts this byte, so the byte that brings the chunk to
        // AVERAGE_CHUNK_SIZE is the first one judged by MASK_LARGE.
        const uint64_t mask = length < AVERAGE_CHUNK_SIZE ? chunking::MASK_SMALL : chunking::MASK_LARGE;
        // Below the minimum a matching hash is ignored; at the maximum the cut comes whatever the
        // hash is.
        if ((length >= MIN_CHUNK_SIZE && (hash & mask) == 0) || length == MAX_CHUNK_SIZE) {
            sizes.push_back(length);
            length = 0;
            // With a fresh hash a cut depends on nothing before its own chunk, which is what lets
            // the cuts agree again after an edit.
            hash = 0;
        }
    }
    // The tail may be shorter than the minimum, and empty data has no tail at all.
    if (length > 0) {
        sizes.push_back(length);
    }
    return sizes;
}

// Keeps one chunker over all pieces, so a chunk may span several pieces and a piece may hold
// several chunks. With pieces of 4096 bytes, a first chunk of 70000 bytes has 69632 bytes pending
// after 17 pieces; the next scan takes 368 more and reports the boundary.
std::vector<uint64_t> PieceChunkSizes(const std::string& data, size_t piece) {
    std::vector<uint64_t> sizes;
    chunking::TChunker chunker;
    for (size_t at = 0; at < data.size();) {
        const size_t length = std::min(piece, data.size() - at);
        size_t done = 0;
        while (done < length) {
            bool boundary = false;
            // Read before the scan, because a boundary closes the chunk and the pending count then
            // no longer covers it.
            const uint64_t before = chunker.pending();
            const size_t taken = chunker.scan(Bytes(data) + at + done, length - done, &boundary);
            done += taken;
            if (boundary) {
                sizes.push_back(before + taken);
            }
        }
        at += length;
    }
    if (chunker.pending() > 0) {
        sizes.push_back(chunker.pending());
    }
    return sizes;
}

std::vector<uint64_t> Sizes(const std::string& data) {
    return chunking::ChunkSizes(Bytes(data), data.size());
}

// NextRandom advances the state at each call, so the entries must be compared in index order from
// 0.
TEST(GearTable, IsSplitmix64SeededWithZero) {
    uint64_t state = 0;
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(chunking::GEAR[i], test_support::NextRandom(&state)) << i;
    }
}

TEST(ChunkSizes, RespectTheLimitsAndMatchTheSlowRule) {
    struct TCase {
        const char* name;
        std::string data;
    };
    // The sizes lie on both sides of the limits. The 3 * MAX_CHUNK_SIZE + 5 zeros come out as
    // three chunks of the maximum and a tail of 5 bytes.
    const std::vector<TCase> cases = {
        {"empty", ""},
        {"one byte", "x"},
        {"below the minimum", test_support::RandomBytes(MIN_CHUNK_SIZE - 1, 1)},
        {"exactly the minimum", test_support::RandomBytes(MIN_CHUNK_SIZE, 2)},
        {"exactly the maximum", test_support::RandomBytes(MAX_CHUNK_SIZE, 3)},
        {"one past the maximum", test_support::RandomBytes(MAX_CHUNK_SIZE + 1, 4)},
        {"a long run of zeros", std::string(3 * MAX_CHUNK_SIZE + 5, '\0')},
        {"a long run of one byte", std::string(2 * MAX_CHUNK_SIZE, '\xa5')},
        {"random", test_support::RandomBytes(4 * 1024 * 1024, 5)},
        {"text", test_support::TextBytes(2 * 1024 * 1024, 6)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> sizes = Sizes(c.data);
        EXPECT_EQ(sizes, SlowChunkSizes(c.data));
        uint64_t total = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_LE(sizes[i], MAX_CHUNK_SIZE);
            EXPECT_GT(sizes[i], 0u);
            // The last chunk ends with the data and not at a cut, so it alone may be below the
            // minimum.
            if (i + 1 < sizes.size()) {
                EXPECT_GE(sizes[i], MIN_CHUNK_SIZE);
            }
            total += sizes[i];
        }
        // No byte is dropped or counted twice.
        EXPECT_EQ(total, c.data.size());
    }
    EXPECT_TRUE(Sizes("").empty());
    EXPECT_EQ(Sizes(std::string(MIN_CHUNK_SIZE - 1, 'a')), std::vector<uint64_t>{MIN_CHUNK_SIZE - 1});
    // One byte repeated never matches a mask, so it is cut at the maximum.
    EXPECT_EQ(Sizes(std::string(2 * MAX_CHUNK_SIZE + 1, '\0')),
              (std::vector<uint64_t>{MAX_CHUNK_SIZE, MAX_CHUNK_SIZE, 1}));
}

TEST(ChunkSizes, AverageNearTheTarget) {
    const std::string data = test_support::RandomBytes(16 * 1024 * 1024, 7);
    const std::vector<uint64_t> sizes = Sizes(data);
    // The tail counts as a chunk here and pulls the average down a little, which the wide bounds
    // of half to one and a half times the target absorb.
    const uint64_t average = data.size() / sizes.size();
    EXPECT_GT(average, AVERAGE_CHUNK_SIZE / 2);
    EXPECT_LT(average, AVERAGE_CHUNK_SIZE * 3 / 2);
}

TEST(TChunker, SameBoundariesWhateverThePieces) {
    const std::string data = test_support::SyntheticPack(3 * 1024 * 1024, 8, 100, 200 * 1024);
    const std::vector<uint64_t> whole = Sizes(data);
    // A piece of 1 byte makes the chunker carry its state over every byte, while the last two
    // sizes put whole chunks inside one call.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{4096}, size_t{65537},
                         size_t{MAX_CHUNK_SIZE}, data.size()}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(PieceChunkSizes(data, piece), whole);
    }
}

// The SHA-256 of every chunk of `data`.
std::vector<std::string> ChunkHashes(const std::string& data) {
    std::vector<std::string> hashes;
    size_t at = 0;
    for (uint64_t size : Sizes(data)) {
        hashes.push_back(update::Sha256Hex(data.data() + at, size));
        // Chunks lie end to end, so the sum of the sizes so far is the offset of the next one.
        at += size;
    }
    return hashes;
}

TEST(ChunkSizes, RealignAfterAnEdit) {
    const std::string original = test_support::SyntheticPack(8 * 1024 * 1024, 9, 4096, 512 * 1024);
    const size_t middle = original.size() / 2 + 12345;
    struct TEdit {
        const char* name;
        std::string edited;
        size_t touched;  // bytes of the original the edit changes or moves apart
    };
    // Flipping a bit always changes the byte, where a random byte could equal the old one. The
    // byte inserted at the start moves all the others by one, so it passes only if the cuts follow
    // the content and not the offset.
    const std::vector<TEdit> edits = {
        {"64 KiB overwritten", original.substr(0, middle) + test_support::RandomBytes(65536, 10) +
                                   original.substr(middle + 65536),
         65536},
        {"1000 bytes inserted",
         original.substr(0, middle) + test_support::RandomBytes(1000, 11) + original.substr(middle), 1000},
        {"5000 bytes deleted", original.substr(0, middle) + original.substr(middle + 5000), 5000},
        {"one byte changed",
         original.substr(0, middle) + static_cast<char>(original[middle] ^ 1) + original.substr(middle + 1), 1},
        {"one byte inserted at the start", "x" + original, 1},
        {"one byte deleted at the end", original.substr(0, original.size() - 1), 1},
    };
    const std::vector<std::string> before = ChunkHashes(original);
    const std::set<std::string> old(before.begin(), before.end());
    for (const TEdit& edit : edits) {
        SCOPED_TRACE(edit.name);
        const std::vector<std::string> after = ChunkHashes(edit.edited);
        size_t fresh = 0;
        for (const std::string& hash : after) {
            // Counts each occurrence in the edited data, so a new chunk that appears twice adds
            // two.
            fresh += old.count(hash) == 0 ? 1 : 0;
        }
        // The chunk holding the edit, a neighbour or two until the cuts agree
        // again, and the chunks the new bytes themselves fill.
        EXPECT_LE(fresh, 4 + edit.touched / MIN_CHUNK_SIZE);
        EXPECT_GE(after.size() - fresh, after.size() * 9 / 10);
    }
}

TEST(ChunkSizes, PinnedBoundariesOfAFixedInput) {
    // Publisher and launchers must cut identically for ever: these sizes
    // change only when the parameters or the gear table do, which breaks
    // every published chunk index.
    const std::string data = test_support::RandomBytes(1024 * 1024, 0x42726576);
    // The thirteen sizes add up to 1048576, and the last is the tail. They also hang on
    // RandomBytes giving the same bytes for this seed.
    const std::vector<uint64_t> expected = {79705, 75238, 67189, 88204, 74814, 93979, 79392, 66107,
                                            134040, 71876, 87485, 70127, 60420};
    EXPECT_EQ(Sizes(data), expected);
}

TEST(ChunkFile, HashesEveryChunkOfAFile) {
    publish_test::TTempFolder temp;
    const std::string data = test_support::SyntheticPack(2 * 1024 * 1024 + 77, 12, 1000, 300 * 1024);
    publish_test::WriteFile(temp / "pack.bin", data);
    std::vector<chunking::TChunk> chunks;
    std::string error;
    uint64_t reported = 0;
    // Returning true lets the chunking go on; only the last reported count is kept, and it must
    // cover the whole file.
    ASSERT_TRUE(chunking::ChunkFile(disk::Wide(temp / "pack.bin"), &chunks, &error, [&](uint64_t done) {
        reported = done;
        return true;
    })) << error;
    EXPECT_EQ(reported, data.size());
    const std::vector<uint64_t> sizes = Sizes(data);
    // The loop below indexes both lists with one counter, so unequal lengths must end the test
    // here.
    ASSERT_EQ(chunks.size(), sizes.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].offset, offset);
        EXPECT_EQ(chunks[i].size, sizes[i]);
        EXPECT_EQ(chunks[i].hash, update::Sha256Hex(data.data() + offset, sizes[i]));
        offset += sizes[i];
    }

    // An empty file is a success without chunks, not an error. The call also shows that the
    // progress callback may be left out.
    publish_test::WriteFile(temp / "empty", "");
    chunks.clear();
    EXPECT_TRUE(chunking::ChunkFile(disk::Wide(temp / "empty"), &chunks, &error));
    EXPECT_TRUE(chunks.empty());

    error.clear();
    EXPECT_FALSE(chunking::ChunkFile(disk::Wide(temp / "missing"), &chunks, &error));
    // The slash binds tighter than the plus, so the text is appended to the finished path.
    EXPECT_EQ(error, temp / "missing" + " cannot be read");
    // The error still holds the previous message here, so the exact comparison below also requires
    // that it is replaced and not extended.
    EXPECT_FALSE(chunking::ChunkFile(disk::Wide(temp / "pack.bin"), &chunks, &error,
                                     [](uint64_t) { return false; }));
    EXPECT_EQ(error, temp / "pack.bin" + " was not chunked: stopped");
}

}  // namespace
