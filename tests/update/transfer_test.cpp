// The Content-Range a resumed download accepts: only "bytes first-last/total"
// with numbers that fit together; the entity tag it sends back: only a strong
// one whose every byte may stand in a header.
#include "update/transfer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseContentRangeTest, ReadsOnlyACompleteRange) {
    // `last` is inclusive, so it must stay below the total: 199 fits a total of 200 but not 199.
    // The large valid row uses numbers above 2^53, which a double could not all hold exactly, and
    // 99999999999999999999 is above the 64-bit maximum of 18446744073709551615.
    struct {
        const char* value;
        bool valid;
        unsigned long long first, last, total;
    } cases[] = {
        {"bytes 100-199/200", true, 100, 199, 200},
        {"  bytes 0-0/1\r\n", true, 0, 0, 1},
        {"BYTES 5-9/10", true, 5, 9, 10},
        {"bytes 18446744073709551-18446744073709552/18446744073709553", true, 18446744073709551ull,
         18446744073709552ull, 18446744073709553ull},
        {"bytes */200", false, 0, 0, 0},
        {"bytes 100-199/*", false, 0, 0, 0},
        {"bytes 100-199/199", false, 0, 0, 0},  // beyond its total
        {"bytes 200-100/300", false, 0, 0, 0},  // backwards
        {"bytes -100-199/200", false, 0, 0, 0},
        {"bytes +1-199/200", false, 0, 0, 0},
        {"bytes 1-199/99999999999999999999", false, 0, 0, 0},  // too large to hold
        {"items 1-2/3", false, 0, 0, 0},
        {"bytes 1-2", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // 7 marks an output that was not written, as no valid row expects it.
        unsigned long long first = 7, last = 7, total = 7;
        EXPECT_EQ(update::ParseContentRange(c.value, &first, &last, &total), c.valid);
        if (c.valid) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
            EXPECT_EQ(total, c.total);
        } else {
            // A refused value must leave the caller's number as it was.
            EXPECT_EQ(first, 7u);
        }
    }
}

TEST(IsStrongEntityTagTest, TakesOnlyQuotedTagCharacters) {
    struct {
        // A std::string, because one row holds a zero byte inside the tag.
        std::string tag;
        bool strong;
    } cases[] = {
        {"\"v1-abc\"", true},
        {"\"\"", true},
        {"\"!#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~\"", true},
        {"\"\x80\xc3\xa9\xff\"", true},
        {"\"" + std::string(update::MAX_TAG_LENGTH - 2, 'v') + "\"", true},
        {"\"" + std::string(update::MAX_TAG_LENGTH - 1, 'v') + "\"", false},
        {"W/\"v1\"", false},
        {"v1", false},
        {"\"v1", false},
        {"v1\"", false},
        {"\"", false},
        {"", false},
        {"\"v\"1\"", false},
        {"\"v 1\"", false},
        {"\"v\t1\"", false},
        {"\"v1\"\r\nX-Injected: 1", false},
        {"\"v1\rX-Injected: 1\"", false},
        {"\"v1\nX-Injected: 1\"", false},
        {std::string("\"v\0\"", 4), false},
        {"\"v\x1f\"", false},
        {"\"v\x7f\"", false},
        {" \"v1\"", false},
        {"\"v1\" ", false},
    };
    // The limit counts both quotes: MAX_TAG_LENGTH - 2 characters between them just fit, and one
    // more is refused. Two quotes with nothing between them are a valid tag, but a lone quote
    // cannot serve as both ends.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(update::IsStrongEntityTag(c.tag), c.strong);
    }
}

}  // namespace
