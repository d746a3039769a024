/*
 * Compares the SHA-256 code with published vectors, with OpenSSL, and its compression routines
 * with each other. Several tests loop over AvailableImplementations() and hold a
 * TForceImplementation while they hash, so the routine is switched for that scope and put back
 * afterwards. Messages go through the one-shot update::Sha256Hex or through a TSha256 fed in
 * pieces. Two tests go a level lower and run the compression routines directly on a state of eight
 * words. The random generators have fixed seeds, so a failure can be repeated.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha256_impl.h"

namespace {

struct TImplementation {
    const char* name;
    sha256::TCompressFunction function;
};

// The portable routine is always listed, the SHA-NI one only after the CPU check, since a CPU
// without these instructions cannot execute it. On such a CPU the loops below cover one routine.
std::vector<TImplementation> AvailableImplementations() {
    std::vector<TImplementation> list = {{"portable", sha256::CompressPortable}};
#if defined(__x86_64__)
    if (sha256::CpuHasShaExtensions()) {
        list.push_back({"sha-ni", sha256::CompressShaNi});
    }
#endif
    return list;
}

// Makes every TSha256 use one routine for the lifetime of the object.
class TForceImplementation {
public:
    // UseCompressFunction returns the routine used before, and the destructor restores it, also
    // when an ASSERT leaves the test early. Objects that overlap must end in reverse order, as
    // scoped locals do.
    explicit TForceImplementation(sha256::TCompressFunction function)
        : previous(sha256::UseCompressFunction(function)) {}
    ~TForceImplementation() { sha256::UseCompressFunction(previous); }

private:
    sha256::TCompressFunction previous;
};

std::string ToHex(const unsigned char* bytes, size_t length) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0f];
    }
    return text;
}

// The independent reference. EVP_Digest sets `length` to the bytes written, 32 for SHA-256; the
// buffer has room for OpenSSL's largest digest.
std::string OpenSslHex(const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr), 1);
    return ToHex(digest, length);
}

// Hashes `message` fed in the given piece sizes, which must add up to its length.
std::string PiecewiseHex(const std::string& message, const std::vector<size_t>& pieces) {
    TSha256 hash;
    size_t offset = 0;
    for (size_t piece : pieces) {
        hash.update(message.data() + offset, piece);
        offset += piece;
    }
    // Reports a wrong list of pieces as such, not just as a wrong hash.
    EXPECT_EQ(offset, message.size());
    unsigned char digest[32];
    hash.finish(digest);
    return ToHex(digest, sizeof digest);
}

std::string RandomBytes(std::mt19937& random, size_t length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

TEST(Sha256, AnnouncedVectorsForEveryImplementation) {
    // FIPS 180-2 appendix B examples and the NIST empty-message vector.
    const struct {
        std::string message;
        const char* hash;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const TImplementation& implementation : AvailableImplementations()) {
        TForceImplementation force(implementation.function);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(implementation.name) + ", length " +
                         std::to_string(c.message.size()));
            EXPECT_EQ(update::Sha256Hex(c.message.data(), c.message.size()), c.hash);
            // The million-'a' message once more in 1000 pieces of 1000 bytes.
            std::vector<size_t> pieces(c.message.size() / 1000, 1000);
            // The remainder completes the list for any length: 56 bytes give no full piece and one
            // of 56, the million bytes give 1000 full pieces and an empty one, and the empty
            // message gives a single empty piece.
            pieces.push_back(c.message.size() % 1000);
            EXPECT_EQ(PiecewiseHex(c.message, pieces), c.hash);
        }
    }
}

TEST(Sha256, EveryLengthAroundThePaddingBoundariesMatchesOpenSsl) {
    // 55 bytes is the longest message with its padding in one block; 56..63
    // push the length field into a second block.
    std::mt19937 random(55);
    // The generator runs on between implementations, so each one hashes different messages;
    // OpenSSL provides the expected value each time.
    for (const TImplementation& implementation : AvailableImplementations()) {
        TForceImplementation force(implementation.function);
        // Up to 200 the padding boundary is crossed at 55/56, 119/120 and 183/184, so it is tested
        // after zero, one and two full blocks.
        for (size_t length = 0; length <= 200; ++length) {
            SCOPED_TRACE(std::string(implementation.name) + ", length " + std::to_string(length));
            const std::string message = RandomBytes(random, length);
            EXPECT_EQ(update::Sha256Hex(message.data(), message.size()), OpenSslHex(message));
        }
    }
}

TEST(Sha256, RandomPieceSizesGiveTheSameHashInBothImplementations) {
    std::mt19937 random(2024);
    for (int round = 0; round < 40; ++round) {
        const std::string message = RandomBytes(random, random() % 5000);
        // Piece sizes with many zero-length pieces, odd sizes and whole blocks.
        std::vector<size_t> pieces;
        // An empty piece leaves `left` as it is, so the loop may take extra rounds but still ends
        // once other pieces use up the message.
        for (size_t left = message.size(); left > 0;) {
            const size_t choice = random() % 4;
            size_t piece = choice == 0 ? 0 : choice == 1 ? random() % 8 : random() % 300;
            // Keeps the last piece within the message; without it `left` would wrap around below
            // zero.
            piece = std::min(piece, left);
            pieces.push_back(piece);
            left -= piece;
        }
        // Ends with an empty update, which is also the only one an empty message gets.
        pieces.push_back(0);
        const std::string expected = OpenSslHex(message);
        for (const TImplementation& implementation : AvailableImplementations()) {
            TForceImplementation force(implementation.function);
            SCOPED_TRACE(std::string(implementation.name) + ", round " + std::to_string(round));
            EXPECT_EQ(PiecewiseHex(message, pieces), expected);
        }
    }
}

TEST(Sha256, MultiBlockRoutinesAgreeFromAnyState) {
#if defined(__x86_64__)
    if (!sha256::CpuHasShaExtensions()) {
        GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    std::mt19937 random(7);
    // Zero blocks must leave the state alone in both routines; the larger counts test that the
    // state is carried from block to block.
    for (unsigned long blockCount : {0ul, 1ul, 2ul, 3ul, 17ul, 64ul}) {
        SCOPED_TRACE(blockCount);
        const std::string data = RandomBytes(random, blockCount * 64);
        uint32_t portable[8];
        // A random state instead of the standard initial one, as a routine meets in the middle of
        // a message.
        for (uint32_t& word : portable) {
            word = static_cast<uint32_t>(random());
        }
        uint32_t shaNi[8];
        // Copied before either call, because both routines overwrite the state they are given.
        std::copy(portable, portable + 8, shaNi);
        const auto* blocks = reinterpret_cast<const unsigned char*>(data.data());
        sha256::CompressPortable(portable, blocks, blockCount);
        sha256::CompressShaNi(shaNi, blocks, blockCount);
        EXPECT_TRUE(std::equal(portable, portable + 8, shaNi));
    }
#else
    GTEST_SKIP() << "the SHA extensions exist only on x86-64";
#endif
}

TEST(Sha256, OneBlockStepMatchesTheMultiBlockRoutine) {
    // block() with a hand-padded "abc" leaves the state at the hash of "abc";
    // finish() then hashes a further block whose length field counts only
    // the padding, so compare with the same steps done on the routine.
    unsigned char padded[64] = {'a', 'b', 'c', 0x80};
    // The message length in bits, 3 * 8 = 24. The field is the last 8 bytes, big-endian, so a
    // small value sits in the final byte.
    padded[63] = 24;
    for (const TImplementation& implementation : AvailableImplementations()) {
        TForceImplementation force(implementation.function);
        SCOPED_TRACE(implementation.name);
        TSha256 viaBlock;
        viaBlock.block(padded);
        unsigned char digest[32];
        viaBlock.finish(digest);

        // The initial state that SHA-256 defines; the portable routine then serves as the
        // reference whichever routine is forced.
        uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        sha256::CompressPortable(state, padded, 1);
        // Padding for a length of zero: the 0x80 marker, then zeros up to and including the length
        // field.
        unsigned char emptyPadding[64] = {0x80};
        sha256::CompressPortable(state, emptyPadding, 1);
        unsigned char expected[32];
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 4; ++j) {
                // Each word is written high byte first: 0x6a09e667 becomes 6a 09 e6 67, with
                // shifts of 24, 16, 8 and 0.
                expected[4 * i + j] = static_cast<unsigned char>(state[i] >> (24 - 8 * j));
            }
        }
        EXPECT_EQ(ToHex(digest, 32), ToHex(expected, 32));
    }
}

TEST(Sha256Hex, IsSixtyFourLowerCaseDigits) {
    std::mt19937 random(16);
    for (int i = 0; i < 50; ++i) {
        const std::string message = RandomBytes(random, random() % 100);
        const std::string text = update::Sha256Hex(message.data(), message.size());
        ASSERT_EQ(text.size(), 64u);
        for (char c : text) {
            // The cast matters because std::isdigit is undefined for negative values, which a
            // plain char can have.
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << text;
        }
        EXPECT_EQ(text, OpenSslHex(message));
    }
}

}  // namespace
