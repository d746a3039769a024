// The launcher program's start-up, common to both roads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/launcher/launcher_test_support.h"
#include "tests/support/loopback_socket.h"

namespace {

namespace fs = std::filesystem;

// Without --dir the install folder is the default one under HOME.
TEST(LauncherProgram, DefaultInstallFolderUnderHome) {
    launcher_test::TTempFolder home;
    const std::string support = home.path() + "/Library/Application Support";
    fs::create_directories(support);
    // Headless against a port that refuses: the run fails, start-up has
    // made the folder all the same.
    int port = 0;
    const int refusing = BindLoopbackSocket(&port);
    ASSERT_GE(refusing, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/launcher/";
    const launcher_test::TProcessResult result = launcher_test::RunProcess(
        BREVARN_LAUNCHER_PATH, {BREVARN_LAUNCHER_PATH, "--headless", "--url", url}, home.path().c_str());
    close(refusing);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(fs::is_directory(support + "/Brevarn/update"));
}

// The home folder as install folder: refused before anything is removed or
// written, on both roads.
TEST(LauncherProgram, TheHomeFolderIsRefusedAsInstallFolder) {
    for (const bool headless : {true, false}) {
        SCOPED_TRACE(headless ? "headless" : "window");
        launcher_test::TTempFolder home;
        launcher_test::WriteFile(home.path() + "/letter.old", "the player's");
        std::vector<std::string> args = {BREVARN_LAUNCHER_PATH, "--dir", home.path()};
        if (headless) {
            args.push_back("--headless");
        }
        const launcher_test::TProcessResult result =
            launcher_test::RunProcess(BREVARN_LAUNCHER_PATH, args, home.path().c_str());
        const std::string refusal =
            home.path() + " cannot be the install folder (it holds more than Brevarn). Choose a folder of its own.";
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, headless ? "FAILED: " + refusal + "\n" : "");
        EXPECT_EQ(result.err, headless ? "" : "BrevarnLauncher: " + refusal + "\n");
        EXPECT_TRUE(fs::exists(home.path() + "/letter.old"));
        EXPECT_FALSE(fs::exists(home.path() + "/update"));
    }
}

}  // namespace
