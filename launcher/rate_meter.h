// TRateMeter: the speed of a run's downloads and the time they still need,
// in words for the status line ("4.1 MB/s, about 10 s left").
//
// The caller feeds it the run's progress reports with the time each arrived
// (seconds on any steady clock); the speed is measured over the last few
// seconds, so that a pause or a burst fades out of the figure. Nothing is
// said until the reports span long enough to measure. Plain data; one thread
// at a time.
#pragma once

#include <deque>
#include <string>
#include <utility>

namespace launcher {

class TRateMeter {
public:
    // One progress report: `done` of `total` bytes at `seconds`. Reports are
    // expected in time order; one that goes back in time or in bytes starts
    // the measurement afresh.
    void add(double seconds, unsigned long long done, unsigned long long total);

    // "<speed>, about <time> left", or empty while the speed is not known
    // (reports spanning less than MEASURE_SECONDS, or no bytes moved).
    std::string text() const;

    // The reports of the last this many seconds make the speed.
    static constexpr double WINDOW_SECONDS = 8.0;
    // The speed is said once the reports span at least this long.
    static constexpr double MEASURE_SECONDS = 1.0;

private:
    std::deque<std::pair<double, unsigned long long>> samples_;
    unsigned long long total_ = 0;
};

// "850 kB/s" below 1 MB/s, else "4.1 MB/s" (1,000 and 1,000,000 bytes, as
// every figure the launcher and the publisher show).
std::string SpeedText(double bytesPerSecond);
// "about 10 s left", "about 4 min left", "about 2 h 5 min left".
std::string TimeLeftText(double seconds);

}  // namespace launcher
