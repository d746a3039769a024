// The launcher killed at every moment of a real update: at each fsync, each
// rename, each removal and each write it makes (strace stops it there with
// SIGKILL), and at moments spread over the run's time. After every kill no
// installed file is torn, an offline start reports the install truthfully,
// and the next online start ends up to date with exactly the new release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char STRACE[] = "/usr/bin/strace";
// What an offline start may say about an install that a kill left behind.
const char* const OFFLINE_FAILURES[] = {
    "FAILED: Brevarn could not connect to its update server, and some game files are missing. Please check your "
    "internet connection.",
    "FAILED: Brevarn could not connect to its update server, and the game is not installed yet. Please check your "
    "internet connection.",
};
// Kills at writes are spread out: every WRITE_STRIDE-th of them.
constexpr int WRITE_STRIDE = 3;
constexpr int TIMED_KILLS = 24;
constexpr double RUN_SECONDS = 60;

// Release 1 and 2 of a game of a few dozen files, three of several MB: 2
// changes most files, adds some and drops some, in both channels.
std::map<std::string, std::string> Files(int release) {
    std::map<std::string, std::string> files;
    files["Brevarn"] = "#!/bin/sh\necho Brevarn " + std::to_string(release) + "\n";
    files["lib/engine.dat"] = MakeContent(3 << 20, 10 + release, 'b');
    files["maps/world.map"] = MakeContent(5 << 19, 20 + release, 't');
    files["sound/music.ogg"] = MakeContent(2 << 20, release == 1 ? 30 : 31, 'b');
    for (int i = 0; i < 24; ++i) {
        const std::string name = "data/part" + std::to_string(i / 6) + "/item" + std::to_string(i) + ".txt";
        const bool changed = i % 3 != 0;
        files[name] = MakeContent(3000 + 500 * i, changed ? 100 * release + i : i, 't');
    }
    for (int i = 0; i < 4; ++i) {
        files["old/dropped" + std::to_string(i) + ".txt"] = "only in 1\n";
        files["new/added" + std::to_string(i) + ".txt"] = "only in 2\n";
    }
    for (int i = 0; i < 4; ++i) files.erase((release == 1 ? "new/added" : "old/dropped") + std::to_string(i) + ".txt");
    return files;
}

bool IsProgramFile(const std::string& name) { return name == "Brevarn" || name.rfind("lib/", 0) == 0; }

// One class of kill points: system calls of one kind (strace's names), or
// moments in time.
struct TKillClass {
    const char* name;
    const char* calls;  // empty for "time"
};

void PrintTo(const TKillClass& kind, std::ostream* out) { *out << kind.name; }

