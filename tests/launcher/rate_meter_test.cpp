// The speed and time left of a run's downloads in words, fed with explicit
// times: when they become known, what window they measure, their wording.
#include <gtest/gtest.h>

#include <string>

#include "launcher/rate_meter.h"

namespace {

constexpr unsigned long long MB = 1000000;  // the launcher's figures are decimal

TEST(RateMeter, SaysNothingUntilTheReportsSpanASecondThenSpeedAndTimeLeft) {
    launcher::TRateMeter meter;
    EXPECT_EQ(meter.text(), "");
    meter.add(10.0, 0, 40 * MB);
    EXPECT_EQ(meter.text(), "");
    meter.add(10.5, 2 * MB, 40 * MB);
    EXPECT_EQ(meter.text(), "") << "half a second is too short to measure";
    meter.add(11.0, 4 * MB, 40 * MB);
    EXPECT_EQ(meter.text(), "4.0 MB/s, about 9 s left");
    // Nothing moved in the measured span: no speed to tell.
    launcher::TRateMeter still;
    still.add(0.0, 5 * MB, 40 * MB);
    still.add(3.0, 5 * MB, 40 * MB);
    EXPECT_EQ(still.text(), "");
}

TEST(RateMeter, MeasuresTheLastSecondsSoAPauseFadesOut) {
    launcher::TRateMeter meter;
    // 1 MB/s for 20 s, then 4 MB/s: after a full window only the new pace counts.
    unsigned long long done = 0;
    for (int second = 0; second <= 20; ++second) meter.add(second, done += (second ? MB : 0), 200 * MB);
    EXPECT_EQ(meter.text().substr(0, 8), "1.0 MB/s");
    for (int second = 21; second <= 21 + int(launcher::TRateMeter::WINDOW_SECONDS); ++second)
        meter.add(second, done += 4 * MB, 200 * MB);
    EXPECT_EQ(meter.text().substr(0, 8), "4.0 MB/s");
    // A report back in time or in bytes (a new run) starts afresh.
    meter.add(1.0, 0, 200 * MB);
    EXPECT_EQ(meter.text(), "");
}

TEST(RateMeter, Wording) {
    const struct {
        double bytesPerSecond;
        const char* speed;
    } speeds[] = {
        {0, "0 kB/s"}, {850 * 1000, "850 kB/s"}, {0.1 * MB, "100 kB/s"}, {MB, "1.0 MB/s"}, {4.1 * MB, "4.1 MB/s"}};
    for (const auto& c : speeds) EXPECT_EQ(launcher::SpeedText(c.bytesPerSecond), c.speed) << c.bytesPerSecond;
    const struct {
        double seconds;
        const char* left;
    } times[] = {{0, "about 1 s left"},        {0.2, "about 1 s left"},      {9.1, "about 10 s left"},
                 {59, "about 59 s left"},      {60, "about 1 min left"},     {269, "about 4 min left"},
                 {3599, "about 1 h 0 min left"}, {7500, "about 2 h 5 min left"}};
    for (const auto& c : times) EXPECT_EQ(launcher::TimeLeftText(c.seconds), c.left) << c.seconds;
}

}  // namespace
