/*
 * Worker threads draw task numbers from a shared atomic counter, so a slow task holds up only its
 * own thread. The calling thread meanwhile waits, ticks and finally joins them. The mutex guards
 * the count of running workers and the recorded error.
 */
#include "tools/publish/run_tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace publish {

bool RunTasks(size_t count, int jobs, const std::function<bool(size_t, int, std::string*)>& task,
              const std::function<void()>& tick, std::string* error) {
    if (count == 0) {
        return true;
    }
    int threads = static_cast<int>(std::min<size_t>(count, static_cast<size_t>(std::max(jobs, 1))));
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    int running = threads;
    size_t failedIndex = SIZE_MAX;
    std::string firstError;
    auto work = [&](int worker) {
        // `failed` is tested before an index is drawn, so a drawn index always runs. Indices go
        // out in rising order, so every index below a failed one runs too, and the lowest failure
        // wins whatever the timing.
        for (size_t index; !failed && (index = next++) < count;) {
            std::string taskError;
            if (!task(index, worker, &taskError)) {
                std::lock_guard<std::mutex> lock(mutex);
                if (index < failedIndex) {
                    failedIndex = index;
                    firstError = taskError;
                }
                failed = true;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        finished.notify_all();
    };
    std::vector<std::thread> pool;
    for (int worker = 0; worker < threads; ++worker) {
        pool.emplace_back(work, worker);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(100));
            if (tick && running > 0) {
                // Unlocked, so that workers can record a failure or finish while `tick` runs.
                lock.unlock();
                tick();
                lock.lock();
            }
        }
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (failed) {
        *error = firstError;
        return false;
    }
    if (tick) {
        tick();
    }
    return true;
}

}  // namespace publish
