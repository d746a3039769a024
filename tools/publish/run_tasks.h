// A small pool for the publisher's parallel work (hashing, packing files,
// packing chunks): tasks numbered 0..count-1 spread over worker threads while
// the calling thread reports progress. The tasks share whatever the caller
// gives them; they must guard it themselves (atomics, or one slot per task).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace publish {

// Runs task(index, worker, error) for every index below `count` on up to
// `jobs` threads (worker is 0..jobs-1, one thread each, so per-worker scratch
// needs no lock), while the calling thread calls `tick` about ten times a
// second and once at the end. After the first failure no further task
// starts; `*error` is then the error of the lowest failed index.
[[nodiscard]] bool RunTasks(size_t count, int jobs, const std::function<bool(size_t, int, std::string*)>& task,
                            const std::function<void()>& tick, std::string* error);

}  // namespace publish
