// The disk fills up under the launcher: a small tmpfs of the test's own (in a
// private mount namespace) holds the install folder, and a ballast file
// leaves exactly as much room as the case needs. Too little room for the
// whole run is known before the first file is requested; a disk that another
// program fills during the run (the ballast placed when the first file is
// requested) must fail with the right text. Either way the old files and the
// old state are kept, and the run completes once room is made.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "tests/e2e/harness.h"
#include "tests/support/scripted_server.h"
#include "update/disk_plan.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char STATE_NOT_SAVED[] = "FAILED: The update state could not be saved (is the disk full?)";
constexpr const char BIG_FILE[] = "maps/world.map";
constexpr long PAGE = 4096;
// Room for every release with the plan's margin of 64 MiB (1 % of this disk is less).
constexpr const char DISK_SIZE[] = "size=80m";

// Release 1; 2 changes the big file and one small one; 3 changes one small
// file only. The many small files make the game data list far larger than
// any small file, so there is room for the files but not for the list.
std::map<std::string, std::string> Files(int release) {
    std::map<std::string, std::string> files;
    files["Brevarn"] = "#!/bin/sh\necho Brevarn\n";
    files[BIG_FILE] = MakeContent(4 << 20, release == 1 ? 1 : 2, 'b');
    for (int i = 0; i < 160; ++i) files["data/item" + std::to_string(i) + ".txt"] = "item " + std::to_string(i) + "\n";
    if (release >= 2) files["data/item7.txt"] = "item 7 of release 2\n";
    if (release >= 3) files["data/item8.txt"] = "item 8 of release 3\n";
    return files;
}

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = MakeTempFolder();
        ASSERT_FALSE(tmp_.empty());
        disk_ = tmp_ + "/disk";
        fs::create_directories(disk_);
        // A private mount namespace: the tmpfs is seen by this test and the
        // launchers it starts, and vanishes with them.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", disk_.c_str(), "tmpfs", 0, DISK_SIZE) != 0) {
            GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << ")";
        }
        mounted_ = true;
        install_ = disk_ + "/install";
        home_ = tmp_ + "/home";
        WriteFile(home_ + "/.keep", "");
        for (int release : {1, 2, 3}) {
            ASSERT_NO_FATAL_FAILURE(Publish(release));
            servers_.push_back(std::make_unique<support::TScriptedServer>(Root(release)));
            std::string error;
            ASSERT_TRUE(servers_.back()->start(&error)) << error;
        }
    }

    void TearDown() override {
        servers_.clear();
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
        if (!tmp_.empty()) RemoveTree(tmp_);
    }

    std::string Root(int release) const { return tmp_ + "/server" + std::to_string(release); }

    void Publish(int release) {
        const std::string source = tmp_ + "/studio" + std::to_string(release);
        for (const auto& [name, content] : Files(release))
            WriteFile(source + (name == "Brevarn" ? "/program/" : "/data/") + name, content,
                      name == "Brevarn" ? 0755 : 0644);
        if (release > 1) fs::copy(Root(release - 1), Root(release), fs::copy_options::recursive);
        std::string error;
        ASSERT_TRUE(PublishDevRelease({.programSource = source + "/program",
                                       .gameDataSource = source + "/data",
                                       .root = Root(release),
                                       .version = std::to_string(release) + ".0",
                                       .preset = 0},
                                      &error))
            << error;
    }

    TLauncherRun Run(int release) {
        return RunLauncher(servers_[release - 1]->url("/launcher/"), install_, home_, tmp_);
    }

    TLauncherRun RunOffline() {
        TRefusingPort refusing;
        return RunLauncher("http://127.0.0.1:" + std::to_string(refusing.port()) + "/launcher/", install_, home_,
                           tmp_);
    }

    // Fills the tmpfs until `room` bytes (whole pages) are left. False when
    // it cannot: any thread may call it.
    [[nodiscard]] bool FillLeaving(long long room) const {
        std::error_code ignored;
        fs::remove(disk_ + "/ballast", ignored);
        struct statvfs info;
        if (statvfs(disk_.c_str(), &info) != 0) return false;
        const long long free = static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
        if (free < room) return false;
        if (free == room) return true;
        const int fd = open((disk_ + "/ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        const bool filled = posix_fallocate(fd, 0, free - room) == 0;
        close(fd);
        return filled;
    }
    void LeaveRoom(long long room) { ASSERT_TRUE(FillLeaving(room)) << "the tmpfs cannot leave " << room << " bytes"; }
    void MakeRoom() {
        servers_[0]->onRequest(nullptr);
        servers_[1]->onRequest(nullptr);
        servers_[2]->onRequest(nullptr);
        fs::remove(disk_ + "/ballast");
    }

    // Another program fills the disk once the run requests its first packed
    // file (after it has checked for room), leaving `room` bytes.
    void LeaveRoomAtTheFirstFile(int release, long long room) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        filledInRun_ = std::make_shared<std::atomic<bool>>(false);
        servers_[release - 1]->onRequest([this, done, filled = filledInRun_, room](const std::string& target) {
            if (target.find("/files/") != std::string::npos && !done->exchange(true)) *filled = FillLeaving(room);
        });
    }
    bool FilledInRun() const { return filledInRun_ && *filledInRun_; }

    // The log's next lines, up to a page, take no new page of the disk: its
    // last page holds one byte.
    void PadLog() {
        const std::string log = install_ + "/update/launcher.log";
        const std::string text = ReadFile(log);
        const size_t pad = (PAGE + 1 - text.size() % PAGE) % PAGE;
        if (pad == 0) return;
        WriteFile(log, text + std::string(pad - 1, '.') + "\n");
    }

    // The figures of the last plan in the log: bytes needed, bytes free.
    std::pair<unsigned long long, unsigned long long> LastPlan() const {
        const std::string log = ReadFile(install_ + "/update/launcher.log");
        const size_t at = log.rfind("disk space: ");
        if (at == std::string::npos) return {0, 0};
        unsigned long long needed = 0, free = 0;
        std::sscanf(log.c_str() + at, "disk space: %llu bytes needed, %llu bytes free", &needed, &free);
        return {needed, free};
    }

    // No packed file was requested: only stamps, lists and signatures.
    static void ExpectNoFileRequested(const std::vector<std::string>& requests) {
        for (const std::string& target : requests) {
            EXPECT_EQ(target.find("/files/"), std::string::npos) << target << " was requested";
        }
    }

    static TTreeSnapshot WithoutLog(TTreeSnapshot tree) {
        tree.erase("update/launcher.log");
        return tree;
    }

    // Every file of the install is the one of release `from` or of `to`,
    // whole, and no temporary file of an installed file is left (a state
    // file's may stay for the next save to reuse; the next complete run
    // leaves none).
    void ExpectOldOrNew(int from, int to) {
        const auto old = Files(from), fresh = Files(to);
        for (const auto& [path, content] : Snapshot(install_)) {
            if (path.back() == '/' || path.rfind("update/", 0) == 0) continue;
            EXPECT_EQ(path.find(".part"), std::string::npos) << path << " is left behind";
            const std::string bytes = content.substr(content.find(' ') + 1);
            const bool known = (old.count(path) && old.at(path) == bytes) || (fresh.count(path) && fresh.at(path) == bytes);
            EXPECT_TRUE(known) << path << " is neither the old nor the new file";
        }
    }

    // Each channel's saved state is what `before` held, or counts as absent
    // (its stamp is gone, so the next run fetches list and signature anew).
    void ExpectStateOldOrAbsent(const TTreeSnapshot& before) {
        const TTreeSnapshot after = WithoutLog(Snapshot(install_));
        for (const auto& [list, stamp] : {std::pair<std::string, std::string>{"package.json", "package.json.version"},
                                          {"assets.json", "assets.json.sha256"}}) {
            if (!after.count("update/" + stamp)) continue;
            for (const std::string& name : {list, list + ".sig", stamp})
                EXPECT_EQ(after.at("update/" + name), before.at("update/" + name)) << name;
        }
        for (const auto& [path, content] : after)
            if (path.rfind("update/", 0) != 0) {
                EXPECT_EQ(content, before.at(path)) << path;
            }
    }

    // Installs `release` with room to spare and keeps its tree.
    void InstallRelease(int release) {
        const TLauncherRun run = Run(release);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    }

    // The next run with room ends up to date with exactly what a clean
    // install of `release` holds.
    void ExpectCompletesWithRoom(int release) {
        MakeRoom();
        const TLauncherRun run = Run(release);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), UP_TO_DATE);
        const TTreeSnapshot after = WithoutLog(Snapshot(install_));
        const std::string clean = disk_ + "/clean";
        ASSERT_EQ(RunLauncher(servers_[release - 1]->url("/launcher/"), clean, home_, tmp_).exitCode, 0);
        EXPECT_TRUE(after == WithoutLog(Snapshot(clean))) << "the install differs from a clean install";
        RemoveTree(clean);
    }

    std::string tmp_, disk_, install_, home_;
    bool mounted_ = false;
    std::vector<std::unique_ptr<support::TScriptedServer>> servers_;
    std::shared_ptr<std::atomic<bool>> filledInRun_;
};

