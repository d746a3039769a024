/*
 * Keeps a sliding window of progress reports and divides the bytes between the oldest and newest
 * by the time between them; two free functions then word that speed and the time left.
 */
#include "launcher/rate_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace launcher {

void TRateMeter::add(double seconds, unsigned long long done, unsigned long long total) {
    if (!samples_.empty() && (seconds < samples_.back().first || done < samples_.back().second)) {
        samples_.clear();
    }
    total_ = total;
    samples_.emplace_back(seconds, done);
    // Keep one report at or before the window's start, so the window is full.
    while (samples_.size() > 2 && samples_[1].first <= seconds - WINDOW_SECONDS) {
        // With one report a second from 0 to 10, the limit is 2: those at 0 and 1 go, the one at 2
        // stays.
        samples_.pop_front();
    }
}

std::string TRateMeter::text() const {
    if (samples_.size() < 2) return std::string();
    const auto& [firstTime, firstDone] = samples_.front();
    const auto& [lastTime, lastDone] = samples_.back();
    const double span = lastTime - firstTime;
    // A stalled window ends here too, so the speed that divides below is above zero.
    if (span < MEASURE_SECONDS || lastDone <= firstDone) return std::string();
    const double speed = static_cast<double>(lastDone - firstDone) / span;
    // The unsigned subtraction would wrap if done exceeded the total.
    const double left = lastDone >= total_ ? 0.0 : static_cast<double>(total_ - lastDone) / speed;
    return SpeedText(speed) + ", " + TimeLeftText(left);
}

std::string SpeedText(double bytesPerSecond) {
    char text[64];
    if (bytesPerSecond < 1e6) {
        std::snprintf(text, sizeof text, "%.0f kB/s", bytesPerSecond / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    }
    return text;
}

std::string TimeLeftText(double seconds) {
    // Whole seconds, rounded up: "about 0 s" would read as done.
    const long long whole = std::max(1LL, static_cast<long long>(std::ceil(seconds)));
    if (whole < 60) return "about " + std::to_string(whole) + " s left";
    // Rounds to the nearest minute: 89 s gives 1, 90 s gives 2, and 3570 s gives 60, which is
    // worded as 1 h 0 min.
    const long long minutes = (whole + 30) / 60;
    if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
    return "about " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min left";
}

}  // namespace launcher