class KillTest : public ::testing::TestWithParam<TKillClass> {
protected:
    void SetUp() override {
        if (!Exists(STRACE)) GTEST_SKIP() << "strace is not installed (" << STRACE << ")";
        if (!Exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed (/usr/sbin/nginx)";
        tmp_ = MakeTempFolder();
        ASSERT_FALSE(tmp_.empty());
        home_ = tmp_ + "/home";
        WriteFile(home_ + "/.keep", "");
        root_ = tmp_ + "/server";
        server_ = std::make_unique<TNginx>(tmp_ + "/nginx", root_);
        std::string error;
        // Release 1 installed by the launcher is the starting point of every kill.
        ASSERT_NO_FATAL_FAILURE(Publish(1));
        ASSERT_TRUE(server_->start(&error)) << error;
        ASSERT_EQ(Run(tmp_ + "/old").exitCode, 0);
        ASSERT_NO_FATAL_FAILURE(Publish(2));
        ASSERT_EQ(Run(tmp_ + "/new").exitCode, 0);
        oldTree_ = Snapshot(tmp_ + "/old");
        newTree_ = WithoutLog(Snapshot(tmp_ + "/new"));
        for (int release : {1, 2})
            for (const auto& [name, content] : Files(release)) versions_[name].insert(content);
    }

    void TearDown() override {
        server_.reset();
        if (!tmp_.empty()) RemoveTree(tmp_);
    }

    void Publish(int release) {
        const std::string source = tmp_ + "/studio" + std::to_string(release);
        RemoveTree(source);
        for (const auto& [name, content] : Files(release))
            WriteFile(source + (IsProgramFile(name) ? "/program/" : "/data/") + name, content,
                      name == "Brevarn" ? 0755 : 0644);
        std::string error;
        ASSERT_TRUE(PublishDevRelease({.programSource = source + "/program",
                                       .gameDataSource = source + "/data",
                                       .root = root_,
                                       .version = std::to_string(release) + ".0",
                                       .preset = 0,
                                       .prune = true},
                                      &error))
            << error;
    }

    TLauncherRun Run(const std::string& install, const std::vector<std::string>& wrapper = {}, double seconds = 0,
                     const std::string& url = "") {
        TLaunch launch;
        launch.url = url.empty() ? server_->baseUrl() : url;
        launch.dir = install;
        launch.home = home_;
        launch.scratch = tmp_;
        launch.wrapper = wrapper;
        launch.maxSeconds = seconds > 0 ? seconds : RUN_SECONDS;
        return Launch(launch);
    }

    static TTreeSnapshot WithoutLog(TTreeSnapshot tree) {
        tree.erase("update/launcher.log");
        return tree;
    }

    // A fresh copy of the complete install of release 1.
    std::string FreshInstall() {
        const std::string install = tmp_ + "/install";
        RemoveTree(install);
        fs::copy(tmp_ + "/old", install, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return install;
    }

    // How often the update from 1 to 2 makes each system call of `names`.
    std::map<std::string, int> CountCalls(const std::string& names) {
        const std::string trace = tmp_ + "/trace.txt";
        TLauncherRun run = Run(FreshInstall(), {STRACE, "-f", "-qq", "-o", trace, "-e", "trace=" + names});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        std::map<std::string, int> counts;
        std::istringstream lines(ReadFile(trace));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("resumed>") != std::string::npos) continue;
            // "<pid> name(arguments) = result"
            const size_t start = line.find_first_not_of("0123456789 ");
            const size_t end = line.find('(', start);
            if (start != std::string::npos && end != std::string::npos) ++counts[line.substr(start, end - start)];
        }
        return counts;
    }

    // What a kill may leave: every file of either release is the old or the
    // new one whole; beside them only the state folder and temporaries.
    void ExpectNothingTorn(const std::string& install, const std::string& point) {
        for (const auto& [path, content] : Snapshot(install)) {
            if (path.back() == '/' || path.rfind("update/", 0) == 0 || path.find(".part") != std::string::npos)
                continue;
            const auto known = versions_.find(path);
            if (known == versions_.end()) {
                ADD_FAILURE() << point << ": unexpected " << path;
                continue;
            }
            // The snapshot holds mode + " " + content.
            const std::string bytes = content.substr(content.find(' ') + 1);
            EXPECT_TRUE(known->second.count(bytes)) << point << ": " << path << " is torn";
        }
    }

    // One kill point: the launcher started under `wrapper` (or killed after
    // `seconds`), then started offline, then online.
    bool KillAndRecover(const std::vector<std::string>& wrapper, double seconds, const std::string& point) {
        SCOPED_TRACE(point);
        const std::string install = FreshInstall();
        const TLauncherRun killed = Run(install, wrapper, seconds);
        const bool wasKilled = killed.signal == SIGKILL || killed.exitCode == 128 + SIGKILL || killed.timedOut;
        if (!wasKilled) {
            EXPECT_EQ(killed.exitCode, 0) << killed.out << killed.err;
        }
        ExpectNothingTorn(install, point);

        TRefusingPort refusing;
        const TLauncherRun offline =
            Run(install, {}, 0, "http://127.0.0.1:" + std::to_string(refusing.port()) + "/launcher/");
        EXPECT_THAT(offline.out, ::testing::Not(::testing::HasSubstr("not signed")));
        EXPECT_FALSE(offline.lines.empty());
        if (!offline.lines.empty()) {
            if (offline.exitCode == 0) {
                EXPECT_EQ(offline.lines.back(), OFFLINE);
            } else {
                EXPECT_EQ(offline.exitCode, 1);
                EXPECT_THAT(offline.lines.back(), ::testing::AnyOfArray(OFFLINE_FAILURES));
            }
        }

        const TLauncherRun online = Run(install);
        EXPECT_EQ(online.exitCode, 0) << online.out << online.err;
        EXPECT_FALSE(online.lines.empty());
        if (!online.lines.empty()) {
            EXPECT_EQ(online.lines.back(), UP_TO_DATE);
        }
        const TTreeSnapshot after = WithoutLog(Snapshot(install));
        std::vector<std::string> differences;
        for (const auto& [path, content] : newTree_)
            if (!after.count(path) || after.at(path) != content) differences.push_back("differs: " + path);
        for (const auto& [path, content] : after)
            if (!newTree_.count(path)) differences.push_back("left over: " + path);
        EXPECT_THAT(differences, ::testing::IsEmpty());
        return wasKilled;
    }