TEST_F(FullDiskTest, TooLittleRoomForTheRunIsKnownBeforeTheFirstFile) {
    ASSERT_NO_FATAL_FAILURE(InstallRelease(1));
    const TTreeSnapshot before = WithoutLog(Snapshot(install_));
    // Room for part of the new release's files only.
    ASSERT_NO_FATAL_FAILURE(LeaveRoom(2 << 20));
    const size_t served = servers_[1]->requests().size();

    const TLauncherRun run = Run(2);

    EXPECT_EQ(run.exitCode, 1) << run.out;
    const auto [needed, free] = LastPlan();
    EXPECT_GT(needed, free);
    EXPECT_LE(free, 2ull << 20);
    EXPECT_GE(free, (2ull << 20) - 4 * PAGE);  // the log's lines may take a page or two
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "FAILED: " + update::NotEnoughSpaceMessage(needed, free, install_));
    EXPECT_THAT(run.lines.back(), ::testing::MatchesRegex("FAILED: Brevarn needs [0-9]+\\.[0-9] MB of free disk space "
                                                          "to update \\([0-9]\\.[0-9] MB is free on the disk that "
                                                          "holds .*/disk/install\\)\\. Free some space and press "
                                                          "Retry\\."));
    const std::vector<std::string> requests = servers_[1]->requests();
    ExpectNoFileRequested({requests.begin() + static_cast<long>(served), requests.end()});
    EXPECT_TRUE(WithoutLog(Snapshot(install_)) == before) << "a run without room changed the install";
    ExpectCompletesWithRoom(2);
}

