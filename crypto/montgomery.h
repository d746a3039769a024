// Modular exponentiation on 64-bit limbs with Montgomery multiplication: the
// fast road of the signature check.
//
// TBigInt::modPow reduces every product bit by bit, which costs milliseconds
// for a 3072-bit key; Montgomery reduction needs no division at all. Its
// results are the same numbers, but it only works for an odd modulus, so the
// caller keeps TBigInt for the rest. Nothing is kept between calls; any
// thread may call.
#pragma once

// result := base ^ exponent mod modulus. `base`, `modulus` and `result` are
// `length` big-endian bytes each, `exponent` is `exponentLength` big-endian
// bytes. An exponent of zero gives 1, unreduced, as TBigInt::modPow does.
// Returns false and writes nothing when the modulus is even or zero.
// REQUIRES: base < modulus; no pointer is null; length >= 1.
[[nodiscard]] bool ModPowMontgomery(const unsigned char* base, const unsigned char* modulus,
                                    unsigned long length, const unsigned char* exponent,
                                    unsigned long exponentLength, unsigned char* result);
