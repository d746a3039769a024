// A launcher update (program and window part both changed) killed at every
// rename it makes (strace stops it there with SIGKILL): the
// next start of the installed launcher, with its server reachable, shows the
// window and leaves the launcher's files exactly the new release's.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/launcher/window_mend_scene.h"

namespace {

namespace fs = std::filesystem;
using launcher_test::PART_FILE;
using launcher_test::PROGRAM_FILE;

constexpr char STRACE[] = "/usr/bin/strace";
// Each rename puts one file of the update (or of its saved state) in place:
// a kill there stops the update between any two of its files. A kill at a
// flush or a write leaves what the next rename would have changed, a state
// these points already cover.
constexpr char KILL_CALLS[] = "rename,renameat,renameat2";

class WindowMendKill : public testing::Test, protected launcher_test::TWindowMendScene {
protected:
    void SetUp() override {
        if (!fs::exists(STRACE)) {
            GTEST_SKIP() << "strace is not installed (" << STRACE << ")";
        }
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    // How often the update makes each call of KILL_CALLS.
    std::map<std::string, int> CountCalls(const std::string& url) {
        const std::string trace = home_.path() + "/trace.txt";
        const launcher_test::TProcessResult run =
            UpdateHeadless(url, {STRACE, "-f", "-qq", "-o", trace, "-e", std::string("trace=") + KILL_CALLS});
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        std::map<std::string, int> counts;
        std::istringstream lines(launcher_test::ReadFile(trace));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("resumed>") != std::string::npos) {
                continue;
            }
            const size_t start = line.find_first_not_of("0123456789 ");
            const size_t end = line.find('(', start);
            if (start != std::string::npos && end != std::string::npos) {
                ++counts[line.substr(start, end - start)];
            }
        }
        return counts;
    }
};

TEST_F(WindowMendKill, TheNextStartShowsTheWindowWhereverTheUpdateWasCut) {
    launcher_test::TServedRelease served;
    ASSERT_NO_FATAL_FAILURE(InstallFirst(&served, launcher_test::Release(1)));
    const std::string first = home_.path() + "/first";
    fs::copy(install(), first, fs::copy_options::recursive);
    const launcher_test::TBundle second = launcher_test::Release(2);
    launcher_test::Publish(&served, "2", second);

    const std::map<std::string, int> counts = CountCalls(served.baseUrl());
    ASSERT_FALSE(counts.empty());
    int points = 0;
    int kills = 0;
    for (const auto& [call, count] : counts) {
        for (int n = 1; n <= count; ++n) {
            const std::string point = call + " number " + std::to_string(n);
            SCOPED_TRACE(point);
            ++points;
            fs::remove_all(install());
            fs::copy(first, install(), fs::copy_options::recursive);
            fs::remove(shot());
            const launcher_test::TProcessResult cut =
                UpdateHeadless(served.baseUrl(), {STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                                  "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
            // strace ends with the killed launcher's signal as its own status.
            if (cut.exitCode != 0 && cut.exitCode != 2) {
                ++kills;
            }

            const launcher_test::TProcessResult started = StartInstalled(served.baseUrl());

            EXPECT_EQ(started.exitCode, 0) << started.out << started.err << log();
            EXPECT_FALSE(QImage(QString::fromStdString(shot()), "PNG").isNull()) << log();
            EXPECT_EQ(launcher_test::ReadFile(install() + "/" + PROGRAM_FILE), second.program);
            EXPECT_EQ(launcher_test::ReadFile(install() + "/" + PART_FILE), second.part) << log();
        }
    }
    // The points come from a traced run, so nearly every one must hit.
    EXPECT_GE(kills * 10, points * 9) << kills << " of " << points << " points killed the launcher";
    RecordProperty("kill_points", points);
    std::cout << "[   KILLS  ] " << kills << " of " << points << " points killed the launcher\n";
}

}  // namespace
