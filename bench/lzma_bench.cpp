// Unpacking speed of UnpackLzmaAlone next to liblzma's own .lzma decoder, on
// the same packed 64 MiB of mixed data.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "lzma/unpack.h"

namespace {

constexpr size_t DATA_SIZE = size_t{64} << 20;
constexpr size_t BLOCK_SIZE = size_t{64} << 10;
constexpr uint32_t PACK_PRESET = 1;

// Deterministic and fast; the quality of the numbers does not matter here.
struct TXorShift {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

void AppendText(TXorShift* random, std::string* data, size_t size) {
    static const char* const WORDS[] = {"the ",    "player ", "opens ",  "a ",      "door ",  "to ",
                                        "Brevarn ", "castle ", "where ",  "dragons ", "sleep ", "and ",
                                        "gold ",   "shines ", "under ",  "moonlight. ", "\n",  "{\"id\": ",
                                        "42, ",    "\"name\": \"sword\"}, "};
    const size_t end = data->size() + size;
    while (data->size() < end) {
        data->append(WORDS[random->next() % std::size(WORDS)]);
    }
    data->resize(end);
}

// Tables of slowly changing little-endian numbers, like meshes or level data.
void AppendBinary(TXorShift* random, std::string* data, size_t size) {
    uint32_t value = static_cast<uint32_t>(random->next());
    for (size_t i = 0; i < size; i += 4) {
        value += static_cast<uint32_t>(random->next() % 64);
        for (size_t k = 0; k < 4 && i + k < size; ++k) {
            data->push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
        }
    }
}

void AppendNoise(TXorShift* random, std::string* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        data->push_back(static_cast<char>(random->next() >> 56));
    }
}

// Feeds all of `in` through an initialised coder into `out`, ends the coder and
// returns the number of bytes written, or -1 unless the stream ended.
int64_t RunToEnd(lzma_stream* stream, lzma_ret ret, const std::string& in, std::string* out) {
    stream->next_in = reinterpret_cast<const uint8_t*>(in.data());
    stream->avail_in = in.size();
    stream->next_out = reinterpret_cast<uint8_t*>(out->data());
    stream->avail_out = out->size();
    while (ret == LZMA_OK) {
        ret = lzma_code(stream, LZMA_FINISH);
    }
    const int64_t produced = ret == LZMA_STREAM_END ? static_cast<int64_t>(stream->total_out) : -1;
    lzma_end(stream);
    return produced;
}

struct TFixture {
    std::string unpacked;
    std::string packed;
};

// Built once for every benchmark of this file: blocks of text, binary tables
// and incompressible bytes in the proportions 4 : 4 : 2.
const TFixture& Fixture() {
    static const TFixture fixture = [] {
        TFixture made;
        TXorShift random;
        made.unpacked.reserve(DATA_SIZE);
        for (size_t block = 0; made.unpacked.size() < DATA_SIZE; ++block) {
            const size_t size = std::min(BLOCK_SIZE, DATA_SIZE - made.unpacked.size());
            switch (block % 5) {
                case 0:
                case 3:
                    AppendText(&random, &made.unpacked, size);
                    break;
                case 1:
                case 4:
                    AppendBinary(&random, &made.unpacked, size);
                    break;
                default:
                    AppendNoise(&random, &made.unpacked, size);
            }
        }

        lzma_options_lzma options;
        lzma_lzma_preset(&options, PACK_PRESET);
        lzma_stream stream = LZMA_STREAM_INIT;
        const lzma_ret ret = lzma_alone_encoder(&stream, &options);
        made.packed.resize(DATA_SIZE + DATA_SIZE / 8);
        made.packed.resize(std::max<int64_t>(RunToEnd(&stream, ret, made.unpacked, &made.packed), 0));
        return made;
    }();
    return fixture;
}

bool DecodeWithUnpackLzmaAlone(const TFixture& fixture, std::string* out) {
    return UnpackLzmaAlone(fixture.packed.data(), fixture.packed.size(), fixture.unpacked.size(), out);
}

bool DecodeWithLiblzmaAloneDecoder(const TFixture& fixture, std::string* out) {
    out->resize(fixture.unpacked.size());
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret ret = lzma_alone_decoder(&stream, UINT64_MAX);
    return RunToEnd(&stream, ret, fixture.packed, out) == static_cast<int64_t>(out->size());
}

// The output string lives across iterations, as a caller that reuses its
// buffer would keep it.
void Decode(benchmark::State& state, bool (*decode)(const TFixture&, std::string*)) {
    const TFixture& fixture = Fixture();
    std::string out;
    for (auto _ : state) {
        if (!decode(fixture, &out)) {
            state.SkipWithError("the packed fixture did not decode");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (out != fixture.unpacked) {
        state.SkipWithError("the decoder gave other bytes");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.unpacked.size()));
    state.counters["packed_MiB"] = static_cast<double>(fixture.packed.size()) / (1 << 20);
}

void BM_UnpackLzmaAlone(benchmark::State& state) {
    Decode(state, DecodeWithUnpackLzmaAlone);
}

void BM_LiblzmaLzmaAloneDecoder(benchmark::State& state) {
    Decode(state, DecodeWithLiblzmaAloneDecoder);
}

}  // namespace

BENCHMARK(BM_UnpackLzmaAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiblzmaLzmaAloneDecoder)->Unit(benchmark::kMillisecond);
