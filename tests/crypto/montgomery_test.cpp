/*
 * Compares ModPowMontgomery with two other ways of computing the same power: TBigInt::modPow and
 * OpenSSL's BN_mod_exp. FastPower, ReferencePower and OpenSslPower take big-endian bytes and
 * return the result in the length of the modulus, so the results can be compared directly. The
 * moduli are odd, as the method needs, and the bases stay below them. A separate test covers even
 * and zero moduli, which are refused with the output left alone.
 */
#include "crypto/montgomery.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/big_int.h"
#include "tests/support/big_numbers.h"

namespace {

// Writes two digits per byte and keeps leading zeros, so for arrays of equal length the order of
// the texts is the order of the numbers.
std::string Hex(const TBytes& bytes) {
    static const char* const DIGITS = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += DIGITS[b >> 4];
        text += DIGITS[b & 0x0f];
    }
    return text;
}

// The reference: TBigInt::modPow, the plain algorithm, as `length` bytes.
TBytes ReferencePower(const TBytes& base, const TBytes& exponent, const TBytes& modulus) {
    TBigInt result;
    result.modPow(FromBigEndian(base), FromBigEndian(exponent), FromBigEndian(modulus));
    // toBytes puts the value right-aligned only into a multiple of 4 bytes, so the length is
    // rounded up, with 4 bytes to spare. A modulus of 62 bytes gives 62 + 4 + 2 = 68, one of 64
    // bytes also 68.
    TBytes words(modulus.size() + 4 + (4 - modulus.size() % 4) % 4, 0);
    result.toBytes(words.data(), static_cast<unsigned short>(words.size()));
    // The result fits into the modulus's length, so the bytes cut off in front are zeros.
    return TBytes(words.end() - static_cast<long>(modulus.size()), words.end());
}

