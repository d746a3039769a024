#include "lzma/unpack.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t HEADER_SIZE = 13;

std::string RunEncoder(lzma_stream* stream, const std::string& payload) {
    std::string packed(payload.size() + payload.size() / 2 + 1024, '\0');
    stream->next_in = reinterpret_cast<const uint8_t*>(payload.data());
    stream->avail_in = payload.size();
    stream->next_out = reinterpret_cast<uint8_t*>(packed.data());
    stream->avail_out = packed.size();
    lzma_ret ret;
    do {
        ret = lzma_code(stream, LZMA_FINISH);
    } while (ret == LZMA_OK);
    EXPECT_EQ(ret, LZMA_STREAM_END);
    packed.resize(stream->total_out);
    lzma_end(stream);
    return packed;
}

// A .lzma file as the usual tools write it: end marker, size field "unknown".
std::string PackWithMarker(const std::string& payload) {
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, 6));
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
    return RunEncoder(&stream, payload);
}

// A .lzma file whose stream stops at the last byte without an end marker, as
// writers that store the size in the header produce it.
std::string PackWithoutMarker(const std::string& payload) {
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, 6));
    options.ext_flags = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&stream, filters), LZMA_OK);
    const std::string raw = RunEncoder(&stream, payload);

    lzma_filter plain = {LZMA_FILTER_LZMA1, &options};
    std::string header(HEADER_SIZE, '\0');
    EXPECT_EQ(lzma_properties_encode(&plain, reinterpret_cast<uint8_t*>(header.data())), LZMA_OK);
    for (int i = 0; i < 8; ++i) {
        header[5 + i] = static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    return header + raw;
}

