/*
 * Polls Count about once a millisecond on the steady clock; the count is tested before the
 * deadline, so a zero limit can still succeed.
 */
#include "platform/threads.h"

#include <thread>

namespace threads {

bool SettleTo(int count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Count() > count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace threads
