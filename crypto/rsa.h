// RSA PKCS#1 v1.5 signature verification with SHA-256 (RFC 8017, 8.2.2).
//
// Only public-key operations; every failure is a plain false. Any thread.
// The exponentiation runs on 64-bit limbs with Montgomery multiplication
// (a fraction of a millisecond for a 3072-bit key); an even modulus, which no
// RSA key has, takes TBigInt's plain arithmetic, with the same answers.
#pragma once

#include <string>

// True when `signature` (exactly modulusLength bytes) is the PKCS#1 v1.5
// SHA-256 signature of the 32-byte `digest` under the key. Keys outside
// 62..65520 modulus bytes or 1..65520 exponent bytes, and null pointers, are
// refused.
[[nodiscard]] bool VerifyRsaSha256(const unsigned char* modulus, unsigned long modulusLength,
                                   const unsigned char* exponent, unsigned long exponentLength,
                                   const unsigned char* digest, const unsigned char* signature,
                                   unsigned long signatureLength);

namespace update {

// True when `signatureText`, the signature as hex text (two digits a byte,
// either case, most significant byte first), is a valid signature of the
// bytes of `text` under the key. A trailing odd character is ignored.
[[nodiscard]] bool VerifySignature(const std::string& text, const std::string& signatureText,
                                   const unsigned char* modulus, unsigned long modulusLength,
                                   const unsigned char* exponent, unsigned long exponentLength);

}  // namespace update
