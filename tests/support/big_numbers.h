// Numbers for the crypto tests: random byte strings, and the same big-endian
// bytes as a TBigInt and as an OpenSSL BIGNUM, the reference. Plain functions
// without state; any thread may call them.
#pragma once

#include <openssl/bn.h>

#include <memory>
#include <random>
#include <vector>

#include "crypto/big_int.h"

using TBytes = std::vector<unsigned char>;
using TBignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

inline TBytes RandomBytes(std::mt19937& random, size_t length) {
    TBytes bytes(length);
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(random());
    }
    return bytes;
}

// Big-endian bytes padded at the front to whole words, as fromBytes expects.
inline TBigInt FromBigEndian(const TBytes& bytes) {
    TBytes padded((4 - bytes.size() % 4) % 4, 0);
    padded.insert(padded.end(), bytes.begin(), bytes.end());
    TBigInt value;
    value.fromBytes(padded.data(), static_cast<unsigned short>(padded.size()));
    return value;
}

inline TBignum ToBignum(const TBytes& bytes) {
    TBignum result(BN_new(), &BN_free);
    BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), result.get());
    return result;
}

inline TBignum ToBignum(const TBigInt& value) {
    TBytes bytes(value.limbs.size() * 4 + 4);
    value.toBytes(bytes.data(), static_cast<unsigned short>(bytes.size()));
    return ToBignum(bytes);
}
