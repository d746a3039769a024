/*
 * Checks the two ways of unpacking a .lzma file, from memory with UnpackLzmaAlone and in pieces
 * with UnpackLzmaAloneStream, against input that liblzma packs on the spot. The packing helpers
 * produce files with and without an end marker, and the tests then cut, extend or alter them. A
 * source and a sink stand at the two ends of the streaming form, deliver or refuse pieces on
 * demand and count calls that come too late. Many tests go through a helper that runs both forms
 * on the same input and compares their verdicts and bytes. The random payloads come from fixed
 * seeds, so a failure repeats from run to run.
 */
#include "lzma/unpack.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Five property bytes (lc/lp/pb and the dictionary size) and eight bytes of unpacked size.
constexpr size_t HEADER_SIZE = 13;

// Takes a stream whose encoder is already set up, packs the whole payload in one go and frees the
// encoder, so the stream is spent afterwards. The output room is one and a half times the payload
// plus 1024 bytes, which leaves 1024 bytes even for an empty payload.
std::string RunEncoder(lzma_stream* stream, const std::string& payload) {
    std::string packed(payload.size() + payload.size() / 2 + 1024, '\0');
    stream->next_in = reinterpret_cast<const uint8_t*>(payload.data());
    stream->avail_in = payload.size();
    stream->next_out = reinterpret_cast<uint8_t*>(packed.data());
    stream->avail_out = packed.size();
    lzma_ret ret;
    // All input is present from the start, hence LZMA_FINISH on each call. If the output room ran
    // out, lzma_code would end the loop with an error instead of LZMA_OK, and the check below
    // would report it.
    do {
        ret = lzma_code(stream, LZMA_FINISH);
    } while (ret == LZMA_OK);
    EXPECT_EQ(ret, LZMA_STREAM_END);
    packed.resize(stream->total_out);
    lzma_end(stream);
    return packed;
}

// A .lzma file as the usual tools write it: end marker, size field "unknown".
std::string PackWithMarker(const std::string& payload, uint32_t preset = 6) {
    // lzma_lzma_preset returns true on failure, so false is the good answer here.
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, preset));
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
    return RunEncoder(&stream, payload);
}

// A .lzma file whose stream stops at the last byte without an end marker, as
// writers that store the size in the header produce it.
std::string PackWithoutMarker(const std::string& payload) {
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, 6));
    // Without the flag that allows an end marker, the LZMA1EXT encoder simply stops after the last
    // byte of data.
    options.ext_flags = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&stream, filters), LZMA_OK);
    const std::string raw = RunEncoder(&stream, payload);

    // The raw encoder writes no header, so it is built by hand: the property bytes go to positions
    // 0 to 4, the size follows from position 5.
    lzma_filter plain = {LZMA_FILTER_LZMA1, &options};
    std::string header(HEADER_SIZE, '\0');
    EXPECT_EQ(lzma_properties_encode(&plain, reinterpret_cast<uint8_t*>(header.data())), LZMA_OK);
    // The size is stored lowest byte first: 20000 is 0x4E20, so header[5] becomes 0x20, header[6]
    // becomes 0x4E and the rest stay 0.
    for (int i = 0; i < 8; ++i) {
        header[5 + i] = static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    return header + raw;
}