void SetSizeField(std::string* packed, uint64_t size) {
    for (int i = 0; i < 8; ++i) {
        (*packed)[5 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
}

struct TPayload {
    const char* name;
    std::string bytes;
};

std::vector<TPayload> Payloads() {
    std::string repeated;
    for (int i = 0; i < 3000; ++i) {
        repeated += "abc";  // ends inside one long match
    }
    std::string mixed;
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        mixed += (i % 3 == 0) ? static_cast<char>(random() & 0xFF) : "the quick brown fox "[i % 20];
    }
    std::string noise;
    for (int i = 0; i < 4096; ++i) {
        noise += static_cast<char>(random() & 0xFF);
    }
    return {{"empty", ""}, {"one byte", "x"}, {"repeated", repeated}, {"mixed", mixed}, {"noise", noise}};
}

bool Unpack(const std::string& packed, unsigned long unpackedSize, std::string* out) {
    *out = "left over from an earlier call";
    return UnpackLzmaAlone(packed.data(), packed.size(), unpackedSize, out);
}

TEST(UnpackLzmaAlone, UnpacksExactSizeWithAndWithoutEndMarker) {
    for (const TPayload& payload : Payloads()) {
        for (bool marker : {true, false}) {
            SCOPED_TRACE(std::string(payload.name) + (marker ? ", end marker" : ", no end marker"));
            const std::string packed = marker ? PackWithMarker(payload.bytes) : PackWithoutMarker(payload.bytes);
            std::string out;
            ASSERT_TRUE(Unpack(packed, payload.bytes.size(), &out));
            EXPECT_EQ(out, payload.bytes);
        }
    }
}

TEST(UnpackLzmaAlone, RefusesStreamsOneByteLongerOrShorter) {
    for (const TPayload& payload : Payloads()) {
        for (bool marker : {true, false}) {
            SCOPED_TRACE(std::string(payload.name) + (marker ? ", end marker" : ", no end marker"));
            const std::string packed = marker ? PackWithMarker(payload.bytes) : PackWithoutMarker(payload.bytes);
            const unsigned long size = payload.bytes.size();
            std::string out;
            EXPECT_FALSE(Unpack(packed, size + 1, &out));
            EXPECT_TRUE(out.empty());
            if (size > 0) {
                EXPECT_FALSE(Unpack(packed, size - 1, &out));
                EXPECT_TRUE(out.empty());
            }
        }
    }
}

TEST(UnpackLzmaAlone, IgnoresTheHeaderSizeField) {
    const std::string payload = Payloads()[3].bytes;
    for (bool marker : {true, false}) {
        for (uint64_t field : {uint64_t{0}, uint64_t{payload.size() - 1}, uint64_t{payload.size() + 1},
                               uint64_t{1} << 40, UINT64_MAX}) {
            SCOPED_TRACE(std::to_string(field) + (marker ? ", end marker" : ", no end marker"));
            std::string packed = marker ? PackWithMarker(payload) : PackWithoutMarker(payload);
            SetSizeField(&packed, field);
            std::string out;
            ASSERT_TRUE(Unpack(packed, payload.size(), &out));
            EXPECT_EQ(out, payload);
        }
    }
}

TEST(UnpackLzmaAlone, IgnoresBytesAfterTheEndMarker) {
    const std::string payload = Payloads()[3].bytes;
    const std::string packed = PackWithMarker(payload) + "trailing bytes";
    std::string out;
    ASSERT_TRUE(Unpack(packed, payload.size(), &out));
    EXPECT_EQ(out, payload);
}

TEST(UnpackLzmaAlone, RefusesDamagedInput) {
    const std::string payload = Payloads()[3].bytes;
    const std::string withMarker = PackWithMarker(payload);
    const std::string withoutMarker = PackWithoutMarker(payload);
    std::string badProperties = withMarker;
    badProperties[0] = static_cast<char>(225);  // lc/lp/pb byte beyond its range

    struct TCase {
        const char* name;
        std::string packed;
        unsigned long size;
    };
    const std::vector<TCase> cases = {
        {"12 bytes", withMarker.substr(0, 12), 0},
        {"header only", withMarker.substr(0, HEADER_SIZE), 0},
        {"stream too short to start", withMarker.substr(0, HEADER_SIZE + 4), 0},
        {"truncated, end marker", withMarker.substr(0, withMarker.size() - 1), payload.size()},
        {"truncated, no end marker", withoutMarker.substr(0, withoutMarker.size() - 1), payload.size()},
        {"half the stream", withMarker.substr(0, withMarker.size() / 2), payload.size()},
        {"unsupported properties", badProperties, payload.size()},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::string out;
        EXPECT_FALSE(Unpack(test.packed, test.size, &out));
        EXPECT_TRUE(out.empty());
    }
}

// The smallest stream there is: the range coder's five starting bytes, all
// zero, which end at once without an end marker. Only the property byte
// varies, so a refusal can come from nothing else. liblzma decodes lc + lp
// up to 4 only.
TEST(UnpackLzmaAlone, PropertyByteDecidesAloneOnAnEmptyStream) {
    struct TCase {
        int lc;
        int lp;
        int pb;
        bool accepted;
    };
    const TCase cases[] = {
        {3, 0, 2, true}, {0, 0, 0, true}, {4, 0, 4, true}, {0, 4, 0, true}, {2, 2, 1, true},
        {4, 1, 0, false}, {1, 4, 0, false}, {8, 0, 0, false}, {0, 0, 5, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("lc " + std::to_string(c.lc) + " lp " + std::to_string(c.lp) + " pb " + std::to_string(c.pb));
        std::string packed = {static_cast<char>((c.pb * 5 + c.lp) * 9 + c.lc), 0, 0, 1, 0};
        packed += std::string(8, '\xFF') + std::string(5, '\0');
        std::string out;
        EXPECT_EQ(Unpack(packed, 0, &out), c.accepted);
        EXPECT_TRUE(out.empty());
    }
}

// The length bounds the read even when valid bytes follow in memory.
TEST(UnpackLzmaAlone, ReadsNoFurtherThanTheGivenLength) {
    const std::string payload = Payloads()[3].bytes;
    const std::string packed = PackWithMarker(payload);
    for (unsigned long length : {12UL, 13UL, static_cast<unsigned long>(packed.size() - 1)}) {
        SCOPED_TRACE(length);
        std::string out = "left over";
        EXPECT_FALSE(UnpackLzmaAlone(packed.data(), length, payload.size(), &out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(UnpackLzmaAlone, RefusesAnUnpackedSizeNoBufferCanHold) {
    const std::string packed = PackWithMarker("x");
    std::string out;
    EXPECT_FALSE(Unpack(packed, ~0UL, &out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