TEST_F(FullDiskTest, ExactlyTheRoomThePlanNamesIsEnough) {
    ASSERT_NO_FATAL_FAILURE(InstallRelease(1));
    const TTreeSnapshot before = WithoutLog(Snapshot(install_));
    // The first run learns the need; the log alone is written before the plan,
    // within a page it already holds.
    ASSERT_NO_FATAL_FAILURE(PadLog());
    ASSERT_NO_FATAL_FAILURE(LeaveRoom(4 * PAGE));
    ASSERT_EQ(Run(2).exitCode, 1);
    const unsigned long long needed = LastPlan().first;
    ASSERT_EQ(needed % PAGE, 0u);

    // One page short: refused, and nothing changed.
    ASSERT_NO_FATAL_FAILURE(PadLog());
    ASSERT_NO_FATAL_FAILURE(LeaveRoom(static_cast<long long>(needed) - PAGE));
    const size_t served = servers_[1]->requests().size();
    const TLauncherRun short_ = Run(2);
    EXPECT_EQ(short_.exitCode, 1) << short_.out;
    ASSERT_FALSE(short_.lines.empty());
    EXPECT_EQ(short_.lines.back(), "FAILED: " + update::NotEnoughSpaceMessage(needed, needed - PAGE, install_));
    const std::vector<std::string> requests = servers_[1]->requests();
    ExpectNoFileRequested({requests.begin() + static_cast<long>(served), requests.end()});
    EXPECT_TRUE(WithoutLog(Snapshot(install_)) == before) << "a run without room changed the install";

    // Exactly the need: the run completes on it.
    ASSERT_NO_FATAL_FAILURE(PadLog());
    ASSERT_NO_FATAL_FAILURE(LeaveRoom(static_cast<long long>(needed)));
    const TLauncherRun exact = Run(2);
    EXPECT_EQ(exact.exitCode, 0) << exact.out << exact.err;
    ASSERT_FALSE(exact.lines.empty());
    EXPECT_EQ(exact.lines.back(), UP_TO_DATE);
    EXPECT_EQ(LastPlan(), std::make_pair(needed, needed));
    ExpectCompletesWithRoom(2);
}