// Overwrites bytes 5 to 12 in place, lowest byte first, so `packed` must hold at least the whole
// header. A size of 1 << 40 puts a 1 in byte 10 and zeros in the others.
void SetSizeField(std::string* packed, uint64_t size) {
    for (int i = 0; i < 8; ++i) {
        (*packed)[5 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
}

struct TPayload {
    const char* name;
    std::string bytes;
};

// The order matters: tests pick "repeated" as entry 2 and "mixed" as entry 3. Both random payloads
// draw from one generator, so a change to the number of draws for "mixed" changes "noise" too.
std::vector<TPayload> Payloads() {
    std::string repeated;
    for (int i = 0; i < 3000; ++i) {
        repeated += "abc";  // ends inside one long match
    }
    std::string mixed;
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        // The text is 20 characters long, so i % 20 stays inside it. Every third byte is random,
        // which gives the encoder both literals and matches to write.
        mixed += (i % 3 == 0) ? static_cast<char>(random() & 0xFF) : "the quick brown fox "[i % 20];
    }
    std::string noise;
    for (int i = 0; i < 4096; ++i) {
        noise += static_cast<char>(random() & 0xFF);
    }
    return {{"empty", ""}, {"one byte", "x"}, {"repeated", repeated}, {"mixed", mixed}, {"noise", noise}};
}

// Hands out `bytes` in pieces of at most `piece` bytes (and never more than
// asked for), then 0; from `failAt` on it fails instead. Counts what it gave.
struct TSource {
    // Tests fill these fields by position, as in {input, piece, SIZE_MAX, split}, so their order
    // must stay as it is.
    std::string bytes;
    size_t piece = 1 << 20;
    size_t failAt = SIZE_MAX;
    size_t first = SIZE_MAX;  // size of the first piece, if other than `piece`
    size_t position = 0;
    int callsAfterEnd = 0;  // calls after a 0 or a failure was returned
    bool over = false;
    unsigned long largestCapacity = 0;

    // The returned function works on this object through `this`, so the source must outlive it and
    // stay where it is.
    TLzmaRead reader() {
        return [this](char* buffer, unsigned long capacity) -> long long {
            largestCapacity = std::max(largestCapacity, capacity);
            if (over) {
                ++callsAfterEnd;
            }
            // Checked before the end of the data, so with `failAt` equal to the size of `bytes`
            // the read after the last byte fails instead of returning 0.
            if (position >= failAt) {
                over = true;
                return -1;
            }
            // The smallest limit wins. With `piece` 100 and `failAt` 5 the first call gives 5
            // bytes and the second fails. `first` counts only while nothing has been given and
            // only if it is below `piece`.
            const size_t count = std::min({position == 0 ? std::min(first, piece) : piece,
                                           static_cast<size_t>(capacity), bytes.size() - position,
                                           failAt - position});
            std::memcpy(buffer, bytes.data() + position, count);
            position += count;
            over = over || count == 0;
            return static_cast<long long>(count);
        };
    }
};

// Collects the pieces the streaming form hands out; refuses piece
// `refuseAt` (counted from 0) and counts calls after that.
struct TSink {
    std::string bytes;
    size_t pieces = 0;
    unsigned long largestPiece = 0;
    size_t refuseAt = SIZE_MAX;
    int callsAfterRefusal = 0;

    // Like the reader, it refers to this object and must not outlive it.
    TLzmaWrite writer() {
        return [this](const char* data, unsigned long length) {
            // The refused call itself raises `pieces` to refuseAt + 1, so only calls after it
            // count here. With the default SIZE_MAX nothing is refused.
            if (pieces > refuseAt) {
                ++callsAfterRefusal;
            }
            EXPECT_GT(length, 0UL);
            largestPiece = std::max(largestPiece, length);
            bytes.append(data, length);
            // Compares the number of this piece and then counts it, so a refused piece is included
            // in both `pieces` and `bytes`.
            return pieces++ != refuseAt;
        };
    }
};

// Every case of the in-memory form runs through the streaming form too, with
// the input delivered whole, a byte at a time and in odd pieces, and the two
// must agree: the same files accepted, with the same bytes.
bool Unpack(const std::string& packed, unsigned long unpackedSize, std::string* out) {
    *out = "left over from an earlier call";
    // The old text in `out` makes a call that forgets to clear it visible: callers expect `out` to
    // be empty after a refusal.
    const bool unpacked = UnpackLzmaAlone(packed.data(), packed.size(), unpackedSize, out);
    // In pieces of 7 the 13-byte header is split over two reads, and with single bytes every
    // boundary in the file is also a boundary between reads.
    for (size_t piece : {size_t{1} << 20, size_t{1}, size_t{7}, size_t{4093}}) {
        SCOPED_TRACE("streamed in pieces of " + std::to_string(piece));
        TSource source{packed, piece};
        TSink sink;
        const TUnpackResult result = UnpackLzmaAloneStream(source.reader(), unpackedSize, sink.writer());
        // A refusal has to be DAMAGED, not one of the read or write failures, since this source
        // and sink never fail. The sink's bytes are compared only on success; nothing is asserted
        // about pieces handed out before damage was found.
        EXPECT_EQ(result, unpacked ? TUnpackResult::UNPACKED : TUnpackResult::DAMAGED);
        if (unpacked) {
            EXPECT_EQ(sink.bytes, *out);
        }
        // Once the source has returned 0, the input is over and must not be asked for again.
        EXPECT_EQ(source.callsAfterEnd, 0);
    }
    return unpacked;
}

// Covers both ways a stream can end for each payload, including the empty one.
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

// The size given by the caller must be met exactly, whichever way the stream ends.
TEST(UnpackLzmaAlone, RefusesStreamsOneByteLongerOrShorter) {
    for (const TPayload& payload : Payloads()) {
        for (bool marker : {true, false}) {
            SCOPED_TRACE(std::string(payload.name) + (marker ? ", end marker" : ", no end marker"));
            const std::string packed = marker ? PackWithMarker(payload.bytes) : PackWithoutMarker(payload.bytes);
            const unsigned long size = payload.bytes.size();
            std::string out;
            EXPECT_FALSE(Unpack(packed, size + 1, &out));
            EXPECT_TRUE(out.empty());
            // An empty payload has no shorter size: 0 - 1 would wrap round to the largest unsigned
            // long.
            if (size > 0) {
                EXPECT_FALSE(Unpack(packed, size - 1, &out));
                EXPECT_TRUE(out.empty());
            }
        }
    }
}

// Only the caller's size decides. The field is set to 0, to one below and one above the real
// 20000, to 1 << 40 and to all ones, which means "unknown".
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
    // The byte is (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first
    // value out of range.
    badProperties[0] = static_cast<char>(225);  // lc/lp/pb byte beyond its range

    struct TCase {
        const char* name;
        std::string packed;
        unsigned long size;
    };
    // The first three cases ask for 0 bytes, so that missing output cannot be the reason for the
    // refusal. Four bytes after the header are one short of the five the range coder starts with.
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
        // For lc 3, lp 0, pb 2 the first byte is (2 * 5 + 0) * 9 + 3 = 93. The next four are the
        // dictionary size, lowest byte first: 0x10000, or 64 KiB.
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
    // One byte short of the header, the bare header, and all but the last byte. The in-memory form
    // gets a pointer into the full file, while the source below gets a copy that really ends
    // there.
    for (unsigned long length : {12UL, 13UL, static_cast<unsigned long>(packed.size() - 1)}) {
        SCOPED_TRACE(length);
        std::string out = "left over";
        EXPECT_FALSE(UnpackLzmaAlone(packed.data(), length, payload.size(), &out));
        EXPECT_TRUE(out.empty());
        TSource source{packed.substr(0, length)};
        TSink sink;
        EXPECT_EQ(UnpackLzmaAloneStream(source.reader(), payload.size(), sink.writer()), TUnpackResult::DAMAGED);
    }
}

