/*
 * Checks the launcher's start-up work against real temporary folders: clearing files that end in
 * ".old", accepting or refusing an install folder, and keeping the rate limit and the pause in its
 * update folder. The tests lay out files, call the launcher function and then look at the disk,
 * often comparing whole trees so that a wrong removal and a stray new file both show. Paths are
 * built as narrow strings with slashes and go through disk::Wide on their way to the launcher. The
 * log path, HOME and the working folder belong to the whole process, so tests that change them
 * must put them back.
 */
#include "launcher/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
    // A set, because directory iteration has no defined order and the tests compare whole trees.
    std::set<std::string> paths;
    // The iterator throws when root does not exist, so a caller with a folder that may be missing
    // has to check first.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // Purely textual, so a link is listed under its own name; fs::relative would resolve it
        // and report the target.
        paths.insert(entry.path().lexically_relative(root).string());
    }
    return paths;
}

// Pins the rule from both sides: the suffix is matched in exact case at any depth and needs
// something before it, so a.old goes while a.OLD, old and a bare .old stay. Folders and links stay
// whatever their names.
TEST(RemoveOldFiles, RemovesOnlyFilesNamedOld) {
    TTempFolder top;
    const std::string root = top.path() + "/install";
    const std::string outside = top.path() + "/outside";
    for (const char* name : {"/.old", "/a.old", "/b.tmp.old", "/a.OLD", "/a.old.txt", "/old", "/keep.txt",
                             "/c.old/inner.old", "/c.old/deep/x.old", "/c.old/deep/y.txt", "/e/f/g/h.old"}) {
        WriteFile(root + name, "x");
    }
    // The targets of the links below. They end in .old as well, so a walk that followed a link
    // would delete them and be caught by the last check.
    WriteFile(outside + "/target.old", "x");
    WriteFile(outside + "/folder/z.old", "x");
    fs::create_directory_symlink(outside + "/folder", root + "/linked");
    fs::create_directory_symlink(outside + "/folder", root + "/linked.old");
    fs::create_symlink(outside + "/target.old", root + "/d.old");
    // A link without a target: asking about what it points to fails, yet the walk must neither
    // stop there nor remove it.
    fs::create_symlink(outside + "/missing.old", root + "/dangling.old");

    launcher::RemoveOldFiles(disk::Wide(root));

    // Five files are gone: a.old, b.tmp.old, c.old/inner.old, c.old/deep/x.old and e/f/g/h.old.
    // The folder c.old is entered but kept, and e/f/g stays although it is now empty.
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
    // Two levels deep on purpose: with the backslash read as a separator, install/..\.. becomes
    // install/../.., which is the folder a, where above.old lies.
    const std::string root = top.path() + "/a/b/install";
    WriteFile(top.path() + "/a/above.old", "x");
    WriteFile(root + "/..\\../inside.old", "x");
    // Read as an engine path this would be name.old inside a folder sub, a different file from the
    // one listed.
    WriteFile(root + "/sub\\name.old", "x");
    WriteFile(root + "/plain.old", "x");

    launcher::RemoveOldFiles(disk::Wide(root));

    EXPECT_TRUE(fs::exists(top.path() + "/a/above.old"));
    EXPECT_TRUE(fs::exists(root + "/..\\../inside.old"));
    EXPECT_TRUE(fs::exists(root + "/sub\\name.old"));
    // Shows that the walk carried on past the odd names instead of giving up on the folder.
    EXPECT_FALSE(fs::exists(root + "/plain.old"));
}

TEST(RemoveOldFiles, MissingFolderIsHarmless) {
    TTempFolder top;
    launcher::RemoveOldFiles(top.wide() + L"\\missing");
    // Still empty: the missing folder was not created by the attempt to clean it.
    EXPECT_TRUE(fs::is_empty(top.path()));
}

