/*
 * Hashes a message piece by piece, holding back only the tail that does not yet fill a 64-byte
 * block. The compression routine is picked by CPU features on first use and kept in one
 * process-wide atomic, which every context reads. Input flows through update() into the state, and
 * finish() sends its padding down the same path before it writes the digest out.
 */
#include "crypto/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crypto/sha256_impl.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace sha256 {
namespace {

// Null until the first hash; a relaxed load costs nothing on the hot path and
// keeps the test override free of data races.
std::atomic<TCompressFunction> chosenFunction{nullptr};

TCompressFunction ChooseForThisCpu() {
#if defined(__x86_64__)
    if (CpuHasShaExtensions()) {
        return CompressShaNi;
    }
#endif
    return CompressPortable;
}

}  // namespace

bool CpuHasShaExtensions() {
#if defined(__x86_64__)
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    // The SHA routine also shuffles, aligns and blends bytes with SSSE3 and SSE4.1 instructions,
    // so the SHA bit alone is not enough.
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

TCompressFunction CompressFunction() {
    TCompressFunction function = chosenFunction.load(std::memory_order_relaxed);
    if (function == nullptr) {
        // Two threads may both choose here; they store the same routine.
        function = ChooseForThisCpu();
        chosenFunction.store(function, std::memory_order_relaxed);
    }
    return function;
}

// Fetching the current routine first forces the choice, so the returned pointer is never null and
// can be passed back to restore it. Passing null makes the next call choose again.
TCompressFunction UseCompressFunction(TCompressFunction function) {
    TCompressFunction previous = CompressFunction();
    chosenFunction.store(function, std::memory_order_relaxed);
    return previous;
}

}  // namespace sha256

TSha256::TSha256()
    : state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      buffer{},
      buffered(0),
      total(0) {}

void TSha256::block(const unsigned char* block) {
    sha256::CompressFunction()(state, block, 1);
}

void TSha256::update(const void* data, unsigned long length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    total += length;
    const sha256::TCompressFunction compress = sha256::CompressFunction();
    while (length > 0) {
        // Direct compression needs an empty buffer, or blocks would be hashed out of order. With
        // 10 bytes buffered and 200 arriving, 54 complete the buffer, two blocks go straight from
        // the input and 18 are kept.
        if (buffered == 0 && length >= 64) {
            const unsigned long blockCount = length / 64;
            compress(state, bytes, blockCount);
            bytes += blockCount * 64;
            length -= blockCount * 64;
            continue;
        }
        const unsigned long take = std::min<unsigned long>(64 - buffered, length);
        std::memcpy(buffer + buffered, bytes, take);
        buffered += take;
        bytes += take;
        length -= take;
        if (buffered == 64) {
            compress(state, buffer, 1);
            buffered = 0;
        }
    }
}

void TSha256::finish(unsigned char* digest) {
    // At most 64 bytes of 0x80 and zeros plus the 8-byte length.
    unsigned char padding[72] = {0x80};
    // Fills up to 8 bytes short of a block end: 55 buffered bytes take 1 byte of padding, but 56
    // take 64, as the length no longer fits in that block.
    const uint64_t padLength = buffered < 56 ? 56 - buffered : 120 - buffered;
    // Taken before the padding goes through update(), which adds to the total.
    const uint64_t bitLength = total * 8;
    for (int i = 0; i < 8; ++i) {
        padding[padLength + i] = static_cast<unsigned char>(bitLength >> (56 - 8 * i));
    }
    // Ends exactly on a block boundary, so the state is final and nothing stays buffered.
    update(padding, static_cast<unsigned long>(padLength + 8));
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<unsigned char>(state[i] >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(state[i] >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(state[i] >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(state[i]);
    }
}

namespace update {

std::string HexText(const unsigned char* bytes, unsigned long length) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text(2 * length, '0');
    for (unsigned long i = 0; i < length; ++i) {
        // 0x3c picks digits 3 and 12, giving "3c".
        text[2 * i] = DIGITS[bytes[i] >> 4];
        text[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
    }
    return text;
}

std::string Sha256Hex(const void* data, unsigned long length) {
    TSha256 hash;
    hash.update(data, length);
    unsigned char digest[32];
    hash.finish(digest);
    return HexText(digest, sizeof digest);
}

}  // namespace update