// With ~0UL, the largest unsigned long, the request must end as an ordinary refusal in both forms.
TEST(UnpackLzmaAlone, RefusesAnUnpackedSizeNoBufferCanHold) {
    const std::string packed = PackWithMarker("x");
    std::string out;
    EXPECT_FALSE(Unpack(packed, ~0UL, &out));
    EXPECT_TRUE(out.empty());
}

// Fed a byte at a time, the streaming form stops asking soon after the end of
// the stream, whether an end marker or the stated size ends it: the bytes
// after it are neither needed nor read.
TEST(UnpackLzmaAloneStream, StopsReadingAtTheEndOfTheStream) {
    const std::string payload = Payloads()[3].bytes;
    for (bool marker : {true, false}) {
        SCOPED_TRACE(marker ? "end marker" : "no end marker");
        const std::string packed = marker ? PackWithMarker(payload) : PackWithoutMarker(payload);
        // One byte per read makes `position` the exact number of bytes asked for.
        TSource source{packed + std::string(100000, 'T'), 1};
        TSink sink;
        ASSERT_EQ(UnpackLzmaAloneStream(source.reader(), payload.size(), sink.writer()), TUnpackResult::UNPACKED);
        EXPECT_EQ(sink.bytes, payload);
        // The whole stream has to be read, and up to 1024 bytes beyond it are tolerated, a small
        // part of the 100000 that follow.
        EXPECT_GE(source.position, packed.size());
        EXPECT_LE(source.position, packed.size() + 1024);
    }
}

