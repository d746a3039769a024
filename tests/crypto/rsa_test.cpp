/*
 * Checks RSA signature verification on two levels. The text-level tests sign with a 3072-bit key
 * through OpenSSL, turn the signature into hex and pass it through Verify to
 * update::VerifySignature, so an independent implementation supplies the valid signatures. The
 * byte-level tests reach VerifyRsaSha256 through VerifyRaw with keys from MakeIdentityKey, which
 * need no private key and can therefore have unusual lengths and values. The OpenSSL key is shared
 * through TestKey and differs from run to run, while the random bytes come from generators with
 * fixed seeds and repeat.
 */
#include "crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cctype>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<unsigned char>;
using TBignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// A 3072-bit key with exponent 65537, made once per test process.
struct TTestKey {
    // Stays owned by the static object in TestKey(): callers borrow it and must not free it.
    EVP_PKEY* key = nullptr;
    TBytes modulus;
    TBytes exponent;
};

// Writes the number big-endian, with zero bytes in front to fill exactly `length`. BN_bn2binpad
// returns -1 when the number needs more room; that becomes an exception because a helper that
// returns a value cannot use ASSERT_*.
TBytes BignumBytes(const BIGNUM* value, size_t length) {
    TBytes bytes(length);
    if (BN_bn2binpad(value, bytes.data(), static_cast<int>(length)) != static_cast<int>(length)) {
        throw std::runtime_error("number does not fit");
    }
    return bytes;
}

TBytes KeyPart(EVP_PKEY* key, const char* name, size_t length) {
    // Must start as null: OpenSSL then allocates the number itself and leaves it to this function
    // to free.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) {
        throw std::runtime_error("cannot read the key");
    }
    TBytes bytes = BignumBytes(value, length);
    BN_free(value);
    return bytes;
}

const TTestKey& TestKey() {
    // Generated on the first call, so a run that needs no key does not wait for one. If the lambda
    // throws, the static stays uninitialised and the next call tries again.
    static const TTestKey testKey = [] {
        TTestKey made;
        made.key = EVP_RSA_gen(3072);
        if (made.key == nullptr) {
            throw std::runtime_error("cannot generate an RSA key");
        }
        // 3072 bits are 384 bytes; 65537 is 0x010001, which fills exactly 3.
        made.modulus = KeyPart(made.key, OSSL_PKEY_PARAM_RSA_N, 384);
        made.exponent = KeyPart(made.key, OSSL_PKEY_PARAM_RSA_E, 3);
        return made;
    }();
    return testKey;
}

// PKCS#1 v1.5 signature over SHA-256 of `text`, made by OpenSSL.
TBytes Sign(const std::string& text) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Belongs to `context` once EVP_DigestSignInit has set it, so it is not freed here.
    EVP_PKEY_CTX* keyContext = nullptr;
    // More than the 384 bytes this key yields. `length` goes in as the room available and comes
    // back as the bytes written, hence the resize at the end.
    TBytes signature(512);
    size_t length = signature.size();
    // The order matters: the init supplies keyContext, the padding is set on it, and only then is
    // the text signed. The || chain stops at the first failure, so no later step runs on a
    // half-made context.
    if (EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, TestKey().key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    signature.resize(length);
    return signature;
}

// Two digits per byte, high half first: 0x3f gives "3f", or "3F" in upper case.
std::string Hex(const TBytes& bytes, bool upperCase = false) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

bool Verify(const std::string& text, const std::string& signatureText) {
    const TTestKey& key = TestKey();
    return update::VerifySignature(text, signatureText, key.modulus.data(), key.modulus.size(),
                                   key.exponent.data(), key.exponent.size());
}

std::string RandomText(std::mt19937& random, size_t length) {
    std::string text(length, '\0');
    for (char& c : text) {
        // Keeps the low 8 bits of each number, so zero bytes and bytes above 0x7f can occur. Such
        // a text has to be handled by its size, not as a C string.
        c = static_cast<char>(random());
    }
    return text;
}

