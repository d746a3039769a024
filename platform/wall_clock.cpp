#include "platform/wall_clock.h"

#include <time.h>

namespace wallclock {

std::string LocalStamp() {
    const time_t now = time(nullptr);
    struct tm local = {};
    // localtime_r, unlike localtime, shares no buffer with other threads.
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        local = {};
        local.tm_year = 70;
        local.tm_mday = 1;
    }
    char text[64];
    const size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

}  // namespace wallclock
