/*
 * Pins the paths that the install folder's layout builds and the test for which file names belong
 * to the launcher, by comparing each result with a spelled-out text.
 */
#include "update/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The folder is taken as given and a backslash is put in front of each part, so "/i/" keeps its
// slash and an empty folder yields a path that starts with a backslash.
TEST(Layout, InstallFolderPaths) {
    const struct {
        std::wstring built;
        std::wstring expected;
    } rows[] = {
        {update::StateFolder(L"/i"), L"/i\\update"},
        {update::LogPath(L"/i"), L"/i\\update\\launcher.log"},
        {update::LockPath(L"/i"), L"/i\\update\\launcher.lock"},
        {update::StatePath(L"/i", "assets.json"), L"/i\\update\\assets.json"},
        {update::LauncherFolder(L"/i"), L"/i\\launcher"},
        {update::LauncherBundle(L"/i"), L"/i\\launcher\\BrevarnLauncher.app"},
        // No separator added or removed, as with install::LauncherPath.
        {update::LauncherFolder(L"/i/"), L"/i/\\launcher"},
        {update::LauncherBundle(L""), L"\\launcher\\BrevarnLauncher.app"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.built, row.expected);
    }
}

// The match is on the prefix "launcher/", slash included and case respected: "launcher/" itself
// counts, while "launcher" and "launchers/x" do not.
TEST(Layout, LauncherFilesAreTheNamesUnderTheLauncherFolder) {
    const struct {
        const char* localfile;
        bool launcher;
    } rows[] = {
        {"launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher", true},
        {"launcher/skin", true},
        {"launcher/", true},
        {"launcher", false},
        {"launchers/x", false},
        {"Launcher/x", false},
        {"launcher\\x", false},
        {"game/launcher/x", false},
        {"", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(update::IsLauncherFile(row.localfile), row.launcher) << row.localfile;
    }
    EXPECT_EQ(update::LauncherExecutableFile(), "launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher");
    EXPECT_STREQ(update::LAUNCHER_SKIN_FOLDER, "launcher/skin");
}

}  // namespace