TEST(VerifySignature, OpenSslSignaturesOfRandomTextsVerify) {
    std::mt19937 random(1);
    // Line endings and tabs must be hashed as they stand. 4099 is 64 * 64 + 3, so the longest text
    // ends inside a SHA-256 block.
    const std::string texts[] = {
        "",
        "{\"files\": []}\n",
        "line one\r\nline two \t\r\n",
        RandomText(random, 1),
        RandomText(random, 64),
        RandomText(random, 4099),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes");
        EXPECT_TRUE(Verify(text, Hex(Sign(text))));
    }
}

TEST(VerifySignature, AnyChangedOrAddedByteFails) {
    std::mt19937 random(2);
    const std::string text = RandomText(random, 300);
    const TBytes signature = Sign(text);
    // Without this, the EXPECT_FALSE checks below would also pass if nothing verified at all.
    ASSERT_TRUE(Verify(text, Hex(signature)));

    // The fixed positions make sure both ends are covered. The random ones added below may repeat
    // them, which only repeats a check.
    std::vector<size_t> textPositions = {0, 1, text.size() / 2, text.size() - 1};
    std::vector<size_t> signaturePositions = {0, 1, 2, signature.size() / 2, signature.size() - 1};
    for (int i = 0; i < 6; ++i) {
        textPositions.push_back(random() % text.size());
        signaturePositions.push_back(random() % signature.size());
    }
    for (size_t position : textPositions) {
        // XOR with a nonzero value always changes the byte: here its lowest bit, its highest bit,
        // or all eight.
        for (unsigned char change : {0x01, 0x80, 0xff}) {
            SCOPED_TRACE("text byte " + std::to_string(position));
            std::string changed = text;
            changed[position] = static_cast<char>(changed[position] ^ change);
            EXPECT_FALSE(Verify(changed, Hex(signature)));
        }
    }
    for (size_t position : signaturePositions) {
        SCOPED_TRACE("signature byte " + std::to_string(position));
        TBytes changed = signature;
        changed[position] ^= 0x01;
        EXPECT_FALSE(Verify(text, Hex(changed)));
    }
    EXPECT_FALSE(Verify(text + '\n', Hex(signature)));
    // Adding a char rather than a string literal appends a real zero byte, so the text grows from
    // 300 to 301 bytes.
    EXPECT_FALSE(Verify(text + '\0', Hex(signature)));
    EXPECT_FALSE(Verify(text.substr(0, text.size() - 1), Hex(signature)));
}