TEST_F(FullDiskTest, FillsDuringTheFirstFileOfTheRun) {
    ASSERT_NO_FATAL_FAILURE(InstallRelease(1));
    const TTreeSnapshot before = WithoutLog(Snapshot(install_));
    // No room at all: the first file of the run ("data/item7.txt") cannot be written.
    LeaveRoomAtTheFirstFile(2, 0);

    const TLauncherRun run = Run(2);
    ASSERT_TRUE(FilledInRun());

    EXPECT_EQ(run.exitCode, 1) << run.out;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(),
              "FAILED: The update could not be installed: data/item7.txt: cannot be written (is the disk full?)");
    ExpectOldOrNew(1, 2);
    EXPECT_TRUE(WithoutLog(Snapshot(install_)) == before) << "a full disk changed the install";
    ExpectCompletesWithRoom(2);
}

TEST_F(FullDiskTest, FillsBetweenTwoFilesOfTheRun) {
    ASSERT_NO_FATAL_FAILURE(InstallRelease(1));
    // "data/item7.txt" comes before the big file and fits; the big one does not.
    LeaveRoomAtTheFirstFile(2, 256 * PAGE);

    const TLauncherRun run = Run(2);
    ASSERT_TRUE(FilledInRun());

    EXPECT_EQ(run.exitCode, 1) << run.out;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_THAT(run.lines, ::testing::Contains("updated data/item7.txt"));
    EXPECT_EQ(run.lines.back(), std::string("FAILED: The update could not be installed: ") + BIG_FILE +
                                    ": cannot be written (is the disk full?)");
    ExpectOldOrNew(1, 2);
    EXPECT_EQ(ReadFile(install_ + "/" + BIG_FILE), Files(1).at(BIG_FILE));
    EXPECT_EQ(ReadFile(install_ + "/update/assets.json"), ReadFile(Root(1) + "/launcher/assets-current/assets.json"));
    ExpectCompletesWithRoom(2);
}

TEST_F(FullDiskTest, FillsDuringTheStateSave) {
    ASSERT_NO_FATAL_FAILURE(InstallRelease(2));
    const std::string oldList = ReadFile(install_ + "/update/assets.json");
    const std::string oldSignature = ReadFile(install_ + "/update/assets.json.sig");
    const std::string newList = ReadFile(Root(3) + "/launcher/assets-current/assets.json");
    // Room for the small file and the program list, not for the game data list.
    ASSERT_GT(newList.size(), static_cast<size_t>(8 * PAGE));
    LeaveRoomAtTheFirstFile(3, 4 * PAGE);

    const TLauncherRun run = Run(3);
    ASSERT_TRUE(FilledInRun());

    EXPECT_EQ(run.exitCode, 1) << run.out;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), STATE_NOT_SAVED);
    EXPECT_THAT(run.lines, ::testing::Contains("updated data/item8.txt"));
    ExpectOldOrNew(2, 3);
    // The game data state is the old one, or counts as absent (no stamp):
    // never a new list beside an old signature.
    const std::string list = ReadFile(install_ + "/update/assets.json");
    const bool stamp = Exists(install_ + "/update/assets.json.sha256");
    if (stamp) {
        EXPECT_EQ(list, oldList);
        EXPECT_EQ(ReadFile(install_ + "/update/assets.json.sig"), oldSignature);
    }

    // Offline, the install is judged against a list and signature that belong together.
    MakeRoom();
    const TLauncherRun offline = RunOffline();
    EXPECT_THAT(offline.out, ::testing::Not(::testing::HasSubstr("not signed")));
    ExpectCompletesWithRoom(3);
}

