/*
 * Checks TBigInt, an unsigned number kept as 32-bit limbs with the least significant first, where
 * zero is an empty list. The byte conversions are compared with tables of expected limbs and
 * bytes, including lengths that are no multiple of four. The arithmetic runs on random operands
 * beside OpenSSL's BIGNUM, and ExpectEqualAndTrimmed compares the two as hex text. Results must
 * also carry no zero limb at the top.
 */
#include "crypto/big_int.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/big_numbers.h"

namespace {

// The deleter frees the number when the pointer goes out of scope, also when a test leaves early.
TBignum NewBignum() {
    return TBignum(BN_new(), &BN_free);
}

std::string Hex(const BIGNUM* value) {
    // BN_bn2hex allocates the text and leaves it to the caller, so it is copied first and then
    // released with OpenSSL's own function.
    char* text = BN_bn2hex(value);
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

// The value equals the reference and carries no most significant zero limb.
void ExpectEqualAndTrimmed(const TBigInt& value, const BIGNUM* expected) {
    EXPECT_TRUE(value.limbs.empty() || value.limbs.back() != 0) << "not trimmed";
    // The temporary BIGNUM lives until the end of the full expression, so the raw pointer stays
    // valid while Hex reads it.
    EXPECT_EQ(Hex(ToBignum(value).get()), Hex(expected));
}

TEST(BigInt, FromBytesReadsWordsMostSignificantFirst) {
    const struct {
        TBytes bytes;
        std::vector<uint32_t> limbs;
    } cases[] = {
        {{0x00, 0x00, 0x01, 0x00}, {256}},
        {{0x00, 0x00, 0x00, 0x00}, {}},
        {{}, {}},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, {0x05060708, 0x01020304}},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09}, {9}},
        // A short last group is completed at its low end, not read as a number.
        {{0x01, 0x02, 0x03}, {0x01020300}},
        {{0x01, 0x02, 0x03, 0x04, 0x05}, {0x05000000, 0x01020304}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        // Starts from a value other than zero, so a fromBytes that added to the old limbs would
        // fail.
        TBigInt value(77);
        // An empty vector may return a null pointer, which fromBytes refuses even for length 0, so
        // a valid pointer takes its place.
        value.fromBytes(c.bytes.data() != nullptr ? c.bytes.data() : reinterpret_cast<const unsigned char*>(""),
                        static_cast<unsigned short>(c.bytes.size()));
        EXPECT_EQ(value.limbs, c.limbs);
    }
}

