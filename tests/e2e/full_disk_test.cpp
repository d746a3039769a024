// The disk fills up under the launcher: a small tmpfs of the test's own (in a
// private mount namespace) holds the install folder, and a ballast file
// leaves exactly as much room as the case needs. The run must fail with the
// right text, keep the old files and the old state, and complete once room
// is made.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tests/e2e/harness.h"
#include "tests/support/scripted_server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char STATE_NOT_SAVED[] = "FAILED: The update state could not be saved (is the disk full?)";
constexpr const char BIG_FILE[] = "maps/world.map";
constexpr long PAGE = 4096;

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
            mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=48m") != 0) {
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

    // Fills the tmpfs until `room` bytes (whole pages) are left.
    void LeaveRoom(long room) {
        fs::remove(disk_ + "/ballast");
        struct statvfs info;
        ASSERT_EQ(statvfs(disk_.c_str(), &info), 0);
        const long long free = static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
        ASSERT_GT(free, room);
        const int fd = open((disk_ + "/ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(posix_fallocate(fd, 0, free - room), 0);
        close(fd);
    }
    void MakeRoom() { fs::remove(disk_ + "/ballast"); }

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
};

TEST_F(FullDiskTest, FillsDuringTheFirstFileOfTheRun) {
    ASSERT_NO_FATAL_FAILURE(InstallRelease(1));
    const TTreeSnapshot before = WithoutLog(Snapshot(install_));
    // No room at all: the first file of the run ("data/item7.txt") cannot be written.
    ASSERT_NO_FATAL_FAILURE(LeaveRoom(0));

    const TLauncherRun run = Run(2);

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
    ASSERT_NO_FATAL_FAILURE(LeaveRoom(256 * PAGE));

    const TLauncherRun run = Run(2);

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
    ASSERT_NO_FATAL_FAILURE(LeaveRoom(4 * PAGE));

    const TLauncherRun run = Run(3);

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

}  // namespace
}  // namespace e2e
