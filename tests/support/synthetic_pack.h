// Deterministic test data for chunked files: pseudo-random bytes, and a
// "pack" of assets like a game's large archive, a third of them
// incompressible, the rest text-like, so that chunking, packing and delta
// updates can be tried on something shaped like the real thing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// splitmix64: the stream of pseudo-random 64-bit values from `*state`.
inline uint64_t NextRandom(uint64_t* state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// `size` pseudo-random (incompressible) bytes, the same for the same seed.
inline std::string RandomBytes(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    uint64_t state = seed;
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t value = NextRandom(&state);
        for (size_t k = 0; k < 8 && i + k < size; ++k) {
            out[i + k] = static_cast<char>(value >> (8 * k));
        }
    }
    return out;
}

// One asset of a synthetic pack: where it starts and how long it is.
struct TAsset {
    size_t offset = 0;
    size_t size = 0;
};

// Text-like bytes that compress about as well as game scripts and tables.
inline std::string TextBytes(size_t size, uint64_t seed) {
    static const char* WORDS[] = {"sword ", "shield ", "brevarn ", "texture ", "level ", "quest\n",
                                  "damage=", "12 ", "0.5 ", "north ", "{ ", "} "};
    std::string out;
    out.reserve(size + 16);
    uint64_t state = seed;
    while (out.size() < size) {
        out += WORDS[NextRandom(&state) % 12];
    }
    out.resize(size);
    return out;
}

// A pack of `size` bytes made of assets between `smallest` and `largest`
// bytes, every third one incompressible; `*assets` (when given) receives
// where each asset lies.
inline std::string SyntheticPack(size_t size, uint64_t seed, size_t smallest, size_t largest,
                                 std::vector<TAsset>* assets = nullptr) {
    std::string pack;
    pack.reserve(size);
    uint64_t state = seed;
    for (unsigned n = 0; pack.size() < size; ++n) {
        size_t length = smallest + NextRandom(&state) % (largest - smallest + 1);
        if (length > size - pack.size()) {
            length = size - pack.size();
        }
        if (assets != nullptr) {
            assets->push_back(TAsset{pack.size(), length});
        }
        pack += n % 3 == 0 ? RandomBytes(length, NextRandom(&state)) : TextBytes(length, NextRandom(&state));
    }
    return pack;
}

}  // namespace test_support