// Sets HOME for the life of the object and puts the old value back.
class THome {
public:
    explicit THome(const std::string& value) {
        const char* old = std::getenv("HOME");
        if (old != nullptr) {
            // Copied before setenv, which may invalidate the pointer getenv returned.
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
    // Empty when HOME was not set at all, which is different from set to an empty string; the
    // destructor then unsets it.
    std::optional<std::string> old_;
};

class PrepareInstallFolderTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too. The log path would otherwise still name a file in a
    // temporary folder that is gone, and carry over into the next test.
    void TearDown() override { launcher::SetLogPath(L""); }
};

TEST_F(PrepareInstallFolderTest, MakesFoldersPointsTheLogAndClearsOldFiles) {
    TTempFolder top;
    const std::string dir = top.path() + "/Brevarn";
    // A state file of the launcher's own, so that the folder is taken as an install although it
    // already holds other files.
    WriteFile(dir + "/update/assets.json", "{}");
    WriteFile(dir + "/data/x.old", "x");
    // The neighbour without the suffix must survive the removal of x.old.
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
    // Compares the tail alone, 6 characters for " hello", so the test does not depend on what the
    // log puts before the message.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 6), " hello");
}

TEST_F(PrepareInstallFolderTest, EmptyDirMeansTheDefault) {
    TTempFolder home;
    // Declared after the temporary folder, so it is destroyed first and HOME never names a removed
    // folder.
    const THome setHome(home.path());
    const std::string support = home.path() + "/Library/Application Support";
    fs::create_directories(support);
    launcher::TLaunchOptions options;

    std::string error;
    ASSERT_TRUE(launcher::PrepareInstallFolder(&options, &error)) << error;

    EXPECT_EQ(options.dir, install::DefaultInstallDir());
    // Spelled out as well, since the line above would still pass if the launcher and
    // DefaultInstallDir shared the same wrong path.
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
    // Nothing in the test makes the update folder, so the line can reach the log only if the
    // preparation created the whole chain of parents.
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
    // Home is tried under several spellings: a trailing slash or backslash, and fonts/.. leading
    // back to it. The last row, users/playerx, begins with the same text as users/player but is a
    // sibling, so the comparison has to go by whole path parts. Folders below home or beside it
    // are allowed.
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
        // Asks the question without acting on it, because the table contains the real root; the
        // preparation below runs on the temporary home alone.
        EXPECT_EQ(launcher::HoldsMoreThanBrevarn(disk::Wide(dir)), refused);
    }
    launcher::TLaunchOptions options;
    options.dir = disk::Wide(home);
    std::string error;
    EXPECT_FALSE(launcher::PrepareInstallFolder(&options, &error));
    EXPECT_EQ(error, home + " cannot be the install folder (it holds more than Brevarn). Choose a folder of its own.");
    // notes.old would have fallen to the clean-up and an update folder would have appeared, had
    // the refusal come any later.
    EXPECT_EQ(Tree(home), (std::set<std::string>{"notes.old", "fonts", "fonts/own.ttf"}));
}

