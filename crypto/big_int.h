// TBigInt: non-negative integers of any size for RSA public-key operations.
//
// Limbs are 32-bit words, least significant first; zero has no limbs and the
// most significant limb is never zero after an operation. Plain schoolbook
// arithmetic with bit-serial reduction: only verification (a small public
// exponent) is done with it. The signature check takes Montgomery
// multiplication (crypto/montgomery.h) for odd moduli and this for the rest;
// the tests hold the two against each other. Values are independent; any
// thread may use its own.
#pragma once

#include <cstdint>
#include <vector>

class TBigInt {
public:
    TBigInt() = default;
    explicit TBigInt(unsigned int value);

    // Replaces the value with `length` bytes read in big-endian groups of
    // four; a last short group is completed with zero bytes at its low end,
    // so callers pad at the front to a multiple of 4.
    // Throws std::invalid_argument("pData pointer is NULL") for null data.
    void fromBytes(const unsigned char* data, unsigned short length);

    // Writes the low ceil(length/4) limbs as big-endian bytes from the start
    // of `buffer`; a last partial group takes the limb's high bytes. A value
    // too large for the buffer loses its top.
    // Throws std::invalid_argument("pData pointer is NULL") for a null buffer.
    void toBytes(unsigned char* buffer, unsigned short length) const;

    // -1, 0 or 1 as this value is below, equal to or above `other`.
    int compare(const TBigInt& other) const;

    TBigInt mul(const TBigInt& other) const;

    // REQUIRES: divisor is not zero.
    TBigInt mod(const TBigInt& divisor) const;

    // value := value * factor + addend.
    void mulSmallAdd(unsigned int factor, unsigned int addend);

    // value := base ^ exponent mod modulus.
    // REQUIRES: modulus is not zero.
    void modPow(const TBigInt& base, const TBigInt& exponent, const TBigInt& modulus);

    // Removes most significant zero limbs.
    void trim();

    std::vector<uint32_t> limbs;
};
