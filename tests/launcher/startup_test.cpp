#include "launcher/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "launcher/log.h"
#include "platform/disk.h"
#include "platform/install.h"
#include "tests/launcher/launcher_test_support.h"

namespace {

namespace fs = std::filesystem;
using launcher_test::ReadFile;
using launcher_test::SplitLines;
using launcher_test::TTempFolder;
using launcher_test::WriteFile;

// Every path under root, relative to it, links not followed.
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        paths.insert(entry.path().lexically_relative(root).string());
    }
    return paths;
}

TEST(RemoveOldFiles, RemovesOnlyFilesNamedOld) {
    TTempFolder top;
    const std::string root = top.path() + "/install";
    const std::string outside = top.path() + "/outside";
    for (const char* name : {"/.old", "/a.old", "/b.tmp.old", "/a.OLD", "/a.old.txt", "/old", "/keep.txt",
                             "/c.old/inner.old", "/c.old/deep/x.old", "/c.old/deep/y.txt", "/e/f/g/h.old"}) {
        WriteFile(root + name, "x");
    }
    WriteFile(outside + "/target.old", "x");
    WriteFile(outside + "/folder/z.old", "x");
    fs::create_directory_symlink(outside + "/folder", root + "/linked");
    fs::create_directory_symlink(outside + "/folder", root + "/linked.old");
    fs::create_symlink(outside + "/target.old", root + "/d.old");
    fs::create_symlink(outside + "/missing.old", root + "/dangling.old");

    launcher::RemoveOldFiles(disk::Wide(root));

    const std::set<std::string> expected = {
        ".old", "a.OLD", "a.old.txt", "old", "keep.txt", "c.old", "c.old/deep", "c.old/deep/y.txt",
        "e", "e/f", "e/f/g", "linked", "linked.old", "d.old", "dangling.old",
    };
    EXPECT_EQ(Tree(root), expected);
    EXPECT_EQ(Tree(outside), (std::set<std::string>{"target.old", "folder", "folder/z.old"}));
}

// "\\" is a legal name character here, but a separator in engine paths: a
// folder named "..\\.." must not make the walk list two levels up.
TEST(RemoveOldFiles, NamesHoldingABackslashAreSkipped) {
    TTempFolder top;
    const std::string root = top.path() + "/a/b/install";
    WriteFile(top.path() + "/a/above.old", "x");
    WriteFile(root + "/..\\../inside.old", "x");
    WriteFile(root + "/sub\\name.old", "x");
    WriteFile(root + "/plain.old", "x");

    launcher::RemoveOldFiles(disk::Wide(root));

    EXPECT_TRUE(fs::exists(top.path() + "/a/above.old"));
    EXPECT_TRUE(fs::exists(root + "/..\\../inside.old"));
    EXPECT_TRUE(fs::exists(root + "/sub\\name.old"));
    EXPECT_FALSE(fs::exists(root + "/plain.old"));
}

TEST(RemoveOldFiles, MissingFolderIsHarmless) {
    TTempFolder top;
    launcher::RemoveOldFiles(top.wide() + L"\\missing");
    EXPECT_TRUE(fs::is_empty(top.path()));
}

// Sets HOME for the life of the object and puts the old value back.
class THome {
public:
    explicit THome(const std::string& value) {
        const char* old = std::getenv("HOME");
        if (old != nullptr) {
            old_ = old;
        }
        ::setenv("HOME", value.c_str(), 1);
    }
    ~THome() {
        if (old_) {
            ::setenv("HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> old_;
};

class PrepareInstallFolderTest : public ::testing::Test {
protected:
    void TearDown() override { launcher::SetLogPath(L""); }
};

TEST_F(PrepareInstallFolderTest, MakesFoldersPointsTheLogAndClearsOldFiles) {
    TTempFolder top;
    const std::string dir = top.path() + "/Brevarn";
    WriteFile(dir + "/data/x.old", "x");
    WriteFile(dir + "/data/x", "x");
    launcher::TLaunchOptions options;
    options.dir = disk::Wide(dir);

    std::string error;
    ASSERT_TRUE(launcher::PrepareInstallFolder(&options, &error)) << error;

    EXPECT_EQ(options.dir, disk::Wide(dir));
    EXPECT_TRUE(fs::is_directory(dir + "/update"));
    EXPECT_FALSE(fs::exists(dir + "/data/x.old"));
    EXPECT_TRUE(fs::exists(dir + "/data/x"));
    EXPECT_FALSE(fs::exists(dir + "/update/launcher.log"));  // start-up itself logs nothing
    launcher::WriteLog("hello");
    const std::vector<std::string> lines = SplitLines(ReadFile(dir + "/update/launcher.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 6), " hello");
}

TEST_F(PrepareInstallFolderTest, EmptyDirMeansTheDefault) {
    TTempFolder home;
    const THome setHome(home.path());
    const std::string support = home.path() + "/Library/Application Support";
    fs::create_directories(support);
    launcher::TLaunchOptions options;

    std::string error;
    ASSERT_TRUE(launcher::PrepareInstallFolder(&options, &error)) << error;

    EXPECT_EQ(options.dir, install::DefaultInstallDir());
    EXPECT_EQ(options.dir, disk::Wide(support + "/Brevarn"));
    EXPECT_TRUE(fs::is_directory(support + "/Brevarn/update"));
}

// Missing parents are created, so that the log and the state can be written
// on a system where "Library/Application Support" does not exist yet.
TEST_F(PrepareInstallFolderTest, ParentsAreCreated) {
    TTempFolder home;
    const THome setHome(home.path());
    launcher::TLaunchOptions options;

    std::string error;
    ASSERT_TRUE(launcher::PrepareInstallFolder(&options, &error)) << error;
    launcher::WriteLog("kept");

    const std::string dir = home.path() + "/Library/Application Support/Brevarn";
    EXPECT_EQ(options.dir, disk::Wide(dir));
    EXPECT_TRUE(fs::is_directory(dir + "/update"));
    EXPECT_EQ(SplitLines(ReadFile(dir + "/update/launcher.log")).size(), 1u);
}

// A folder that holds more than Brevarn is refused before anything is
// created, written or removed.
TEST_F(PrepareInstallFolderTest, RefusesTheRootTheHomeFolderAndWhatContainsIt) {
    TTempFolder top;
    const std::string home = top.path() + "/users/player";
    WriteFile(home + "/notes.old", "the player's");
    WriteFile(home + "/fonts/own.ttf", "the player's");
    const THome setHome(home);
    const std::pair<std::string, bool> cases[] = {
        {"/", true},
        {"//", true},
        {home, true},
        {home + "/", true},
        {home + "\\", true},
        {home + "/fonts/..", true},
        {top.path() + "/users", true},
        {top.path(), true},
        {home + "/Games/Brevarn", false},
        {top.path() + "/users/other", false},
        {home + "x", false},
    };
    for (const auto& [dir, refused] : cases) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(launcher::HoldsMoreThanBrevarn(disk::Wide(dir)), refused);
    }
    launcher::TLaunchOptions options;
    options.dir = disk::Wide(home);
    std::string error;
    EXPECT_FALSE(launcher::PrepareInstallFolder(&options, &error));
    EXPECT_EQ(error, home + " cannot be the install folder (it holds more than Brevarn). Choose a folder of its own.");
    EXPECT_EQ(Tree(home), (std::set<std::string>{"notes.old", "fonts", "fonts/own.ttf"}));
}

}  // namespace