// Where one read ends and the next begins must not matter, least of all in the
// stream's last bytes, where liblzma's decoder is touchy about it.
TEST(UnpackLzmaAloneStream, EverySplitOfTheInputGivesTheSameResult) {
    // Each split costs three unpackings, so the inputs have to pack into few bytes; "repeated"
    // shrinks well despite its 9000 bytes.
    const std::string payloads[] = {"", "x", Payloads()[2].bytes};
    for (const std::string& payload : payloads) {
        for (bool marker : {true, false}) {
            const std::string packed = marker ? PackWithMarker(payload) : PackWithoutMarker(payload);
            for (const std::string& input : {packed, packed + "trailing bytes"}) {
                // The size that is one too large shows that refusals, too, do not depend on the
                // split.
                for (unsigned long size : {static_cast<unsigned long>(payload.size()),
                                           static_cast<unsigned long>(payload.size() + 1)}) {
                    std::string expected;
                    const bool accepted = UnpackLzmaAlone(input.data(), input.size(), size, &expected);
                    EXPECT_EQ(accepted, size == payload.size());
                    // Starts at 1 because a first piece of 0 bytes would mean the end of the
                    // input.
                    for (size_t split = 1; split <= input.size(); ++split) {
                        for (size_t piece : {size_t{1} << 20, size_t{1}, size_t{3}}) {
                            SCOPED_TRACE(std::to_string(payload.size()) + " bytes, " +
                                         (marker ? "end marker" : "no end marker") + ", input " +
                                         std::to_string(input.size()) + ", size " + std::to_string(size) +
                                         ", split at " + std::to_string(split) + ", then pieces of " +
                                         std::to_string(piece));
                            // A split above `piece` changes nothing, since the source takes the
                            // smaller of the two. With pieces of 3, a split of 1 gives reads of 1,
                            // 3, 3 and so on, which shifts every later boundary.
                            TSource source{input, piece, SIZE_MAX, split};
                            TSink sink;
                            ASSERT_EQ(UnpackLzmaAloneStream(source.reader(), size, sink.writer()),
                                      accepted ? TUnpackResult::UNPACKED : TUnpackResult::DAMAGED);
                            if (accepted) {
                                ASSERT_EQ(sink.bytes, expected);
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(UnpackLzmaAloneStream, ReadFailureEndsTheUnpacking) {
    const std::string payload = Payloads()[3].bytes;
    const std::string packed = PackWithMarker(payload);
    // The failures fall before the first byte, inside the header, right after it, one byte into
    // the stream, halfway and around the end. At packed.size() every byte has been delivered, yet
    // the failing read that follows must still be reported and not taken for the end of the input.
    for (size_t failAt : {size_t{0}, size_t{5}, HEADER_SIZE, HEADER_SIZE + 1, packed.size() / 2, packed.size() - 1,
                          packed.size()}) {
        SCOPED_TRACE(failAt);
        TSource source{packed, 100, failAt};
        TSink sink;
        EXPECT_EQ(UnpackLzmaAloneStream(source.reader(), payload.size(), sink.writer()),
                  TUnpackResult::READ_FAILED);
        EXPECT_EQ(source.callsAfterEnd, 0);
    }

    // A read that claims more than it was given room for cannot be trusted.
    const TLzmaRead overrun = [](char*, unsigned long capacity) { return static_cast<long long>(capacity) + 1; };
    TSink sink;
    EXPECT_EQ(UnpackLzmaAloneStream(overrun, payload.size(), sink.writer()), TUnpackResult::READ_FAILED);
    // The overrunning read puts nothing in the buffer, so no output may be made from it.
    EXPECT_EQ(sink.pieces, 0u);
}

// Several megabytes, of which a few stretches do not pack, so that the
// packed stream too spans several input buffers. Made once: packing is slow.
struct TLarge {
    std::string payload;
    std::string packed;
};

// Built on the first call and kept until the program ends, so the references the tests take stay
// valid.
const TLarge& Large() {
    static const TLarge large = [] {
        TLarge made;
        std::mt19937 random(11);
        while (made.payload.size() < (size_t{3} << 20)) {
            // The first 300000 bytes of each MiB are random and the rest are short text records. A
            // record may run past a MiB boundary, after which the random bytes start again.
            if (made.payload.size() % (size_t{1} << 20) < 300000) {
                made.payload += static_cast<char>(random() & 0xFF);
            } else {
                made.payload += "record " + std::to_string(random() % 1000) + ";";
            }
        }
        made.packed = PackWithMarker(made.payload, 1);
        return made;
    }();
    return large;
}

TEST(UnpackLzmaAloneStream, LargeOutputArrivesInBoundedPieces) {
    const std::string& payload = Large().payload;
    const std::string& packed = Large().packed;
    // Makes sure the input needs more than two buffers; otherwise the limits below would show
    // little.
    ASSERT_GT(packed.size(), 2 * LZMA_STREAM_BUFFER_SIZE);
    TSource source{packed};
    TSink sink;
    ASSERT_EQ(UnpackLzmaAloneStream(source.reader(), payload.size(), sink.writer()), TUnpackResult::UNPACKED);
    // EXPECT_EQ would print megabytes of bytes on a mismatch.
    EXPECT_TRUE(sink.bytes == payload);
    EXPECT_LE(sink.largestPiece, LZMA_STREAM_BUFFER_SIZE);
    // Follows from the limit on each piece: fewer pieces could not carry the payload.
    EXPECT_GE(sink.pieces, payload.size() / LZMA_STREAM_BUFFER_SIZE);
    EXPECT_LE(source.largestCapacity, LZMA_STREAM_BUFFER_SIZE);
}

TEST(UnpackLzmaAloneStream, RefusedWriteEndsTheUnpacking) {
    const std::string& large = Large().payload;
    const std::string small = Payloads()[3].bytes;
    struct TCase {
        const char* name;
        // A reference, so that the loop can recognise the large payload by its address and reuse
        // its packed form instead of packing it again.
        const std::string& payload;
        size_t refuseAt;
    };
    // Pieces are counted from 0, so the last is (size - 1) / buffer size: a payload of exactly
    // three buffers ends with piece 2, one byte more with piece 3. Refusing that piece must still
    // be a failure, although all the data has been unpacked by then.
    const TCase cases[] = {
        {"first of many pieces", large, 0},
        {"a middle piece", large, 2},
        {"the last piece", large, (large.size() - 1) / LZMA_STREAM_BUFFER_SIZE},
        {"the only piece", small, 0},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.name);
        TSource source{&test.payload == &large ? Large().packed : PackWithMarker(test.payload)};
        TSink sink;
        sink.refuseAt = test.refuseAt;
        EXPECT_EQ(UnpackLzmaAloneStream(source.reader(), test.payload.size(), sink.writer()),
                  TUnpackResult::WRITE_FAILED);
        // The refused piece is counted too, so refusing piece 2 leaves the count at 3.
        EXPECT_EQ(sink.pieces, test.refuseAt + 1);
        EXPECT_EQ(sink.callsAfterRefusal, 0);
    }
}

}  // namespace
