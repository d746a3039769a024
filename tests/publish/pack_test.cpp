#include "tools/publish/pack.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <random>

#include "crypto/sha256.h"
#include "lzma/unpack.h"
#include "tests/publish/publish_fixture.h"

namespace {

using namespace publish_test;

std::string Random(size_t size) {
    std::mt19937 random(42);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

// liblzma's own .lzma reader, as an independent check of the format.
std::string ReadWithLiblzma(const std::string& packed) {
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_decoder(&stream, UINT64_MAX), LZMA_OK);
    std::string out(1 << 22, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(packed.data());
    stream.avail_in = packed.size();
    stream.next_out = reinterpret_cast<uint8_t*>(out.data());
    stream.avail_out = out.size();
    EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(stream.total_out);
    lzma_end(&stream);
    return out;
}

uint32_t DictionarySize(const std::string& packed) {
    uint32_t size = 0;
    for (int i = 4; i >= 1; --i) {
        size = size << 8 | static_cast<unsigned char>(packed[static_cast<size_t>(i)]);
    }
    return size;
}

TEST(PackFile, PacksDeterministicallyIntoDataBothUnpackersRead) {
    struct TCase {
        const char* what;
        std::string content;
        int preset;
        uint32_t dictionary;  // cut to the content, never above the preset's
    };
    const TCase cases[] = {
        {"one byte", "x", 6, 4096},
        {"text", TextLike(100000, 1), 6, 131072},
        {"incompressible", Random(300000), 9, 524288},
        {"larger than preset 0's dictionary", TextLike(1 << 20, 2), 0, 262144},
    };
    for (const TCase& c : cases) {
        TTempFolder temp;
        WriteFile(temp / "source", c.content);
        publish::TPackedFile packed;
        std::string error;
        ASSERT_TRUE(publish::PackFile(temp / "source", c.preset, temp / "packed", &packed, nullptr, &error)) << error;
        std::string bytes = ReadFile(temp / "packed");
        EXPECT_EQ(packed.packedSize, bytes.size()) << c.what;
        EXPECT_EQ(packed.packedHash, update::Sha256Hex(bytes.data(), bytes.size())) << c.what;
        EXPECT_EQ(packed.unpackedSize, c.content.size()) << c.what;
        EXPECT_EQ(packed.unpackedHash, update::Sha256Hex(c.content.data(), c.content.size())) << c.what;
        EXPECT_EQ(DictionarySize(bytes), c.dictionary) << c.what;

        std::string unpacked;
        EXPECT_TRUE(UnpackLzmaAlone(bytes.data(), bytes.size(), c.content.size(), &unpacked)) << c.what;
        EXPECT_EQ(unpacked, c.content) << c.what;
        EXPECT_EQ(ReadWithLiblzma(bytes), c.content) << c.what;

        std::string fromBuffer;
        ASSERT_TRUE(publish::PackBuffer(c.content, c.preset, &fromBuffer, &error)) << error;
        EXPECT_EQ(fromBuffer, bytes) << c.what;
        EXPECT_TRUE(publish::CheckPackedFile(temp / "packed", "source", packed, &error)) << error;
    }
}

TEST(PackFile, KeepsAnEmptyFileEmpty) {
    TTempFolder temp;
    WriteFile(temp / "source", "");
    publish::TPackedFile packed;
    std::string error;
    ASSERT_TRUE(publish::PackFile(temp / "source", 6, temp / "packed", &packed, nullptr, &error)) << error;
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(packed.packedHash, empty);
    EXPECT_EQ(packed.unpackedHash, empty);
    EXPECT_EQ(packed.packedSize, 0u);
    EXPECT_EQ(fs::file_size(temp / "packed"), 0u);
    EXPECT_TRUE(publish::CheckPackedFile(temp / "packed", "source", packed, &error)) << error;
}

TEST(CheckPackedFile, RefusesFilesThatDoNotReadBackOrUnpack) {
    TTempFolder temp;
    std::string content = TextLike(50000, 3);
    WriteFile(temp / "source", content);
    publish::TPackedFile packed;
    std::string error;
    ASSERT_TRUE(publish::PackFile(temp / "source", 6, temp / "packed", &packed, nullptr, &error)) << error;
    std::string good = ReadFile(temp / "packed");

    struct TCase {
        const char* what;
        std::string bytes;
        std::function<void(publish::TPackedFile&)> describe;  // the entry it is checked against
        const char* reason;
    };
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x10;
    std::string cut = good.substr(0, good.size() - 1);
    const TCase cases[] = {
        {"a changed byte", flipped, [](publish::TPackedFile&) {}, "does not read back as written"},
        {"one byte short", cut, [](publish::TPackedFile&) {}, "does not read back as written"},
        {"damaged stream, matching hash", flipped,
         [&](publish::TPackedFile& p) { p.packedHash = update::Sha256Hex(flipped.data(), flipped.size()); },
         "does not unpack to its content"},
        {"wrong unpacked size", good, [](publish::TPackedFile& p) { p.unpackedSize += 1; },
         "does not unpack to its content"},
        {"wrong unpacked hash", good, [](publish::TPackedFile& p) { p.unpackedHash[0] ^= 1; },
         "does not unpack to its content"},
        {"data for an empty file", good,
         [](publish::TPackedFile& p) { p.unpackedSize = 0; }, "does not unpack to its content"},
    };
    for (const TCase& c : cases) {
        WriteFile(temp / "check", c.bytes);
        publish::TPackedFile expected = packed;
        c.describe(expected);
        EXPECT_FALSE(publish::CheckPackedFile(temp / "check", "source", expected, &error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find("of source"), std::string::npos) << error;
    }
}

}  // namespace