TEST(BigInt, ToBytesWritesLimbsFromTheBufferStart) {
    const struct {
        std::vector<uint32_t> limbs;
        // The length is divided into groups of 4 bytes, rounded up, and that many low limbs are
        // written from the top one down. For 6 bytes two limbs are used: 01020304 in full, then 05
        // 06 from the high half of 05060708. A length that is no multiple of 4 therefore does not
        // give the number right-aligned.
        unsigned short length;
        TBytes bytes;
    } cases[] = {
        {{256}, 8, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {{256}, 4, {0x00, 0x00, 0x01, 0x00}},
        {{}, 4, {0x00, 0x00, 0x00, 0x00}},
        {{0x05060708, 0x01020304}, 8, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        // Too large for the buffer: the top is lost.
        {{0x05060708, 0x01020304}, 4, {0x05, 0x06, 0x07, 0x08}},
        // A last partial group takes the high bytes of its limb.
        {{0x01020304}, 3, {0x01, 0x02, 0x03}},
        {{0x05060708, 0x01020304}, 6, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
        {{0x01020304}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        TBigInt value;
        value.limbs = c.limbs;
        // One guard byte past the end shows that nothing beyond `length` is written.
        TBytes buffer(c.length + 1u, 0xaa);
        // The buffer is filled with 0xaa beforehand, so leading zeros must really be written and
        // cannot just be left as they were.
        value.toBytes(buffer.data(), c.length);
        EXPECT_EQ(TBytes(buffer.begin(), buffer.begin() + c.length), c.bytes);
        EXPECT_EQ(buffer.back(), 0xaa);
    }
}

TEST(BigInt, NullPointersAreRefusedWithAnException) {
    TBigInt value(5);
    try {
        value.fromBytes(nullptr, 4);
        // Reached only if nothing was thrown. An exception of another type passes the catch below
        // and fails the test too.
        ADD_FAILURE() << "fromBytes accepted a null pointer";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "pData pointer is NULL");
    }
    try {
        value.toBytes(nullptr, 4);
        ADD_FAILURE() << "toBytes accepted a null pointer";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "pData pointer is NULL");
    }
}

TEST(BigInt, SmallValuesAndZero) {
    EXPECT_TRUE(TBigInt(0).limbs.empty());
    EXPECT_EQ(TBigInt(0xffffffffu).limbs, std::vector<uint32_t>{0xffffffffu});
    // A default-constructed value has no limbs, the same as zero, so the two must compare equal.
    EXPECT_EQ(TBigInt().compare(TBigInt(0)), 0);
    EXPECT_TRUE(TBigInt(0).mul(TBigInt(9)).limbs.empty());
    EXPECT_TRUE(TBigInt(9).mul(TBigInt(0)).limbs.empty());
    EXPECT_TRUE(TBigInt(0).mod(TBigInt(9)).limbs.empty());
    EXPECT_TRUE(TBigInt(9).mod(TBigInt(9)).limbs.empty());

    TBigInt grown;
    grown.mulSmallAdd(7, 0);
    // 0 * 7 + 0 must not append a limb, or zero would have two forms.
    EXPECT_TRUE(grown.limbs.empty());
    grown.mulSmallAdd(7, 3);
    EXPECT_EQ(grown.limbs, std::vector<uint32_t>{3});
    grown.limbs = {0xffffffffu};
    // The largest possible carry: (2^32 - 1) * (2^32 - 1) + (2^32 - 1) = (2^32 - 1) * 2^32, which
    // leaves 0 in the low limb and 0xffffffff in a new one.
    grown.mulSmallAdd(0xffffffffu, 0xffffffffu);
    EXPECT_EQ(grown.limbs, (std::vector<uint32_t>{0x00000000u, 0xffffffffu}));

    TBigInt power;
    power.modPow(TBigInt(12345), TBigInt(0), TBigInt(1000));
    EXPECT_EQ(power.limbs, std::vector<uint32_t>{1});
    power.modPow(TBigInt(3), TBigInt(200), TBigInt(1000));
    EXPECT_EQ(power.limbs, std::vector<uint32_t>{1});  // 3^200 mod 1000 = 1 (3^100 = 1 mod 1000)

    TBigInt untrimmed;
    untrimmed.limbs = {5, 0, 0};
    untrimmed.trim();
    // Only zeros at the top are removed; limbs are stored low end first, so those are the ones at
    // the back.
    EXPECT_EQ(untrimmed.limbs, std::vector<uint32_t>{5});
}

TEST(BigInt, ArithmeticMatchesOpenSslOnRandomValues) {
    std::mt19937 random(3072);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
    // Byte lengths of the two operands, from one word up to RSA sizes.
    const struct {
        size_t left;
        size_t right;
    } sizes[] = {{1, 1}, {3, 7}, {4, 4}, {9, 5}, {5, 9}, {64, 63}, {384, 384}, {768, 384}, {100, 3}};
    for (const auto& size : sizes) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::to_string(size.left) + "/" + std::to_string(size.right) + " bytes");
            TBytes left = RandomBytes(random, size.left);
            TBytes right = RandomBytes(random, size.right);
            // The last byte is the least significant one, so this makes the number odd and thereby
            // not zero.
            right.back() |= 1;  // a non-zero divisor
            if (round == 1) {
                left.assign(size.left, 0xff);  // carries through every limb
            }
            const TBigInt a = FromBigEndian(left);
            const TBigInt b = FromBigEndian(right);
            const TBignum referenceA = ToBignum(left);
            const TBignum referenceB = ToBignum(right);

            // BN_cmp returns -1, 0 or 1, and compare must return exactly the same, not just a
            // number of the same sign.
            EXPECT_EQ(a.compare(b), BN_cmp(referenceA.get(), referenceB.get()));
            EXPECT_EQ(b.compare(a), BN_cmp(referenceB.get(), referenceA.get()));
            EXPECT_EQ(a.compare(a), 0);

            TBignum expected = NewBignum();
            BN_mul(expected.get(), referenceA.get(), referenceB.get(), context.get());
            ExpectEqualAndTrimmed(a.mul(b), expected.get());

            BN_mod(expected.get(), referenceA.get(), referenceB.get(), context.get());
            ExpectEqualAndTrimmed(a.mod(b), expected.get());

            const unsigned int factor = static_cast<unsigned int>(random());
            const unsigned int addend = static_cast<unsigned int>(random());
            // mulSmallAdd changes its object, and a is needed again for modPow below, so it works
            // on a copy.
            TBigInt scaled = a;
            scaled.mulSmallAdd(factor, addend);
            BN_copy(expected.get(), referenceA.get());
            BN_mul_word(expected.get(), factor);
            BN_add_word(expected.get(), addend);
            ExpectEqualAndTrimmed(scaled, expected.get());

            // Exponents of up to 3 bytes, the public-key sizes this class serves.
            const TBytes exponentBytes = RandomBytes(random, 1 + round % 3);
            TBigInt power;
            power.modPow(a, FromBigEndian(exponentBytes), b);
            BN_mod_exp(expected.get(), referenceA.get(), ToBignum(exponentBytes).get(),
                       referenceB.get(), context.get());
            if (BN_is_one(referenceB.get()) && BN_is_zero(ToBignum(exponentBytes).get())) {
                continue;  // x^0 mod 1 is left at 1 by design
            }
            ExpectEqualAndTrimmed(power, expected.get());
        }
    }
}

}  // namespace