    std::string tmp_, home_, root_;
    std::unique_ptr<TNginx> server_;
    TTreeSnapshot oldTree_, newTree_;
    std::map<std::string, std::set<std::string>> versions_;
};

TEST_P(KillTest, EveryKillLeavesOldOrNewFilesAndTheNextRunCompletes) {
    const std::string kind = GetParam().name;
    int points = 0, kills = 0;
    if (kind == "time") {
        // Moments spread over an unkilled run's duration: the shorter of two,
        // since the first run on a busy machine may take twice as long.
        const TLauncherRun first = Run(FreshInstall());
        ASSERT_EQ(first.exitCode, 0);
        const TLauncherRun second = Run(FreshInstall());
        ASSERT_EQ(second.exitCode, 0);
        const double wholeSeconds = std::min(first.seconds, second.seconds);
        for (int i = 1; i <= TIMED_KILLS; ++i) {
            // Within the first 85% of the time: a later run may be quicker.
            const double seconds = 0.85 * wholeSeconds * i / (TIMED_KILLS + 1);
            ++points;
            if (KillAndRecover({}, seconds, "killed after " + std::to_string(seconds) + " s")) ++kills;
        }
    } else {
        const std::map<std::string, int> counts = CountCalls(GetParam().calls);
        ASSERT_FALSE(counts.empty()) << "the update made no " << kind << " call";
        for (const auto& [call, count] : counts) {
            const int stride = call == "write" ? WRITE_STRIDE : 1;
            for (int n = 1; n <= count; n += stride) {
                ++points;
                const std::string inject = "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n);
                const std::vector<std::string> wrapper = {STRACE, "-f", "-qq", "-o", "/dev/null",
                                                          "-e", "trace=" + call, "-e", inject};
                if (KillAndRecover(wrapper, 0, "killed at " + call + " number " + std::to_string(n))) ++kills;
            }
        }
    }
    // The points are made from a traced run, so nearly every one must hit.
    EXPECT_GE(kills * 10, points * 9) << kills << " of " << points << " points killed the launcher";
    RecordProperty("kill_points", points);
    std::cout << "[   KILLS  ] " << kind << ": " << kills << " of " << points << " points killed the launcher\n";
}

// Killed while a large file is unpacked straight into its ".part" file: at the
// first and at a later write into it. The old file stays whole, and the next
// run replaces the leftover and completes.
TEST_F(KillTest, KilledDuringAStreamedUnpack) {
    const std::string part = tmp_ + "/install/lib/engine.dat.part";
    int kills = 0;
    for (int write : {1, 3}) {
        const std::vector<std::string> wrapper = {
            STRACE, "-f", "-qq", "-o", "/dev/null", "-P", part, "-e", "trace=write,pwrite64,writev",
            "-e", "inject=write,pwrite64,writev:signal=SIGKILL:when=" + std::to_string(write)};
        if (KillAndRecover(wrapper, 0, "killed at write " + std::to_string(write) + " into " + part)) ++kills;
    }
    EXPECT_EQ(kills, 2);
}

INSTANTIATE_TEST_SUITE_P(Moments, KillTest,
                         ::testing::Values(TKillClass{"fsync", "fsync,fdatasync"},
                                           TKillClass{"rename", "rename,renameat,renameat2"},
                                           TKillClass{"unlink", "unlink,unlinkat,rmdir"},
                                           TKillClass{"write", "write,pwrite64,writev"}, TKillClass{"time", ""}),
                         [](const ::testing::TestParamInfo<TKillClass>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
