#include "crypto/montgomery.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using TLimbs = std::vector<uint64_t>;
using TWide = unsigned __int128;

// Little-endian 64-bit limbs of a big-endian byte string, exactly `count` of
// them; bytes beyond them must be zero (the caller knows the value fits).
TLimbs ReadLimbs(const unsigned char* bytes, unsigned long length, size_t count) {
    TLimbs limbs(count, 0);
    for (unsigned long i = 0; i < length; ++i) {
        const unsigned long position = length - 1 - i;  // byte i counted from the low end
        if (i / 8 < count) {
            limbs[i / 8] |= uint64_t{bytes[position]} << (8 * (i % 8));
        }
    }
    return limbs;
}

void WriteLimbs(const TLimbs& limbs, unsigned char* bytes, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i) {
        const uint64_t limb = i / 8 < limbs.size() ? limbs[i / 8] : 0;
        bytes[length - 1 - i] = static_cast<unsigned char>(limb >> (8 * (i % 8)));
    }
}

// a >= b over n limbs, with `carry` an extra top limb of a.
bool AtLeast(const uint64_t* a, uint64_t carry, const uint64_t* b, size_t n) {
    if (carry != 0) {
        return true;
    }
    for (size_t i = n; i-- > 0;) {
        if (a[i] != b[i]) {
            return a[i] > b[i];
        }
    }
    return true;
}

// a := a - b over n limbs; the borrow out of the top is dropped (it cancels an
// extra top limb of a that the caller tracks).
void SubtractInPlace(uint64_t* a, const uint64_t* b, size_t n) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t take = b[i] + borrow;
        const uint64_t carryIn = take < borrow ? 1 : 0;  // b[i] + borrow overflowed
        const uint64_t have = a[i];
        a[i] = have - take;
        borrow = (have < take || carryIn != 0) ? 1 : 0;
    }
}

// t := a * b / 2^(64 n) mod modulus, the product and the reduction fused
// row by row: each row adds a * b[i] and m * modulus, with m chosen to clear
// the low limb, and shifts down one limb. The two carry chains are
// independent, which keeps the multiplier busy. `t` has n + 1 limbs of
// scratch; the result is in its low n. Only `t` is written, so a square may
// pass one number twice.
void Product(const uint64_t* __restrict a, const uint64_t* __restrict b,
             const uint64_t* __restrict modulus, uint64_t inverse, size_t n,
             uint64_t* __restrict t) {
    std::memset(t, 0, (n + 1) * sizeof(uint64_t));
    for (size_t i = 0; i < n; ++i) {
        const uint64_t bi = b[i];
        TWide row = TWide{a[0]} * bi + t[0];
        uint64_t rowCarry = static_cast<uint64_t>(row >> 64);
        const uint64_t m = static_cast<uint64_t>(row) * inverse;
        TWide reduction = TWide{m} * modulus[0] + static_cast<uint64_t>(row);
        uint64_t reductionCarry = static_cast<uint64_t>(reduction >> 64);
        for (size_t j = 1; j < n; ++j) {
            row = TWide{a[j]} * bi + t[j] + rowCarry;
            rowCarry = static_cast<uint64_t>(row >> 64);
            reduction = TWide{m} * modulus[j] + static_cast<uint64_t>(row) + reductionCarry;
            reductionCarry = static_cast<uint64_t>(reduction >> 64);
            t[j - 1] = static_cast<uint64_t>(reduction);
        }
        const TWide top = TWide{t[n]} + rowCarry + reductionCarry;
        t[n - 1] = static_cast<uint64_t>(top);
        t[n] = static_cast<uint64_t>(top >> 64);
    }
    // t < 2 * modulus, so one subtraction brings it below the modulus.
    if (AtLeast(t, t[n], modulus, n)) {
        SubtractInPlace(t, modulus, n);
    }
}

// The modulus with the constants of Montgomery reduction for R = 2^(64 n).
struct TMontgomery {
    TLimbs modulus;
    uint64_t inverse = 0;  // -modulus^-1 mod 2^64
    size_t n = 0;
    TLimbs scratch;        // n + 1 limbs for one product