TBytes OpenSslPower(const TBytes& base, const TBytes& exponent, const TBytes& modulus) {
    TBignum result(BN_new(), &BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
    EXPECT_EQ(BN_mod_exp(result.get(), ToBignum(base).get(), ToBignum(exponent).get(),
                         ToBignum(modulus).get(), context.get()),
              1);
    TBytes bytes(modulus.size());
    // BN_bn2binpad fills up with zeros in front and returns the full length, or -1 if the number
    // does not fit.
    EXPECT_EQ(BN_bn2binpad(result.get(), bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    return bytes;
}

TBytes FastPower(const TBytes& base, const TBytes& exponent, const TBytes& modulus) {
    // Filled with 0xee, so a byte that the function fails to write shows up as a difference.
    TBytes result(modulus.size(), 0xee);
    EXPECT_TRUE(ModPowMontgomery(base.data(), modulus.data(), modulus.size(), exponent.data(),
                                 exponent.size(), result.data()));
    return result;
}

// A random value below the modulus, of the modulus's length.
TBytes RandomBelow(std::mt19937& random, const TBytes& modulus) {
    TBignum value = ToBignum(RandomBytes(random, modulus.size()));
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
    // OpenSSL allows the result to be the same number as the dividend. For the modulus 1 the value
    // is always 0.
    EXPECT_EQ(BN_mod(value.get(), value.get(), ToBignum(modulus).get(), context.get()), 1);
    TBytes bytes(modulus.size());
    BN_bn2binpad(value.get(), bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

TBytes OddRandom(std::mt19937& random, size_t length, size_t leadingZeros = 0) {
    TBytes bytes = RandomBytes(random, length);
    for (size_t i = 0; i < leadingZeros && i < length; ++i) {
        bytes[i] = 0;
    }
    if (leadingZeros < length) {
        // The top bit fixes the size of the number: 384 bytes with 300 leading zeros always give
        // 84 significant bytes.
        bytes[leadingZeros] |= 0x80;
    }
    // Montgomery reduction works only for odd moduli.
    bytes.back() |= 0x01;
    return bytes;
}

TBytes FromHexDigits(const std::string& hex, size_t length) {
    TBytes bytes(length, 0);
    for (size_t i = 0; i < hex.size() / 2; ++i) {
        // The digits are right-aligned: the 18 digits of 2^64 + 1 fill bytes 55 to 63 of 64, the
        // rest stay 0. The text needs an even number of digits and at most two for each byte of
        // the length.
        bytes[length - hex.size() / 2 + i] =
            static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// Montgomery's results equal the plain algorithm's and OpenSSL's for moduli of
// many sizes and shapes, small and large exponents and extreme bases.
TEST(ModPowMontgomery, AgreesWithTheReferenceAndOpenSsl) {
    std::mt19937 random(11);
    struct TModulus {
        std::string name;
        TBytes value;
    };
    std::vector<TModulus> moduli = {
        {"1 in 62 bytes", FromHexDigits("01", 62)},
        {"3 in 62 bytes", FromHexDigits("03", 62)},
        {"2^64 + 1", FromHexDigits("010000000000000001", 64)},
        {"2^64 - 1", FromHexDigits("ffffffffffffffff", 8)},
        {"2^512 - 1", TBytes(64, 0xff)},
        {"one byte", FromHexDigits("b5", 1)},
        {"384 bytes with 300 leading zero bytes", OddRandom(random, 384, 300)},
        {"383 bytes with 1 leading zero byte", OddRandom(random, 383, 1)},
    };
    for (size_t length : {7u, 8u, 9u, 62u, 63u, 64u, 65u, 127u, 384u}) {
        moduli.push_back({"random, " + std::to_string(length) + " bytes", OddRandom(random, length)});
    }
    // Leading zero bytes must not change the result: 00 01 00 01 is the same exponent as 01 00 01.
    const std::vector<TBytes> exponents = {
        {0x00}, {0x00, 0x00, 0x00}, {0x01}, {0x02}, {0x03}, {0x01, 0x00, 0x01},
        {0x00, 0x01, 0x00, 0x01}, RandomBytes(random, 3), RandomBytes(random, 9),
    };

    for (const TModulus& modulus : moduli) {
        const TBytes& n = modulus.value;
        TBytes nMinusOne = n;
        nMinusOne.back() &= 0xfe;  // odd, so only the low bit changes
        std::vector<TBytes> bases = {TBytes(n.size(), 0), FromHexDigits("01", n.size()), nMinusOne,
                                     RandomBelow(random, n), RandomBelow(random, n)};
        // In one byte, 2 is a valid base only for a modulus above 2. Longer arrays can still hold
        // the modulus 1, and the comparison in the loop drops the base then.
        if (n.size() > 1 || n[0] > 2) {
            bases.push_back(FromHexDigits("02", n.size()));
        }
        for (const TBytes& base : bases) {
            for (const TBytes& exponent : exponents) {
                SCOPED_TRACE(modulus.name + ", base " + Hex(base) + ", exponent " + Hex(exponent));
                // Both arrays have the same length, so comparing the hex texts compares the
                // numbers.
                if (Hex(base) >= Hex(n)) {
                    continue;  // 1 is not below the modulus 1
                }
                const TBytes fast = FastPower(base, exponent, n);
                EXPECT_EQ(Hex(fast), Hex(ReferencePower(base, exponent, n)));
                // Looks at the first and last byte only: 00 and 00 00 00 count as zero, 00 01 00
                // 01 does not.
                const bool zeroExponent = exponent.back() == 0 && exponent.front() == 0;
                if (!zeroExponent) {  // OpenSSL reduces 1 modulo 1 to 0; the reference does not
                    EXPECT_EQ(Hex(fast), Hex(OpenSslPower(base, exponent, n)));
                }
            }
        }
    }
}

// Long exponents on small moduli, where the reference is still quick.
TEST(ModPowMontgomery, LongRandomExponents) {
    std::mt19937 random(12);
    for (int round = 0; round < 40; ++round) {
        // From 1 to 40 bytes. OddRandom sets the highest bit, so even a one-byte modulus is at
        // least 129 and never 1, and OpenSSL can be compared for an exponent of zero too.
        const TBytes modulus = OddRandom(random, 1 + random() % 40);
        const TBytes exponent = RandomBytes(random, 1 + random() % 64);
        const TBytes base = RandomBelow(random, modulus);
        SCOPED_TRACE("modulus " + Hex(modulus) + ", base " + Hex(base) + ", exponent " + Hex(exponent));
        const TBytes fast = FastPower(base, exponent, modulus);
        EXPECT_EQ(Hex(fast), Hex(ReferencePower(base, exponent, modulus)));
        EXPECT_EQ(Hex(fast), Hex(OpenSslPower(base, exponent, modulus)));
    }
}

TEST(ModPowMontgomery, EvenOrZeroModulusIsLeftToTheCaller) {
    std::mt19937 random(13);
    TBytes even = OddRandom(random, 384);
    // Undoes the low bit that OddRandom sets; the highest bit stays, so the number is even but not
    // zero.
    even.back() &= 0xfe;
    const TBytes zero(384, 0);
    const TBytes base(384, 0);
    const TBytes exponent = {0x01, 0x00, 0x01};
    for (const TBytes& modulus : {even, zero}) {
        TBytes result(384, 0xee);
        EXPECT_FALSE(ModPowMontgomery(base.data(), modulus.data(), modulus.size(), exponent.data(),
                                      exponent.size(), result.data()));
        // The caller's buffer must be untouched after a refusal, so that another method can still
        // fill it.
        EXPECT_EQ(result, TBytes(384, 0xee));
    }
}

}  // namespace
