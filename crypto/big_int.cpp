/*
 * Does schoolbook arithmetic on vectors of 32-bit limbs, with 64-bit intermediates for carries and
 * borrows. modPow rests on the other operations: it squares and multiplies through mul and reduces
 * each product through mod, which shifts bits in with mulSmallAdd and takes the divisor off with
 * SubtractInPlace. Comparison and bit counting rely on the limb count, so zero limbs on top have
 * to be trimmed before a value is used again.
 */
#include "crypto/big_int.h"

#include <stdexcept>
#include <utility>

namespace {

const char* const NULL_POINTER_TEXT = "pData pointer is NULL";

// Index of the highest set bit plus one; 0 for zero.
size_t BitLength(const std::vector<uint32_t>& limbs) {
    if (limbs.empty()) {
        return 0;
    }
    // Only the top limb needs scanning: limbs {0, 5} give 32 + 3 = 35 bits.
    uint32_t top = limbs.back();
    size_t bits = (limbs.size() - 1) * 32;
    while (top != 0) {
        ++bits;
        top >>= 1;
    }
    return bits;
}

// REQUIRES: index < 32 * limbs.size(). Callers count down from BitLength, which ensures it.
bool BitAt(const std::vector<uint32_t>& limbs, size_t index) {
    return ((limbs[index / 32] >> (index % 32)) & 1u) != 0;
}

// REQUIRES: value >= subtrahend.
void SubtractInPlace(std::vector<uint32_t>& value, const std::vector<uint32_t>& subtrahend) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        // The sum needs 64 bits: a limb of 0xffffffff plus a borrow is 2^32.
        const uint64_t take = (i < subtrahend.size() ? subtrahend[i] : 0) + borrow;
        const uint64_t have = value[i];
        value[i] = static_cast<uint32_t>(have - take);
        borrow = have < take ? 1 : 0;
    }
}

}  // namespace

TBigInt::TBigInt(unsigned int value) {
    if (value != 0) {
        limbs.push_back(value);
    }
}

void TBigInt::fromBytes(const unsigned char* data, unsigned short length) {
    if (data == nullptr) {
        throw std::invalid_argument(NULL_POINTER_TEXT);
    }
    const size_t count = (size_t{length} + 3) / 4;
    limbs.assign(count, 0);
    for (size_t group = 0; group < count; ++group) {
        uint32_t word = 0;
        for (size_t i = 0; i < 4; ++i) {
            const size_t position = group * 4 + i;
            const uint32_t byte = position < length ? data[position] : 0;
            // The first byte lands highest: 01 02 03 04 05 gives limbs[1] = 0x01020304 and
            // limbs[0] = 0x05000000.
            word |= byte << (24 - 8 * i);
        }
        limbs[count - 1 - group] = word;
    }
    trim();
}

void TBigInt::toBytes(unsigned char* buffer, unsigned short length) const {
    if (buffer == nullptr) {
        throw std::invalid_argument(NULL_POINTER_TEXT);
    }
    if (length == 0) {
        return;
    }
    const size_t count = (size_t{length} + 3) / 4;
    size_t position = 0;
    for (size_t limb = count; limb-- > 0;) {
        // Limbs the value lacks are written as zeros, so 5 in an 8-byte buffer becomes seven zero
        // bytes and 05.
        const uint32_t word = limb < limbs.size() ? limbs[limb] : 0;
        for (size_t i = 0; i < 4 && position < length; ++i) {
            buffer[position++] = static_cast<unsigned char>(word >> (24 - 8 * i));
        }
    }
}

int TBigInt::compare(const TBigInt& other) const {
    if (limbs.size() != other.limbs.size()) {
        return limbs.size() < other.limbs.size() ? -1 : 1;
    }
    for (size_t i = limbs.size(); i-- > 0;) {
        if (limbs[i] != other.limbs[i]) {
            return limbs[i] < other.limbs[i] ? -1 : 1;
        }
    }
    return 0;
}

TBigInt TBigInt::mul(const TBigInt& other) const {
    TBigInt product;
    if (limbs.empty() || other.limbs.empty()) {
        return product;
    }
    product.limbs.assign(limbs.size() + other.limbs.size(), 0);
    for (size_t i = 0; i < limbs.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < other.limbs.size(); ++j) {
            // This cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
            const uint64_t sum =
                uint64_t{limbs[i]} * other.limbs[j] + product.limbs[i + j] + carry;
            product.limbs[i + j] = static_cast<uint32_t>(sum);
            carry = sum >> 32;
        }
        // Earlier rows ended one limb lower, so this one is still zero and can be assigned rather
        // than added to.
        product.limbs[i + other.limbs.size()] = static_cast<uint32_t>(carry);
    }
    product.trim();
    return product;
}

TBigInt TBigInt::mod(const TBigInt& divisor) const {
    TBigInt remainder;
    remainder.limbs.reserve(divisor.limbs.size() + 1);
    // Long division in binary. The remainder is below the divisor before each step, so after
    // doubling and adding a bit it is below twice the divisor and one subtraction suffices. For 13
    // mod 5 the bits 1, 1, 0, 1 give 1, 3, 6 - 5 = 1, 3.
    for (size_t bit = BitLength(limbs); bit-- > 0;) {
        remainder.mulSmallAdd(2, BitAt(limbs, bit) ? 1 : 0);
        if (remainder.compare(divisor) >= 0) {
            SubtractInPlace(remainder.limbs, divisor.limbs);
            remainder.trim();
        }
    }
    return remainder;
}

void TBigInt::mulSmallAdd(unsigned int factor, unsigned int addend) {
    uint64_t carry = addend;
    for (uint32_t& limb : limbs) {
        const uint64_t value = uint64_t{limb} * factor + carry;
        limb = static_cast<uint32_t>(value);
        carry = value >> 32;
    }
    // For zero the loop has no limbs to visit, and a nonzero addend becomes the first limb here.
    if (carry != 0) {
        limbs.push_back(static_cast<uint32_t>(carry));
    }
    trim();
}

void TBigInt::modPow(const TBigInt& base, const TBigInt& exponent, const TBigInt& modulus) {
    TBigInt result(1);
    const TBigInt reducedBase = base.mod(modulus);
    // Square and multiply from the top bit: exponent 5 (binary 101) gives b, b^2, then b^4 * b. A
    // zero exponent skips the loop and leaves 1, even for modulus 1.
    for (size_t bit = BitLength(exponent.limbs); bit-- > 0;) {
        result = result.mul(result).mod(modulus);
        if (BitAt(exponent.limbs, bit)) {
            result = result.mul(reducedBase).mod(modulus);
        }
    }
    // Assigned only at the end, so this object may also be one of the arguments.
    limbs = std::move(result.limbs);
}

void TBigInt::trim() {
    while (!limbs.empty() && limbs.back() == 0) {
        limbs.pop_back();
    }
}
