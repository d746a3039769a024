// The process's thread count follows threads as they start and end, and the
// wait for it to come down ends as soon as it has, or at its limit. Counts
// are compared before and after, never with a fixed number: a runtime may
// start a helper thread of its own with the first thread a program makes
// (ThreadSanitizer does).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/threads.h"

namespace {

using std::chrono::milliseconds;

TEST(Threads, CountFollowsThreadsThatStartAndEnd) {
    const int before = threads::Count();
    ASSERT_GE(before, 1);
    std::promise<void> release;
    std::thread worker([done = release.get_future()] { done.wait(); });
    const int during = threads::Count();
    EXPECT_GT(during, before);
    release.set_value();
    worker.join();
    // A joined thread may still be listed for a moment while the system
    // removes it, so its going is awaited rather than expected at once.
    EXPECT_TRUE(threads::SettleTo(during - 1, milliseconds(10000)));
    EXPECT_EQ(threads::Count(), during - 1);
}

TEST(Threads, SettleToWaitsForAThreadOnItsWayOutAndGivesUpOnOneThatStays) {
    const int before = threads::Count();
    // A detached thread that is still running after its owner let go of it.
    std::thread([] { std::this_thread::sleep_for(milliseconds(50)); }).detach();
    const int during = threads::Count();
    ASSERT_GT(during, before);
    EXPECT_TRUE(threads::SettleTo(during - 1, milliseconds(10000)));
    EXPECT_EQ(threads::Count(), during - 1);

    const int settled = threads::Count();
    std::promise<void> release;
    std::thread stays([done = release.get_future()] { done.wait(); });
    EXPECT_FALSE(threads::SettleTo(settled, milliseconds(20)));
    release.set_value();
    stays.join();
}

}  // namespace
