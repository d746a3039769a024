// The process's thread count follows threads as they start and end, and the
// wait for it to come down ends as soon as it has, or at its limit.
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
    EXPECT_EQ(threads::Count(), before + 1);
    release.set_value();
    worker.join();
    // A joined thread may still be listed for a moment while the system
    // removes it, so its going is awaited rather than expected at once.
    EXPECT_TRUE(threads::SettleTo(before, milliseconds(10000)));
    EXPECT_EQ(threads::Count(), before);
}

TEST(Threads, SettleToWaitsForAThreadOnItsWayOutAndGivesUpOnOneThatStays) {
    const int before = threads::Count();
    // A detached thread that is still running after its owner let go of it.
    std::thread([] { std::this_thread::sleep_for(milliseconds(50)); }).detach();
    ASSERT_EQ(threads::Count(), before + 1);
    EXPECT_TRUE(threads::SettleTo(before, milliseconds(10000)));
    EXPECT_EQ(threads::Count(), before);

    std::promise<void> release;
    std::thread stays([done = release.get_future()] { done.wait(); });
    EXPECT_FALSE(threads::SettleTo(before, milliseconds(20)));
    release.set_value();
    stays.join();
}

}  // namespace
