// Two launchers on one install folder: the second, started while the first
// is between its lists and its files, is turned away at once with its text
// and writes nothing; the first completes, and once it has ended nothing
// holds the folder any more.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/scripted_server.h"

namespace e2e {
namespace {

std::map<std::string, std::string> Files() {
    return {{"Brevarn", "#!/bin/sh\necho Brevarn\n"},
            {"maps/world.map", MakeContent(1 << 20, 3, 'b')},
            {"data/readme.txt", "read me\n"}};
}

// Holds the first packed-file request until released, so that a run can be
// caught while it works on the folder.
class THold {
public:
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (used_) return;
        used_ = true;
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    // Waits until a request is held or the run it belongs to has ended.
    bool waitHeldUnless(const bool& ended) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return holding_ || ended; });
        return holding_;
    }
    void markEnded(bool* ended) {
        std::lock_guard<std::mutex> lock(mutex_);
        *ended = true;
        changed_.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool used_ = false, holding_ = false, released_ = false;
};

class OneLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = MakeTempFolder();
        ASSERT_FALSE(tmp_.empty());
        install_ = tmp_ + "/install";
        home_ = tmp_ + "/home";
        WriteFile(home_ + "/.keep", "");
        for (const auto& [name, content] : Files())
            WriteFile(tmp_ + (name == "Brevarn" ? "/studio/program/" : "/studio/data/") + name, content,
                      name == "Brevarn" ? 0755 : 0644);
        std::string error;
        ASSERT_TRUE(PublishDevRelease({.programSource = tmp_ + "/studio/program",
                                       .gameDataSource = tmp_ + "/studio/data",
                                       .root = tmp_ + "/server",
                                       .version = "1.0",
                                       .preset = 0},
                                      &error))
            << error;
        server_ = std::make_unique<support::TScriptedServer>(tmp_ + "/server");
        ASSERT_TRUE(server_->start(&error)) << error;
        server_->onRequest([this](const std::string& target) {
            if (target.find("/files/") != std::string::npos) hold_.arrive();
        });
    }

    void TearDown() override {
        hold_.release();
        server_.reset();
        if (!tmp_.empty()) RemoveTree(tmp_);
    }

    TLauncherRun Run() { return RunLauncher(server_->url("/launcher/"), install_, home_, tmp_); }

    std::string tmp_, install_, home_;
    THold hold_;
    std::unique_ptr<support::TScriptedServer> server_;
};

TEST_F(OneLauncherTest, ASecondLauncherIsTurnedAwayWhileTheFirstUpdates) {
    TLauncherRun first;
    bool firstEnded = false;
    std::thread runner([&] {
        first = Run();
        hold_.markEnded(&firstEnded);
    });
    const bool held = hold_.waitHeldUnless(firstEnded);
    if (!held) {
        runner.join();
        FAIL() << "the first launcher ended before it asked for a file: " << first.out;
    }
    const size_t served = server_->requests().size();

    const TLauncherRun second = Run();

    // No assertion may leave before the first run is joined.
    EXPECT_EQ(second.exitCode, 1) << second.out;
    EXPECT_EQ(second.lines.empty() ? "" : second.lines.back(),
              "FAILED: another Brevarn launcher is updating " + install_ + ".");
    EXPECT_EQ(second.out.find("updated "), std::string::npos) << second.out;
    EXPECT_EQ(server_->requests().size(), served) << "the second launcher asked the server";

    hold_.release();
    runner.join();
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_FALSE(first.lines.empty());
    EXPECT_EQ(first.lines.back(), UP_TO_DATE);
    for (const auto& [name, content] : Files()) EXPECT_EQ(ReadFile(install_ + "/" + name), content) << name;

    // The first run has ended: nothing holds the folder.
    const TLauncherRun third = Run();
    EXPECT_EQ(third.exitCode, 0) << third.out;
    ASSERT_FALSE(third.lines.empty());
    EXPECT_EQ(third.lines.back(), UP_TO_DATE);
}

}  // namespace
}  // namespace e2e
