// A large download cut off (the launcher killed, the server stopped) goes on
// where it stopped: nginx's own count of the bytes it sent shows that the
// next attempt asks only for what was missing, and the installed file is
// exact.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "update/manifest.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

#ifdef E2E_SMALLER_FILE
constexpr size_t BIG = 32u << 20;
#else
constexpr size_t BIG = 256u << 20;
#endif
// What an attempt may ask for beyond the missing bytes: what arrived after
// the launcher's last record of flushed bytes, and the answers' headers.
constexpr unsigned long long SLACK = 8ull << 20;
// nginx's pace, so that a run can be caught part way: about three seconds
// for the file.
constexpr unsigned long long RATE = BIG / 3;
constexpr double MAX_SECONDS = 180;

// One release for every case, published once per build tree (packing the
// large file takes a while, and each case runs in a process of its own);
// each case has its own server and install folder.
class ResumeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        big_ = new std::string(MakeContent(BIG, 7, 'b'));
        release_ = std::string(E2E_CACHE_DIR) + "/resume-release-" + std::to_string(BIG);
        // Cases started at once wait for the one that publishes.
        const int lock = open((release_ + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        flock(lock, LOCK_EX);
        if (!Exists(release_ + "/published")) {
            RemoveTree(release_);
            WriteFile(release_ + "/studio/program/Brevarn", "#!/bin/sh\necho Brevarn\n", 0755);
            WriteFile(release_ + "/studio/data/big.pak", *big_);
            WriteFile(release_ + "/studio/data/readme.txt", "read me\n");
            std::string error;
            const bool published = PublishDevRelease({.programSource = release_ + "/studio/program",
                                                      .gameDataSource = release_ + "/studio/data",
                                                      .root = release_ + "/server",
                                                      .version = "1.0",
                                                      .preset = 0},
                                                     &error);
            if (published) WriteFile(release_ + "/published", "");
            EXPECT_TRUE(published) << error;
        }
        close(lock);
    }

    static void TearDownTestSuite() {
        delete big_;
        big_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(big_ && Exists(release_ + "/published"));
        tmp_ = MakeTempFolder();
        ASSERT_FALSE(tmp_.empty());
        install_ = tmp_ + "/install";
        WriteFile(tmp_ + "/home/.keep", "");
        std::string error;
        update::TManifest list;
        ASSERT_TRUE(update::ParseManifest(ReadFile(release_ + "/server/launcher/assets-current/assets.json"), &list,
                                          &error))
            << error;
        for (const update::TFile& file : list.files) {
            if (file.localfile == "big.pak") packed_ = file;
        }
        ASSERT_GT(packed_.packedsize, BIG / 2);
        nginx_ = std::make_unique<TNginx>(tmp_ + "/nginx", release_ + "/server");
        nginx_->limitRate(RATE);
        ASSERT_TRUE(nginx_->start(&error)) << error;
    }

    void TearDown() override {
        nginx_.reset();
        RemoveTree(tmp_);
    }

    TLaunch Start() const {
        TLaunch launch;
        launch.url = nginx_->baseUrl();
        launch.dir = install_;
        launch.home = tmp_ + "/home";
        launch.scratch = tmp_;
        launch.maxSeconds = MAX_SECONDS;
        return launch;
    }

    // The bytes of the big file's download on disk so far.
    unsigned long long Partial() const {
        std::error_code error;
        const auto size = fs::file_size(install_ + "/update/download-" + packed_.packedhash + ".tmp", error);
        return error ? 0 : size;
    }

    // What nginx sent for the big file since the last clearRequests, and the
    // Range headers it was asked with.
    unsigned long long Sent(std::vector<std::string>* ranges = nullptr) {
        unsigned long long bytes = 0;
        for (const TServed& served : nginx_->served()) {
            if (!served.uri.ends_with(packed_.url)) continue;
            bytes += served.bytes;
            if (ranges) ranges->push_back(served.range);
        }
        return bytes;
    }

    // nginx logs a request when its connection ends. For a launcher that was
    // killed, nginx learns of that at its next write, which its rate limit can
    // hold back until the next run has begun; so the killed run's transfer
    // of the big file is awaited before the next run's are counted.
    void AwaitLoggedTransfers(size_t transfers) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            size_t logged = 0;
            for (const TServed& served : nginx_->served()) logged += served.uri.ends_with(packed_.url) ? 1 : 0;
            if (logged >= transfers) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "nginx did not log the killed transfer:\n" << Served();
    }

    // What nginx served, a line each, for a failure's message.
    std::string Served() {
        std::string text;
        for (const TServed& served : nginx_->served())
            text += std::to_string(served.status) + " " + served.uri + " " + std::to_string(served.bytes) + " \"" +
                    served.range + "\"\n";
        return text;
    }

    void ExpectComplete(const TLauncherRun& run) {
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), UP_TO_DATE);
        EXPECT_TRUE(ReadFile(install_ + "/big.pak") == *big_) << "big.pak differs from the release";
        for (const auto& entry : fs::directory_iterator(install_ + "/update"))
            EXPECT_FALSE(entry.path().filename().string().starts_with("download-")) << entry.path();
    }

    static inline std::string release_;
    static inline std::string* big_ = nullptr;
    std::string tmp_;
    std::string install_;
    update::TFile packed_;
    std::unique_ptr<TNginx> nginx_;
};

