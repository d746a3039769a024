// A launcher killed at each step that changes the disk while it fetches a
// rollout's next release ahead: the install stays complete on the current
// release, no pre-downloaded file holds other bytes than its name's hash,
// and the next run completes the pre-download.
#include <sys/wait.h>
#include <unistd.h>

#include "platform/testing.h"
#include "tests/update/predownload_fixture.h"

namespace {

using namespace predownload_test;

int stepsLeft = 0;

void EndAtStep() {
    if (--stepsLeft == 0) {
        _exit(42);
    }
}

// The run in a child process, ended at its `step`th disk step (0: never);
// the child's exit code (42 when it was ended).
int RunInChild(const TPredownloadSite& site, int step) {
    const pid_t child = fork();
    if (child == 0) {
        if (step > 0) {
            stepsLeft = step;
            disk::SetStepHook(EndAtStep);
        }
        _exit(site.Update("player").result);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(PredownloadKill, AKillAtAnyStepLeavesNoHalfFileAndTheNextRunCompletes) {
    TTempFolder temp;
    TPredownloadSite site;
    ASSERT_NO_FATAL_FAILURE(site.open(temp.path(), 300000));
    ASSERT_NO_FATAL_FAILURE(site.ReleaseCurrent());
    ASSERT_EQ(RunInChild(site, 0), update::RESULT_UP_TO_DATE);
    ASSERT_NO_FATAL_FAILURE(site.ReleaseNext());
    // The run that learns of the rollout keeps its file and the install id,
    // so that the runs below change the disk only to fetch ahead.
    ASSERT_EQ(RunInChild(site, 0), update::RESULT_UP_TO_DATE);
    std::map<std::string, bool> whole;
    for (const auto& [hash, name] : site.NextFiles()) {
        whole[hash] = true;
    }
    int kills = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE(step);
        fs::remove_all(site.Folder("player"));
        const int code = RunInChild(site, step);
        ASSERT_TRUE(code == update::RESULT_UP_TO_DATE || code == 42) << code;
        for (const auto& [name, right] : site.Kept("player")) {
            if (name.ends_with(".part")) {
                continue;
            }
            EXPECT_TRUE(right) << name << " holds other bytes than its hash";
        }
        EXPECT_EQ(ReadFile(site.Install("player") + "/version.txt"), "1.0");
        EXPECT_EQ(ReadFile(site.Install("player") + "/maps/one.map"), TextLike(40000, 1));
        ASSERT_EQ(RunInChild(site, 0), update::RESULT_UP_TO_DATE);
        EXPECT_EQ(site.Kept("player"), whole);
        if (code != 42) {
            break;
        }
        ++kills;
    }
    // Per file at least its creation, a write, the rename and the folder's
    // flush, for three files and two lists with their signatures.
    EXPECT_GE(kills, 20);
}

}  // namespace
