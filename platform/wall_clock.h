// wall_clock: the local date and time as the launcher's log writes it in
// front of each line ("2026-12-17 08:04:00 "), read from the system clock
// and the system's time zone. Callable from any thread; nothing can fail
// (a clock that cannot be read gives the start of the epoch).
#pragma once

#include <string>

namespace wallclock {

// "yyyy-mm-dd hh:mm:ss" in local time, 24-hour, seconds truncated.
std::string LocalStamp();

}  // namespace wallclock
