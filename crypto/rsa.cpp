/*
 * Checks a signature by raising it to the public exponent and comparing the result with the one
 * padded block the digest calls for. VerifySignature turns the hex text into bytes, hashes the
 * message and passes both to VerifyRsaSha256, which tests lengths, pointers and range before any
 * arithmetic. The power comes from ModPowMontgomery, or from TBigInt when that declines the
 * modulus. The expected block is built whole instead of parsing the decoded one, so a difference
 * in any byte, padding included, fails the check.
 */
#include "crypto/rsa.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/big_int.h"
#include "crypto/montgomery.h"
#include "crypto/sha256.h"

namespace {

// The shortest block has 2 leading bytes, the 8 bytes of 0xff that PKCS#1 v1.5 demands at least, a
// zero, the 19-byte prefix and the 32-byte digest: 62 in all.
const unsigned long MIN_MODULUS_LENGTH = 62;
// A multiple of 4 that fits an unsigned short, so rounding up leaves it as it is and the casts for
// fromBytes and toBytes lose nothing.
const unsigned long MAX_KEY_PART_LENGTH = 65520;

// DER encoding of the SHA-256 DigestInfo up to the digest (RFC 8017, 9.2, note 1).
const unsigned char SHA256_DIGEST_INFO_PREFIX[19] = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20,
};

unsigned long RoundUpTo4(unsigned long length) {
    return (length + 3) / 4 * 4;
}

// fromBytes reads whole big-endian words, so the string is aligned to a word
// boundary with zero bytes in front first.
// REQUIRES: length <= MAX_KEY_PART_LENGTH.
TBigInt FromBigEndian(const unsigned char* data, unsigned long length) {
    std::vector<unsigned char> padded(RoundUpTo4(length), 0);
    // The bytes 01 00 01 become 00 01 00 01 and read as 65537; unpadded, fromBytes would put the
    // zero at the low end and read 0x01000100.
    std::memcpy(padded.data() + (padded.size() - length), data, length);
    TBigInt value;
    value.fromBytes(padded.data(), static_cast<unsigned short>(padded.size()));
    return value;
}

// signature ^ exponent mod modulus as modulusLength big-endian bytes, the
// plain way.
std::vector<unsigned char> PowerWithBigInt(const unsigned char* modulus,
                                           const unsigned char* exponent,
                                           unsigned long exponentLength,
                                           const unsigned char* signature,
                                           unsigned long modulusLength) {
    TBigInt m;
    m.modPow(FromBigEndian(signature, modulusLength), FromBigEndian(exponent, exponentLength),
             FromBigEndian(modulus, modulusLength));
    // toBytes also works in whole words, so a 62-byte result is written as 64 bytes and the first
    // two, which are zero because the value fits modulusLength, are dropped.
    std::vector<unsigned char> decoded(RoundUpTo4(modulusLength), 0);
    m.toBytes(decoded.data(), static_cast<unsigned short>(decoded.size()));
    decoded.erase(decoded.begin(), decoded.end() - static_cast<long>(modulusLength));
    return decoded;
}

}  // namespace

bool VerifyRsaSha256(const unsigned char* modulus, unsigned long modulusLength,
                     const unsigned char* exponent, unsigned long exponentLength,
                     const unsigned char* digest, const unsigned char* signature,
                     unsigned long signatureLength) {
    // The lower bound also keeps modulusLength - 52 below from wrapping around.
    if (modulusLength < MIN_MODULUS_LENGTH || modulusLength > MAX_KEY_PART_LENGTH ||
        exponentLength < 1 || exponentLength > MAX_KEY_PART_LENGTH ||
        signatureLength != modulusLength) {
        return false;
    }
    if (modulus == nullptr || exponent == nullptr || digest == nullptr || signature == nullptr) {
        return false;
    }

    // Big-endian strings of one length compare as their numbers do.
    if (std::all_of(modulus, modulus + modulusLength, [](unsigned char b) { return b == 0; }) ||
        std::memcmp(signature, modulus, modulusLength) >= 0) {
        // ModPowMontgomery requires a base below the modulus and TBigInt::mod a nonzero divisor;
        // this return ensures both.
        return false;
    }

    std::vector<unsigned char> decoded(modulusLength, 0);
    if (!ModPowMontgomery(signature, modulus, modulusLength, exponent, exponentLength,
                          decoded.data())) {
        // Montgomery reduction needs an odd modulus; no RSA key has an even one,
        // but the check gives the same answer for every key all the same.
        decoded = PowerWithBigInt(modulus, exponent, exponentLength, signature, modulusLength);
    }
    const unsigned char* encoded = decoded.data();

    std::vector<unsigned char> expected(modulusLength, 0xff);
    expected[0] = 0x00;
    expected[1] = 0x01;
    // 52 is the separator itself, the 19-byte prefix and the 32-byte digest. With a 256-byte
    // modulus the separator is at 204, 0xff fills 2 to 203, the prefix starts at 205 and the
    // digest at 224.
    const unsigned long separator = modulusLength - 52;
    expected[separator] = 0x00;
    std::memcpy(&expected[separator + 1], SHA256_DIGEST_INFO_PREFIX, sizeof SHA256_DIGEST_INFO_PREFIX);
    std::memcpy(&expected[separator + 1 + sizeof SHA256_DIGEST_INFO_PREFIX], digest, 32);

    return std::memcmp(encoded, expected.data(), modulusLength) == 0;
}

namespace update {

bool VerifySignature(const std::string& text, const std::string& signatureText,
                     const unsigned char* modulus, unsigned long modulusLength,
                     const unsigned char* exponent, unsigned long exponentLength) {
    std::vector<unsigned char> signature;
    signature.reserve(signatureText.size() / 2);
    // Written as i + 1 < size because size() - 1 would wrap around for an empty text.
    for (size_t i = 0; i + 1 < signatureText.size(); i += 2) {
        const char pair[3] = {signatureText[i], signatureText[i + 1], '\0'};
        char* end = nullptr;
        const long value = std::strtol(pair, &end, 16);
        if (end != pair + 2) {
            return false;
        }
        signature.push_back(static_cast<unsigned char>(value & 0xff));
    }
    // VerifyRsaSha256 would refuse this length as well; testing it here spares hashing the text.
    if (signature.size() != modulusLength) {
        return false;
    }

    unsigned char digest[32];
    TSha256 hash;
    hash.update(text.data(), text.size());
    hash.finish(digest);
    return VerifyRsaSha256(modulus, modulusLength, exponent, exponentLength, digest,
                           signature.data(), signature.size());
}

}  // namespace update