// Killed at about 90 %: the next run asks for the rest only.
TEST_F(ResumeTest, AKilledRunIsContinuedByTheNext) {
    TLaunch launch = Start();
    launch.watch = [this] { return Partial() >= packed_.packedsize * 9 / 10; };
    const TLauncherRun killed = Launch(launch);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
    ASSERT_FALSE(killed.timedOut);
    EXPECT_FALSE(Exists(install_ + "/big.pak"));
    const unsigned long long missing = packed_.packedsize - Partial();

    AwaitLoggedTransfers(1);
    nginx_->clearRequests();
    const TLauncherRun again = Launch(Start());
    ExpectComplete(again);
    std::vector<std::string> ranges;
    EXPECT_LE(Sent(&ranges), missing + SLACK) << Served() << ReadFile(install_ + "/update/launcher.log");
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_TRUE(ranges[0].starts_with("bytes=")) << ranges[0];
}

// Killed again and again, each time during a continued download, once with
// bytes beyond the last record torn: every run continues what is there, the
// file is never installed torn, and all runs together ask for the file about
// once.
TEST_F(ResumeTest, KillsDuringContinuedDownloadsCostNoMoreThanTheFile) {
    for (const unsigned percent : {25u, 50u, 75u}) {
        SCOPED_TRACE(percent);
        TLaunch launch = Start();
        launch.watch = [this, percent] { return Partial() >= packed_.packedsize * percent / 100; };
        const TLauncherRun killed = Launch(launch);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
        EXPECT_FALSE(Exists(install_ + "/big.pak"));
        if (percent == 50) {
            // A crash can leave bytes after the last flush that never reached
            // the disk as written: garbage the next run must cut off.
            const std::string partial = install_ + "/update/download-" + packed_.packedhash + ".tmp";
            WriteFile(partial, ReadFile(partial) + std::string(1 << 20, '\x5a'));
        }
    }
    const TLauncherRun done = Launch(Start());
    ExpectComplete(done);
    EXPECT_LE(Sent(), packed_.packedsize + 4 * SLACK);
}

// The server stops part way and stays away: the run tries again three times,
// then fails as a broken download does; Retry (the next run) continues.
TEST_F(ResumeTest, AServerThatStopsIsContinuedOnRetry) {
    const int port = nginx_->port();
    TLaunch launch = Start();
    bool stopped = false;
    launch.watch = [this, &stopped] {
        if (!stopped && Partial() >= packed_.packedsize / 2) {
            nginx_->stop();
            stopped = true;
        }
        return false;
    };
    const TLauncherRun failed = Launch(launch);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
    ASSERT_FALSE(failed.lines.empty());
    EXPECT_TRUE(failed.lines.back().starts_with("FAILED: The update could not be downloaded: big.pak: "))
        << failed.lines.back();
    const unsigned long long missing = packed_.packedsize - Partial();
    EXPECT_LT(missing, packed_.packedsize);

    std::string error;
    ASSERT_TRUE(nginx_->start(&error, port)) << error;
    nginx_->clearRequests();
    const TLauncherRun retried = Launch(Start());
    ExpectComplete(retried);
    EXPECT_LE(Sent(), missing + SLACK);
}

// The server restarts within the run's pauses: the same run completes, and
// asks for the file about once.
TEST_F(ResumeTest, AServerThatRestartsIsContinuedInTheSameRun) {
    const int port = nginx_->port();
    TLaunch launch = Start();
    enum { SERVING, STOPPED, BACK } state = SERVING;
    std::chrono::steady_clock::time_point stoppedAt;
    bool restarted = true;
    launch.watch = [&] {
        if (state == SERVING && Partial() >= packed_.packedsize / 2) {
            nginx_->stop();
            state = STOPPED;
            stoppedAt = std::chrono::steady_clock::now();
        } else if (state == STOPPED && std::chrono::steady_clock::now() - stoppedAt > std::chrono::milliseconds(300)) {
            std::string error;
            restarted = nginx_->start(&error, port);
            state = BACK;
        }
        return false;
    };
    const TLauncherRun run = Launch(launch);
    ASSERT_TRUE(restarted);
    ASSERT_EQ(state, BACK);
    ExpectComplete(run);
    EXPECT_LE(Sent(), packed_.packedsize + SLACK);
}

}  // namespace
}  // namespace e2e
