// SHA-256 compression on the x86 SHA extensions. Only this file is compiled
// with -msha -msse4.1, and its routine is entered only after the CPU has
// reported those instructions.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "crypto/sha256_impl.h"

namespace sha256 {
namespace {

// One group of four rounds. The state is kept as ABEF and CDGH, the layout
// sha256rnds2 works on; `m` holds the last four schedule groups, group G in
// m[G % 4], and the next groups are derived here while the rounds run.
template <int G>
inline __attribute__((always_inline)) void FourRounds(__m128i& abef, __m128i& cdgh, __m128i* m,
                                                      const unsigned char* block, __m128i byteSwap) {
    if constexpr (G < 4) {
        m[G] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G)), byteSwap);
    }
    __m128i words = _mm_add_epi32(
        m[G % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + 4 * G)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
    if constexpr (G >= 3 && G <= 14) {
        constexpr int next = (G + 1) % 4;
        const __m128i shifted = _mm_alignr_epi8(m[G % 4], m[(G + 3) % 4], 4);
        m[next] = _mm_sha256msg2_epu32(_mm_add_epi32(m[next], shifted), m[G % 4]);
    }
    words = _mm_shuffle_epi32(words, 0x0e);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    if constexpr (G >= 1 && G <= 12) {
        constexpr int previous = (G + 3) % 4;
        m[previous] = _mm_sha256msg1_epu32(m[previous], m[G % 4]);
    }
}

template <int... G>
inline __attribute__((always_inline)) void AllRounds(__m128i& abef, __m128i& cdgh, __m128i* m,
                                                     const unsigned char* block, __m128i byteSwap,
                                                     std::integer_sequence<int, G...>) {
    (FourRounds<G>(abef, cdgh, m, block, byteSwap), ...);
}

}  // namespace

void CompressShaNi(uint32_t* state, const unsigned char* blocks, unsigned long blockCount) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // Register names list lanes from the highest down; state[] holds A..H.
    const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

    for (; blockCount > 0; --blockCount, blocks += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i m[4];
        AllRounds(abef, cdgh, m, blocks, byteSwap, std::make_integer_sequence<int, 16>());
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace sha256

#endif  // __x86_64__
