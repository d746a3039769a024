/*
 * Checks that update::IsHexText accepts only lowercase hex digits of exactly the given length,
 * that update::IsHashText wants 64 of them, and that HexText output passes.
 */
#include "crypto/hash_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/sha256.h"

namespace {

TEST(HashText, AcceptsExactlyTheFormHexTextWrites) {
    const std::string hash = update::Sha256Hex("abc", 3);
    struct TCase {
        std::string text;
        size_t length;
        bool accepted;
    };
    const std::vector<TCase> cases = {
        {hash, 64, true},
        {"0123456789abcdef", 16, true},
        {"", 0, true},
        {"ab", 2, true},
        {hash.substr(1), 64, false},
        {hash + "0", 64, false},
        {"ab", 3, false},
        {"AB", 2, false},
        {"0g", 2, false},
        {"a ", 2, false},
        {std::string("a\0", 2), 2, false},
        {"\xC3\xA9", 2, false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.text + " / " + std::to_string(test.length));
        EXPECT_EQ(update::IsHexText(test.text, test.length), test.accepted);
    }
    EXPECT_TRUE(update::IsHashText(hash));
    // Still 64 characters long, so only the last one can cause the refusal.
    EXPECT_FALSE(update::IsHashText(hash.substr(0, 63) + "G"));
    EXPECT_FALSE(update::IsHashText("ab"));
    // Four bytes must give eight characters, so 0x00 has to be written as two digits.
    const unsigned char bytes[] = {0x00, 0x9f, 0xa0, 0xff};
    EXPECT_TRUE(update::IsHexText(update::HexText(bytes, sizeof bytes), 8));
}

}  // namespace
