// SHA-256 compression in plain C++, for CPUs without the SHA extensions.
// The 64 rounds are unrolled at compile time and the message schedule is
// computed on the fly in a 16-word ring, so the working set stays small.
#include <bit>
#include <cstdint>

#include "crypto/sha256_impl.h"

namespace sha256 {
namespace {

#define SHA256_INLINE inline __attribute__((always_inline))

SHA256_INLINE uint32_t LoadBigEndian(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

SHA256_INLINE uint32_t BigSigma0(uint32_t x) {
    return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}

SHA256_INLINE uint32_t BigSigma1(uint32_t x) {
    return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}

SHA256_INLINE uint32_t SmallSigma0(uint32_t x) {
    return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
}

SHA256_INLINE uint32_t SmallSigma1(uint32_t x) {
    return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
}

// Ch and Maj in forms with one operation fewer than the textbook ones.
SHA256_INLINE uint32_t Choose(uint32_t e, uint32_t f, uint32_t g) {
    return g ^ (e & (f ^ g));
}

SHA256_INLINE uint32_t Majority(uint32_t a, uint32_t b, uint32_t c) {
    return (a & b) | (c & (a | b));
}

template <int R>
SHA256_INLINE uint32_t ScheduleWord(uint32_t* w) {
    if constexpr (R >= 16) {
        w[R & 15] += SmallSigma1(w[(R - 2) & 15]) + w[(R - 7) & 15] + SmallSigma0(w[(R - 15) & 15]);
    }
    return w[R & 15];
}

template <int R>
SHA256_INLINE void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f,
                         uint32_t g, uint32_t& h, uint32_t* w) {
    const uint32_t t1 = h + BigSigma1(e) + Choose(e, f, g) + ROUND_CONSTANTS[R] + ScheduleWord<R>(w);
    const uint32_t t2 = BigSigma0(a) + Majority(a, b, c);
    d += t1;
    h = t1 + t2;
}

// Eight rounds bring the working variables back to their original roles, so
// renaming the arguments replaces the shuffle of a..h after every round.
template <int R>
SHA256_INLINE void EightRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                               uint32_t& f, uint32_t& g, uint32_t& h, uint32_t* w) {
    Round<R + 0>(a, b, c, d, e, f, g, h, w);
    Round<R + 1>(h, a, b, c, d, e, f, g, w);
    Round<R + 2>(g, h, a, b, c, d, e, f, w);
    Round<R + 3>(f, g, h, a, b, c, d, e, w);
    Round<R + 4>(e, f, g, h, a, b, c, d, w);
    Round<R + 5>(d, e, f, g, h, a, b, c, w);
    Round<R + 6>(c, d, e, f, g, h, a, b, w);
    Round<R + 7>(b, c, d, e, f, g, h, a, w);
}

#undef SHA256_INLINE

}  // namespace

void CompressPortable(uint32_t* state, const unsigned char* blocks, unsigned long blockCount) {
    for (; blockCount > 0; --blockCount, blocks += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBigEndian(blocks + 4 * i);
        }
        uint32_t a = state[0];
        uint32_t b = state[1];
        uint32_t c = state[2];
        uint32_t d = state[3];
        uint32_t e = state[4];
        uint32_t f = state[5];
        uint32_t g = state[6];
        uint32_t h = state[7];
        EightRounds<0>(a, b, c, d, e, f, g, h, w);
        EightRounds<8>(a, b, c, d, e, f, g, h, w);
        EightRounds<16>(a, b, c, d, e, f, g, h, w);
        EightRounds<24>(a, b, c, d, e, f, g, h, w);
        EightRounds<32>(a, b, c, d, e, f, g, h, w);
        EightRounds<40>(a, b, c, d, e, f, g, h, w);
        EightRounds<48>(a, b, c, d, e, f, g, h, w);
        EightRounds<56>(a, b, c, d, e, f, g, h, w);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

}  // namespace sha256