// Whose folder it is decides whether anything is removed or written in it:
// only a Brevarn install (state folder, or launcher bundle when the state
// folder was lost) or an empty folder is taken.
TEST_F(PrepareInstallFolderTest, TakesOnlyAFolderOfItsOwn) {
    const std::string NOT_OURS = " holds files that are not Brevarn's. Choose an empty folder or a folder of its own.";
    // The player's files of a folder chosen by mistake: what the clean-ups
    // would remove if the folder were taken.
    const std::vector<std::string> players = {"bg/sky.png",    "fonts/own.ttf", "icons/me.png",
                                              "other/x.txt",   "things/y.txt",  "launcher/skin/z.png",
                                              "icons.pak",     "letter.old",    "photos/trip.old"};
    // One starting state of the chosen folder and the verdict on it. Names are relative to that
    // folder.
    struct TCase {
        const char* name;
        std::vector<std::string> files;    // made before start-up
        std::vector<std::string> folders;  // made before start-up
        std::string link;                  // a link to a folder outside, made before start-up
        bool taken;
    };
    // In "empty" the folder name "" creates the chosen folder itself, while "missing" lists
    // nothing and leaves it absent. Rows with notes.txt hold a single foreign file, enough for a
    // refusal when no genuine state or bundle is present.
    const TCase cases[] = {
        {"missing", {}, {}, "", true},
        {"empty", {}, {""}, "", true},
        {"only the Finder's file", {".DS_Store"}, {}, "", true},
        {"the player's files", players, {}, "", false},
        {"the player's files and a .DS_Store", {"notes.txt", ".DS_Store"}, {}, "", false},
        {"an install", {"Brevarn", "data/map.old", "update/launcher.log"}, {}, "", true},
        {"an install that lost its state folder",
         {"Brevarn", "data/map.old", "launcher/BrevarnLauncher.app/x"},
         {},
         "",
         true},
        {"a file named like the state folder", {"update", "notes.txt"}, {}, "", false},
        {"a file named like the bundle", {"launcher/BrevarnLauncher.app", "notes.txt"}, {}, "", false},
        {"a link named like the state folder", {"notes.txt"}, {}, "update", false},
        // A folder named "update" is nobody's proof: only state the launcher
        // wrote there makes the folder Brevarn's.
        {"the player's files and an empty update folder", players, {"update"}, "", false},
        {"the player's files and an update folder of theirs", {"notes.txt", "update/notes.txt"}, {}, "", false},
        {"the player's files and a link named like the log", {"notes.txt"}, {"update"}, "update/launcher.log", false},
        {"only an empty update folder", {}, {"update"}, "", true},
        {"an install with a saved list", {"Brevarn", "data/map.old", "update/package.json"}, {}, "", true},
        {"an install with a stamp", {"Brevarn", "update/assets.json.sha256"}, {}, "", true},
        {"an install with a download's record",
         {"Brevarn", "update/download-" + std::string(64, 'a') + ".length"},
         {},
         "",
         true},
        {"an install with kept chunks", {"Brevarn"}, {"update/chunks"}, "", true},
        {"an install with a rate limit", {"Brevarn", "update/rate-limit"}, {}, "", true},
        {"an install paused", {"Brevarn", "update/paused"}, {}, "", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TTempFolder top;
        fs::create_directories(top.path() + "/outside");
        const std::string dir = top.path() + "/chosen";
        // Folders first, then files, then the link: update must exist before a link can be made at
        // update/launcher.log.
        for (const std::string& folder : c.folders) {
            fs::create_directories(dir + "/" + folder);
        }
        for (const std::string& file : c.files) {
            // The same content everywhere, so the verdict can rest on names and kinds of entries
            // but not on what the files say.
            WriteFile(dir + "/" + file, "kept");
        }
        if (!c.link.empty()) {
            fs::create_directory_symlink(top.path() + "/outside", dir + "/" + c.link);
        }
        const bool existed = fs::exists(dir);
        // Tree would throw on the missing folder. The refused cases all start with a folder that
        // exists, so their comparison is with a real listing.
        const std::set<std::string> before = existed ? Tree(dir) : std::set<std::string>();
        // Asked before the preparation, which adds an update folder and so changes what is being
        // judged.
        EXPECT_EQ(launcher::IsBrevarnFolder(disk::Wide(dir)), c.taken);

        launcher::TLaunchOptions options;
        options.dir = disk::Wide(dir);
        std::string error;
        EXPECT_EQ(launcher::PrepareInstallFolder(&options, &error), c.taken) << error;
        if (c.taken) {
            EXPECT_TRUE(fs::is_directory(dir + "/update"));
            EXPECT_FALSE(fs::exists(dir + "/data/map.old"));
        } else {
            EXPECT_EQ(error, dir + NOT_OURS);
            EXPECT_EQ(Tree(dir), before) << "nothing of the player's removed, nothing written";
            // Stays empty unless something was written through the link.
            EXPECT_TRUE(fs::is_empty(top.path() + "/outside"));
        }
        // Needed in each round, not just in TearDown, because this round's temporary folder is
        // removed here.
        launcher::SetLogPath(L"");
    }
}

// Refusals that name what is wrong with the value itself; nothing is made.
TEST_F(PrepareInstallFolderTest, RefusesABackslashAndAFile) {
    TTempFolder top;
    WriteFile(top.path() + "/a file", "the player's");
    struct TCase {
        std::string dir;
        std::string error;
    };
    const TCase cases[] = {
        // The backslash would be read as a separator: games/brevarn, elsewhere.
        {top.path() + "/games\\brevarn",
         "the install folder " + top.path() + "/games\\brevarn holds a backslash (\\), which cannot be part of a "
                                              "folder name here"},
        {top.path() + "/a file", top.path() + "/a file is a file, not a folder. Choose an empty folder or a folder "
                                              "of its own."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.dir);
        launcher::TLaunchOptions options;
        options.dir = disk::Wide(c.dir);
        std::string error;
        EXPECT_FALSE(launcher::PrepareInstallFolder(&options, &error));
        EXPECT_EQ(error, c.error);
        // Both cases share one parent folder, so a games folder made by reading the backslash as a
        // separator would show here.
        EXPECT_EQ(Tree(top.path()), (std::set<std::string>{"a file"}));
    }
}

// A relative folder is settled against the working folder before anything
// uses it, so the copies and programs started elsewhere find the same place.
TEST_F(PrepareInstallFolderTest, RelativeFolderIsMadeAbsolute) {
    TTempFolder top;
    const fs::path before = fs::current_path();
    fs::current_path(top.path());
    launcher::TLaunchOptions options;
    options.dir = L"games/Brevarn";
    std::string error;
    // Kept in a variable instead of asserted at once: a failed ASSERT would leave the test with
    // the working folder still changed.
    const bool prepared = launcher::PrepareInstallFolder(&options, &error);
    fs::current_path(before);
    ASSERT_TRUE(prepared) << error;
    // The option itself is rewritten, so later users of options.dir no longer depend on the
    // working folder.
    EXPECT_EQ(options.dir, disk::Wide(top.path() + "/games/Brevarn"));
    EXPECT_TRUE(fs::is_directory(top.path() + "/games/Brevarn/update"));
}

// The player's rate limit outlives the run: kept whole in the state folder,
// read back only as the digits it was written with, and beaten by the
// command line.
TEST(RateLimit, IsKeptInTheStateFolderAndTheCommandLineWins) {
    TTempFolder top;
    const std::wstring dir = disk::Wide(top.path());
    // Made by hand, since this test saves without preparing the install folder first.
    fs::create_directories(top.path() + "/update");
    const std::string file = top.path() + "/update/rate-limit";
    EXPECT_EQ(launcher::SavedRateLimit(dir), 0u) << "none kept";
    ASSERT_TRUE(launcher::SaveRateLimit(dir, 2000000));
    EXPECT_EQ(ReadFile(file), "2000000\n");
    EXPECT_EQ(launcher::SavedRateLimit(dir), 2000000u);
    // No partial file may be left beside the finished one.
    EXPECT_FALSE(fs::exists(file + ".part"));

    // The closing newline proves the number is complete: without it, 500000 cut short to 50 would
    // pass as a limit, so "500000" alone reads as 0. Signs and units are refused too, and the
    // 20-digit number exceeds 64 bits and must give 0, not a wrapped value.
    const struct {
        const char* text;
        unsigned long long rate;
    } texts[] = {
        {"500000\n", 500000}, {"0\n", 0},  {"500000", 0}, {"\n", 0},
        {"+5\n", 0},          {"5k\n", 0}, {"-1\n", 0},   {"99999999999999999999\n", 0},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        WriteFile(file, t.text);
        EXPECT_EQ(launcher::SavedRateLimit(dir), t.rate);
    }

    ASSERT_TRUE(launcher::SaveRateLimit(dir, 1000000));
    launcher::TLaunchOptions options;
    options.dir = dir;
    EXPECT_EQ(launcher::RateLimitOf(options), 1000000u);
    // A separate flag, because a rate of 0 is a real choice and cannot also mean that nothing was
    // given.
    options.maxRateGiven = true;
    options.maxRate = 0;
    EXPECT_EQ(launcher::RateLimitOf(options), 0u) << "--max-rate 0 lifts the kept limit";
    options.maxRate = 300000;
    EXPECT_EQ(launcher::RateLimitOf(options), 300000u);
}

// A pause outlives the window: kept with its progress, read back with a
// progress only in 0 to 1, and forgotten whole.
TEST(Pause, IsKeptWithItsProgressUntilForgotten) {
    TTempFolder top;
    const std::wstring dir = disk::Wide(top.path());
    fs::create_directories(top.path() + "/update");
    const std::string file = top.path() + "/update/paused";
    // Outside 0 to 1, so any write to it by a failed read would be noticed.
    double progress = -1;
    EXPECT_FALSE(launcher::SavedPause(dir, &progress));
    EXPECT_EQ(progress, -1) << "untouched";
    ASSERT_TRUE(launcher::SavePause(dir, true, 0.4213));
    EXPECT_EQ(ReadFile(file), "0.4213\n");
    ASSERT_TRUE(launcher::SavedPause(dir, &progress));
    EXPECT_DOUBLE_EQ(progress, 0.4213);
    // The file's existence is the pause; its text carries just the progress. Unreadable or
    // out-of-range text therefore still reads as paused, with progress 0, and the upper bound 1 is
    // itself allowed.
    const struct {
        const char* text;
        double progress;
    } texts[] = {{"1\n", 1}, {"", 0}, {"1.5\n", 0}, {"-0.1\n", 0}, {"half\n", 0}};
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        WriteFile(file, t.text);
        // The variable keeps its value between rounds: it is 1 when the empty text is read, so the
        // 0 expected there has to be written by the call.
        ASSERT_TRUE(launcher::SavedPause(dir, &progress));
        EXPECT_DOUBLE_EQ(progress, t.progress);
    }
    ASSERT_TRUE(launcher::SavePause(dir, false));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(launcher::SavedPause(dir, &progress));
    // Forgetting twice counts as success, so a caller need not check whether a pause was kept.
    EXPECT_TRUE(launcher::SavePause(dir, false)) << "nothing to forget";
}

}  // namespace
