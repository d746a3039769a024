// Numbers read in the C locale while the process runs under a comma decimal
// mark, where strtod itself would stop at the dot.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/c_locale.h"

namespace {

// Sets a comma-decimal locale for the test's lifetime, when one is installed.
class TCommaLocale {
public:
    TCommaLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~TCommaLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    TCommaLocale(const TCommaLocale&) = delete;
    TCommaLocale& operator=(const TCommaLocale&) = delete;

    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

TEST(CLocale, ReadsDecimalNumbersWithADotUnderACommaLocale) {
    struct TCase {
        const char* text;
        double value;
        size_t length;  // characters read
    };
    const TCase cases[] = {
        {"12.5", 12.5, 4}, {"1.5e3,", 1500, 5}, {"-0.25]", -0.25, 5}, {"7", 7, 1}, {"12,5", 12, 2}, {"x1", 0, 0},
    };
    TCommaLocale comma;
    if (!comma.active()) {
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
    }
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        double value = -1;
        char* end = nullptr;
        ASSERT_TRUE(clocale::StrToDouble(c.text, &value, &end));
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.length);
    }
}

TEST(CLocale, ReadsHexadecimalCodes) {
    struct TCase {
        const char* text;
        unsigned long value;
    };
    const TCase cases[] = {{"00e9", 0xe9}, {"FFFF", 0xffff}, {"d83d", 0xd83d}, {"0041", 0x41}, {"zz", 0}};
    TCommaLocale comma;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned long value = 1;
        ASSERT_TRUE(clocale::StrToUnsignedLong(c.text, 16, &value));
        EXPECT_EQ(value, c.value);
    }
}

}  // namespace
