// A pre-download that does not fit the disk is skipped and the run stays up
// to date: the install folder lies on a small tmpfs of the test's own (in a
// private mount namespace), filled by a ballast file up to the room a row
// leaves. The plan counts the packed files fetched ahead and, beside them,
// the installation of their release.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/update/predownload_fixture.h"

namespace {

using namespace predownload_test;

constexpr size_t NEXT_SIZE = 1500000;

class PredownloadFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        disk_ = temp_.path() + "/disk";
        fs::create_directories(disk_);
        // Before any thread: a process with threads cannot leave its mount
        // namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=4m") != 0) {
            GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << ")";
        }
        mounted_ = true;
        ASSERT_NO_FATAL_FAILURE(site_.open(temp_.path(), NEXT_SIZE, disk_));
    }

    void TearDown() override {
        if (mounted_) {
            umount2(disk_.c_str(), MNT_DETACH);
        }
    }

    // Fills the tmpfs until `room` bytes are left (or leaves it as it is
    // for a negative room).
    void LeaveRoom(long long room) {
        std::error_code ignored;
        fs::remove(disk_ + "/ballast", ignored);
        if (room < 0) {
            return;
        }
        struct statvfs info;
        ASSERT_EQ(statvfs(disk_.c_str(), &info), 0);
        const long long free = static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
        ASSERT_GE(free, room);
        if (free == room) {
            return;
        }
        const int fd = open((disk_ + "/ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(posix_fallocate(fd, 0, free - room), 0);
        close(fd);
    }

    TTempFolder temp_;
    std::string disk_;
    bool mounted_ = false;
    TPredownloadSite site_;
};

TEST_F(PredownloadFullDisk, APredownloadThatDoesNotFitIsSkippedAndTheRunStaysUpToDate) {
    ASSERT_NO_FATAL_FAILURE(site_.ReleaseCurrent());
    ASSERT_EQ(site_.Update("player").result, update::RESULT_UP_TO_DATE);
    ASSERT_NO_FATAL_FAILURE(site_.ReleaseNext());
    std::map<std::string, bool> whole;
    for (const auto& [hash, name] : site_.NextFiles()) {
        whole[hash] = true;
    }
    const struct {
        const char* what;
        long long room;  // bytes left free; -1 the whole tmpfs
        bool fetched;
    } rows[] = {
        {"room for the lists only", 600000, false},
        {"room for the packed files but not for installing them beside", 2200000, false},
        {"room for both", -1, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(site_.Folder("player"));
        ASSERT_NO_FATAL_FAILURE(LeaveRoom(r.room));
        site_.server().clearRequests();
        const TOutcome outcome = site_.Update("player");
        EXPECT_EQ(outcome.result, update::RESULT_UP_TO_DATE) << outcome.message;
        EXPECT_EQ(outcome.lastStatus, "Brevarn is up to date.");
        EXPECT_EQ(ReadFile(site_.Install("player") + "/version.txt"), "1.0");
        EXPECT_EQ(outcome.logged("pre-download skipped"), !r.fetched);
        EXPECT_EQ(site_.PackedRequests().size(), r.fetched ? whole.size() : 0u);
        EXPECT_EQ(site_.Kept("player"), (r.fetched ? whole : std::map<std::string, bool>()));
        ASSERT_NO_FATAL_FAILURE(LeaveRoom(-1));
    }
}

}  // namespace
