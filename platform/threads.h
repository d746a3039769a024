// threads: how many threads the process has, as the system counts them, and
// a bounded wait for that number to come down. A thread that has told its
// owner it is done (a joined Qt thread, a detached worker after its last
// report) still runs its thread-local destructors before the system removes
// it; a process about to run its exit handlers waits here for such threads.
//
// Count returns the number of threads, or 0 when the system cannot tell.
// SettleTo returns true once the count is at most `count` (or cannot be
// read), false when `limit` passed first. Any thread.
#pragma once

#include <chrono>

namespace threads {

int Count();

[[nodiscard]] bool SettleTo(int count, std::chrono::milliseconds limit);

}  // namespace threads
