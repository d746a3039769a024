// The launcher program without --headless: start-up runs, then the window
// road, which this build does not have, says so and fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/launcher/launcher_test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(LauncherProgram, WindowRoadIsRefused) {
    const std::vector<std::vector<std::string>> extras = {{}, {"--no-install"}, {"--screenshot", "@shot.png"}};
    for (const std::vector<std::string>& extra : extras) {
        SCOPED_TRACE(extra.empty() ? "" : extra[0]);
        launcher_test::TTempFolder home;
        const std::string install = home.path() + "/install";
        std::vector<std::string> args = {BREVARN_LAUNCHER_PATH, "--dir", install};
        for (const std::string& arg : extra) {
            args.push_back(arg[0] == '@' ? home.path() + "/" + arg.substr(1) : arg);
        }
        const launcher_test::TProcessResult result =
            launcher_test::RunProcess(BREVARN_LAUNCHER_PATH, args, home.path().c_str());
        EXPECT_EQ(result.exitCode, 3);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "BrevarnLauncher: the window is not available in this build; use --headless\n");
        EXPECT_TRUE(fs::is_directory(install + "/update"));
        EXPECT_FALSE(fs::exists(home.path() + "/shot.png"));
    }
}

// Without --dir the install folder is the default one under HOME.
TEST(LauncherProgram, DefaultInstallFolderUnderHome) {
    launcher_test::TTempFolder home;
    const std::string support = home.path() + "/Library/Application Support";
    fs::create_directories(support);
    const launcher_test::TProcessResult result =
        launcher_test::RunProcess(BREVARN_LAUNCHER_PATH, {BREVARN_LAUNCHER_PATH}, home.path().c_str());
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_TRUE(fs::is_directory(support + "/Brevarn/update"));
}

}  // namespace
