// The Content-Range a resumed download accepts: only "bytes first-last/total"
// with numbers that fit together.
#include "update/transfer.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseContentRangeTest, ReadsOnlyACompleteRange) {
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
        unsigned long long first = 7, last = 7, total = 7;
        EXPECT_EQ(update::ParseContentRange(c.value, &first, &last, &total), c.valid);
        if (c.valid) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
            EXPECT_EQ(total, c.total);
        } else {
            EXPECT_EQ(first, 7u);
        }
    }
}

}  // namespace