TEST_F(FullDiskTest, FillsDuringTheLogWrite) {
    ASSERT_NO_FATAL_FAILURE(InstallRelease(2));
    const TTreeSnapshot before = WithoutLog(Snapshot(install_));
    // The log ends at a page boundary, and no page is left: its next line has nowhere to go.
    const std::string log = install_ + "/update/launcher.log";
    const std::string logText = ReadFile(log);
    WriteFile(log, logText + std::string(PAGE - logText.size() % PAGE, '.'));
    ASSERT_NO_FATAL_FAILURE(LeaveRoom(0));
    const std::string fullLog = ReadFile(log);

    // Offline: nothing but the log is written, and losing its lines changes nothing else.
    const TLauncherRun offline = RunOffline();
    EXPECT_EQ(offline.exitCode, 0) << offline.out;
    ASSERT_FALSE(offline.lines.empty());
    EXPECT_EQ(offline.lines.back(), OFFLINE);
    EXPECT_EQ(ReadFile(log), fullLog);

    // Online and unchanged: the saved state already holds what the run would
    // save, so nothing is written and the full disk costs only log lines.
    // Nothing saved is lost or torn.
    const TLauncherRun online = Run(2);
    EXPECT_EQ(online.exitCode, 0) << online.out;
    ASSERT_FALSE(online.lines.empty());
    EXPECT_EQ(online.lines.back(), UP_TO_DATE);
    EXPECT_EQ(WithoutLog(Snapshot(install_)), before);
    ExpectStateOldOrAbsent(before);
    ExpectCompletesWithRoom(2);
}

// Large incompressible files (above the 8 MiB that go to a temporary
// download) on a disk with little more room than the files: a file whose
// temporary has no room beside its .part is streamed straight into it, and
// the run completes. Only a disk too small for that road refuses the run,
// naming that road's need.
TEST_F(FullDiskTest, LargeFilesWithoutRoomForTemporariesStillInstall) {
    constexpr size_t NINE_MIB = 9 << 20;
    struct TCase {
        const char* name;
        int files;        // of 9 MiB each
        long long room;   // free bytes on the disk
        bool completes;
    };
    const TCase cases[] = {
        // A temporary for each would need 27 MiB at the second file.
        {"two files of 9 MiB on 24 MiB", 2, 24ll << 20, true},
        {"one file that fits only without a temporary", 1, 14ll << 20, true},
        {"one file on a disk too small even for it", 1, 8ll << 20, false},
    };
    const std::string source = tmp_ + "/large-studio";
    const std::string root = tmp_ + "/large-server";
    int published = 0;  // files in the release on the server
    std::map<std::string, std::string> files;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(install_);
        MakeRoom();
        std::string error;
        if (published != c.files) {
            RemoveTree(source);
            RemoveTree(root);
            files.clear();
            WriteFile(source + "/program/Brevarn", "#!/bin/sh\necho Brevarn\n", 0755);
            for (int i = 0; i < c.files; ++i) {
                files["maps/large" + std::to_string(i) + ".map"] = MakeContent(NINE_MIB, 40 + i, 'b');
            }
            for (const auto& [name, content] : files) WriteFile(source + "/data/" + name, content);
            ASSERT_TRUE(PublishDevRelease({.programSource = source + "/program",
                                           .gameDataSource = source + "/data",
                                           .root = root,
                                           .version = "1.0"},
                                          &error))
                << error;
            published = c.files;
        }
        support::TScriptedServer server(root);
        ASSERT_TRUE(server.start(&error)) << error;
        ASSERT_NO_FATAL_FAILURE(LeaveRoom(c.room));

        const TLauncherRun run = RunLauncher(server.url("/launcher/"), install_, home_, tmp_);

        ASSERT_FALSE(run.lines.empty()) << run.err;
        const auto [needed, free] = LastPlan();
        // The need is that of the road without temporaries: the files, the
        // state, the log and the margin, never a temporary beside a file.
        EXPECT_LT(needed, c.files * NINE_MIB + (1 << 20));
        if (c.completes) {
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_EQ(run.lines.back(), UP_TO_DATE);
            for (const auto& [name, content] : files) EXPECT_TRUE(ReadFile(install_ + "/" + name) == content) << name;
            for (const auto& [path, content] : Snapshot(install_)) {
                EXPECT_EQ(path.find(".tmp"), std::string::npos) << path << " is left behind";
            }
        } else {
            EXPECT_EQ(run.exitCode, 1) << run.out;
            EXPECT_EQ(run.lines.back(), "FAILED: " + update::NotEnoughSpaceMessage(needed, free, install_));
            ExpectNoFileRequested(server.requests());
        }
        server.stop();
    }
    RemoveTree(install_);
}

}  // namespace
}  // namespace e2e