TEST(VerifySignature, SignatureTextForms) {
    const std::string text = "version=7\n";
    const std::string lower = Hex(Sign(text));
    const std::string upper = Hex(Sign(text), true);
    std::string mixed = lower;
    // A step of 3 lands on even and odd positions in turn, so both high and low digits of pairs
    // are changed.
    for (size_t i = 0; i < mixed.size(); i += 3) {
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    }
    std::string badPair = lower;
    // Characters 100 and 101 form one pair, that of signature byte 50.
    badPair.replace(100, 2, "zz");
    std::string halfBadPair = lower;
    // The first digit is valid, so a parser that reads "0g" as 0 and stops at the g would be
    // caught.
    halfBadPair.replace(100, 2, "0g");

    // A signature of 384 bytes has 768 digits. A single character left over after the pairs is
    // ignored, so 769 characters still verify, whereas "\r\n" makes 770 and thus a 385th pair, and
    // 767 leave only 383 whole pairs.
    const struct {
        const char* name;
        std::string signatureText;
        bool valid;
    } cases[] = {
        {"lower case", lower, true},
        {"upper case", upper, true},
        {"mixed case", mixed, true},
        {"trailing line feed", lower + "\n", true},
        {"trailing odd digit", lower + "7", true},
        {"trailing carriage return and line feed", lower + "\r\n", false},
        {"one pair too many", lower + "00", false},
        {"one pair too few", lower.substr(2), false},
        {"last digit missing", lower.substr(0, lower.size() - 1), false},
        {"pair that is no number", badPair, false},
        {"pair that is half a number", halfBadPair, false},
        {"empty", "", false},
        {"one character", "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Verify(text, c.signatureText), c.valid);
    }
}

TEST(VerifySignature, SignatureNotBelowTheModulusFails) {
    const TBytes& modulus = TestKey().modulus;
    // The boundary case: the smallest number that is not below the modulus.
    EXPECT_FALSE(Verify("anything", Hex(modulus)));
    // 768 digits are 384 bytes of 0xff, the largest number of the right length.
    EXPECT_FALSE(Verify("anything", std::string(768, 'f')));
}

// With exponent 1 the signature is the encoded message itself, which lets the
// tests build valid signatures for moduli of any size and for values that
// are congruent to a valid signature but not below the modulus.
struct TIdentityKey {
    TBytes modulus;
    TBytes digest;
    TBytes signature;
};

// `modulusLength` must be at least 54: the padding count below is unsigned and would wrap around.
TIdentityKey MakeIdentityKey(size_t modulusLength, std::mt19937& random) {
    TIdentityKey key;
    key.modulus.resize(modulusLength);
    for (unsigned char& b : key.modulus) {
        b = static_cast<unsigned char>(random());
    }
    // Gives the modulus its full length and puts it above the signature, which starts with 00 01.
    key.modulus[0] = 0x80;
    key.digest.resize(32);
    for (unsigned char& b : key.digest) {
        b = static_cast<unsigned char>(random());
    }
    // EMSA-PKCS1-v1_5 with the SHA-256 DigestInfo prefix of RFC 8017, 9.2, note 1.
    const TBytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    key.signature = {0x00, 0x01};
    // 54 is 2 leading bytes, 1 zero separator, 19 prefix bytes and 32 digest bytes. A 62-byte
    // modulus leaves 8 bytes of 0xff, the fewest PKCS#1 v1.5 allows; a 384-byte one leaves 330.
    key.signature.insert(key.signature.end(), modulusLength - 54, 0xff);
    key.signature.push_back(0x00);
    key.signature.insert(key.signature.end(), prefix.begin(), prefix.end());
    key.signature.insert(key.signature.end(), key.digest.begin(), key.digest.end());
    return key;
}

// The digest is passed without a length, so it must hold 32 bytes.
bool VerifyRaw(const TBytes& modulus, const TBytes& exponent, const TBytes& digest,
               const TBytes& signature) {
    return VerifyRsaSha256(modulus.data(), modulus.size(), exponent.data(), exponent.size(),
                           digest.data(), signature.data(), signature.size());
}

TEST(VerifyRsaSha256, KeySizeLimits) {
    std::mt19937 random(3);
    const TBytes one = {0x01};
    // Still the number 1, with zero bytes in front, so only the exponent's length is tested.
    TBytes longOne(65520, 0x00);
    longOne.back() = 0x01;
    TBytes tooLongOne(65521, 0x00);
    tooLongOne.back() = 0x01;

    const TIdentityKey smallest = MakeIdentityKey(62, random);
    const TIdentityKey odd = MakeIdentityKey(63, random);
    const TIdentityKey rsa = MakeIdentityKey(384, random);
    TIdentityKey tooSmall = MakeIdentityKey(62, random);
    // Modulus and signature each lose one byte and stay equally long at 61, which leaves 7 bytes
    // of 0xff.
    tooSmall.modulus.erase(tooSmall.modulus.begin());
    tooSmall.signature.erase(tooSmall.signature.begin() + 2);  // one 0xff fewer
    TBytes zeroModulus(62, 0x00);
    TBytes hugeModulus(65521, 0x00);
    hugeModulus[0] = 0x80;

    // Limits come with their neighbours: 62 and 61 bytes of modulus, 65520 and 65521 of exponent.
    // The signature that is one byte short loses only its leading zero, so its value is unchanged
    // and just its length is wrong.
    const struct {
        const char* name;
        TBytes modulus;
        TBytes exponent;
        TBytes digest;
        TBytes signature;
        bool valid;
    } cases[] = {
        {"62-byte modulus", smallest.modulus, one, smallest.digest, smallest.signature, true},
        {"63-byte modulus", odd.modulus, one, odd.digest, odd.signature, true},
        {"384-byte modulus", rsa.modulus, one, rsa.digest, rsa.signature, true},
        {"65520-byte exponent", rsa.modulus, longOne, rsa.digest, rsa.signature, true},
        {"61-byte modulus", tooSmall.modulus, one, tooSmall.digest, tooSmall.signature, false},
        {"65521-byte modulus", hugeModulus, one, rsa.digest, TBytes(65521, 0x00), false},
        {"empty exponent", rsa.modulus, {}, rsa.digest, rsa.signature, false},
        {"65521-byte exponent", rsa.modulus, tooLongOne, rsa.digest, rsa.signature, false},
        {"zero modulus", zeroModulus, one, smallest.digest, smallest.signature, false},
        {"signature one byte short", rsa.modulus, one, rsa.digest,
         TBytes(rsa.signature.begin() + 1, rsa.signature.end()), false},
        {"other digest", rsa.modulus, one, smallest.digest, rsa.signature, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyRaw(c.modulus, c.exponent, c.digest, c.signature), c.valid);
    }
}

// An even modulus takes the plain arithmetic, an odd one Montgomery's; both
// must accept the valid signature and refuse a wrong digest alike.
TEST(VerifyRsaSha256, OddAndEvenModuliGiveTheSameAnswers) {
    std::mt19937 random(5);
    const TBytes one = {0x01};
    const TBytes oneInThreeBytes = {0x00, 0x00, 0x01};
    for (size_t length : {62u, 63u, 384u}) {
        for (unsigned char lowBit : {0, 1}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, low bit " + std::to_string(lowBit));
            TIdentityKey key = MakeIdentityKey(length, random);
            // Replaces the lowest bit: 0x37 becomes 0x36 for the even case and stays 0x37 for the
            // odd one. The signature remains valid, as it depends only on the modulus's length and
            // on being below it.
            key.modulus.back() = static_cast<unsigned char>((key.modulus.back() & 0xfe) | lowBit);
            TBytes otherDigest = key.digest;
            // One bit in the last byte, so a comparison that stopped short of 32 bytes would be
            // noticed.
            otherDigest[31] ^= 0x01;
            EXPECT_TRUE(VerifyRaw(key.modulus, one, key.digest, key.signature));
            EXPECT_TRUE(VerifyRaw(key.modulus, oneInThreeBytes, key.digest, key.signature));
            EXPECT_FALSE(VerifyRaw(key.modulus, one, otherDigest, key.signature));
        }
    }
}

TEST(VerifyRsaSha256, SignatureCongruentToAValidOneButNotBelowTheModulusFails) {
    std::mt19937 random(4);
    const TBytes one = {0x01};
    for (size_t length : {62u, 384u}) {
        SCOPED_TRACE(length);
        const TIdentityKey key = MakeIdentityKey(length, random);
        ASSERT_TRUE(VerifyRaw(key.modulus, one, key.digest, key.signature));

        // signature + modulus still fits the length and reduces to the valid value.
        TBignum sum(BN_new(), &BN_free);
        TBignum modulus(BN_bin2bn(key.modulus.data(), static_cast<int>(length), nullptr), &BN_free);
        TBignum signature(BN_bin2bn(key.signature.data(), static_cast<int>(length), nullptr), &BN_free);
        ASSERT_EQ(BN_add(sum.get(), signature.get(), modulus.get()), 1);
        // The modulus starts with 0x80 and the signature with 0x00, so the sum cannot carry out of
        // the top byte and BignumBytes does not throw.
        const TBytes above = BignumBytes(sum.get(), length);

        // With exponent 1, merely reducing `above` would give back the valid encoding, so only a
        // range check can refuse it.
        EXPECT_FALSE(VerifyRaw(key.modulus, one, key.digest, above));
        EXPECT_FALSE(VerifyRaw(key.modulus, one, key.digest, key.modulus));
    }
}

}  // namespace