    // out := a * b / R mod modulus. REQUIRES: a, b < modulus; out may alias them.
    void multiply(const uint64_t* a, const uint64_t* b, uint64_t* out) {
        Product(a, b, modulus.data(), inverse, n, scratch.data());
        std::memcpy(out, scratch.data(), n * sizeof(uint64_t));
    }

    // x := 2 x mod modulus. REQUIRES: x < modulus.
    void doubleInPlace(uint64_t* x) const {
        uint64_t carry = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t top = x[i] >> 63;
            x[i] = (x[i] << 1) | carry;
            carry = top;
        }
        if (AtLeast(x, carry, modulus.data(), n)) {
            SubtractInPlace(x, modulus.data(), n);
        }
    }
};

size_t BitLength(const TLimbs& limbs) {
    for (size_t i = limbs.size(); i-- > 0;) {
        if (limbs[i] != 0) {
            return i * 64 + 64 - static_cast<size_t>(__builtin_clzll(limbs[i]));
        }
    }
    return 0;
}

}  // namespace

bool ModPowMontgomery(const unsigned char* base, const unsigned char* modulus, unsigned long length,
                      const unsigned char* exponent, unsigned long exponentLength,
                      unsigned char* result) {
    TMontgomery m;
    m.modulus = ReadLimbs(modulus, length, (length + 7) / 8);
    const size_t modulusBits = BitLength(m.modulus);
    if (modulusBits == 0 || (m.modulus[0] & 1) == 0) {
        return false;
    }
    m.n = (modulusBits + 63) / 64;
    m.modulus.resize(m.n);
    m.scratch.assign(m.n + 1, 0);

    unsigned long firstByte = 0;
    while (firstByte < exponentLength && exponent[firstByte] == 0) {
        ++firstByte;
    }
    if (firstByte == exponentLength) {
        TLimbs one = {1};
        WriteLimbs(one, result, length);
        return true;
    }
    if (modulusBits == 1) {
        // Everything is 0 modulo 1; the doubling below needs 2^(bits-1) < modulus.
        WriteLimbs(TLimbs{}, result, length);
        return true;
    }

    // Newton's iteration doubles the correct low bits of the inverse each
    // step: an odd number is its own inverse modulo 8 (3 bits), 5 steps give 96.
    uint64_t inverse = m.modulus[0];
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - m.modulus[0] * inverse;
    }
    m.inverse = 0 - inverse;

    // R mod modulus by doubling from the top bit, then 2^n R by n doublings;
    // six Montgomery squarings raise 2^n to 2^(64 n) = R, giving R^2 mod
    // modulus, which carries numbers into Montgomery form.
    const size_t n = m.n;
    TLimbs one(n, 0);  // R mod modulus: 1 in Montgomery form
    one[(modulusBits - 1) / 64] = uint64_t{1} << ((modulusBits - 1) % 64);
    for (size_t i = modulusBits - 1; i < 64 * n; ++i) {
        m.doubleInPlace(one.data());
    }
    TLimbs rSquared = one;
    for (size_t i = 0; i < n; ++i) {
        m.doubleInPlace(rSquared.data());
    }
    for (int i = 0; i < 6; ++i) {
        m.multiply(rSquared.data(), rSquared.data(), rSquared.data());
    }

    TLimbs b = ReadLimbs(base, length, n);
    m.multiply(b.data(), rSquared.data(), b.data());

    TLimbs x = one;
    for (unsigned long byte = firstByte; byte < exponentLength; ++byte) {
        for (int bit = 7; bit >= 0; --bit) {
            m.multiply(x.data(), x.data(), x.data());
            if ((exponent[byte] >> bit) & 1) {
                m.multiply(x.data(), b.data(), x.data());
            }
        }
    }
    TLimbs plainOne(n, 0);
    plainOne[0] = 1;
    m.multiply(x.data(), plainOne.data(), x.data());
    WriteLimbs(x, result, length);
    return true;
}
