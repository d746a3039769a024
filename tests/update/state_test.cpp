/*
 * Exercises the saving, loading and forgetting of update state, and the removal of files that an
 * update no longer names, on real files in a temporary install folder. A saved state is a list,
 * its signature under the added ending ".sig" and a stamp under a name of its own, and it loads
 * only when all three are there. The tests arrange the disk with std::filesystem, call the update
 * functions with wide paths, then look at the disk again and at the lines the functions logged.
 * Failed writes come from a file size limit, and interrupted saves from a forked child that ends
 * itself at a chosen step.
 */
#include "update/state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "platform/testing.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using support::TFileSizeLimit;

// A fresh install folder with its state folder, removed afterwards.
class StateTest : public testing::Test {
protected:
    // The paths build on one another, so the order matters: `folder` lies under `root`, and
    // `installFolder` is the wide form of `folder`. Tests that put files beside the install folder
    // use `root`.
    void SetUp() override {
        root = temp.path();
        folder = root / "install";
        fs::create_directories(folder / "update");
        installFolder = disk::Wide(folder.string());
    }

    // `name` relative to the install folder, "/" between folders.
    void Write(const std::string& name, const std::string& bytes) { support::WriteFile(folder / name, bytes); }

    std::string Read(const std::string& name) { return support::ReadFile(folder / name); }

    // Looks at the name itself and does not follow a link, so a link counts as present even when
    // its target is gone.
    bool Present(const std::string& name) {
        return fs::exists(fs::symlink_status(folder / name));
    }

    // The path the update functions get: the install folder, one backslash, then the name with its
    // "/" kept.
    std::wstring Engine(const std::string& name) {
        return installFolder + L"\\" + disk::Wide(name);
    }

    // The function holds a pointer to this fixture and must not outlive it. Lines pile up over
    // calls, so a test that checks a second call clears `log` first.
    update::TLogFunction Logger() {
        return [this](const std::string& line) { log.push_back(line); };
    }

    // Sorts a copy, because a test may still check the order in which the lines arrived.
    std::vector<std::string> SortedLog() {
        std::vector<std::string> lines = log;
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    support::TTempFolder temp;
    fs::path root;
    fs::path folder;
    std::wstring installFolder;
    std::vector<std::string> log;
};

// A list naming the given files, with well-formed hashes and sizes.
std::string ListText(const std::vector<std::string>& names) {
    std::string text = "{\"version\": \"1\", \"files\": [";
    const std::string hash(64, 'a');
    for (size_t i = 0; i < names.size(); ++i) {
        text += (i ? ", " : "") + std::string("{\"url\": \"x.lzma\", \"localfile\": \"") + names[i] +
                "\", \"packedhash\": \"" + hash + "\", \"packedsize\": 1, \"unpackedhash\": \"" + hash +
                "\", \"unpackedsize\": 1}";
    }
    return text + "]}";
}

// Trimming stops at the first byte from the right that is not one of the three: "tab\t \n" loses
// the line feed and the space, then keeps the tab. The zero byte is kept too, and its row gives a
// length of 4 because a plain literal would end before it.
TEST(TrimRight, RemovesOnlyTrailingSpacesCarriageReturnsAndLineFeeds) {
    const std::pair<std::string, std::string> cases[] = {
        {"3f2a\r\n", "3f2a"},
        {"3f2a \n\r  ", "3f2a"},
        {"a\r\nb\n", "a\r\nb"},
        {"  lead", "  lead"},
        {"\tlead\t", "\tlead\t"},
        {"tab\t \n", "tab\t"},
        {std::string("nul\0", 4), std::string("nul\0", 4)},
        {" \r\n", ""},
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases) {
        // PrintToString escapes control characters, so a failure shows which line ends or zero
        // bytes the text held.
        EXPECT_EQ(update::TrimRight(text), trimmed) << testing::PrintToString(text);
    }
}

TEST_F(StateTest, SavedStateReadsBackByteForByte) {
    std::string list = ListText({"game/Brevarn"}) + "\r\n";
    // The length is given so that the zero byte stays in. A save or load that treated the list as
    // a C string, or changed line ends, would not return the same bytes.
    list += std::string("\0\xff\r\n", 4);
    std::string large(200000, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        // The pattern repeats every 253 bytes, which shares no factor with a power of two. A block
        // of such a size that was lost or written twice would therefore shift the pattern and
        // show.
        large[i] = static_cast<char>(i % 253);
    }
    ASSERT_TRUE(update::SaveState(installFolder, "package.json", "package.json.version", list, "c2lnbmF0dXJl", "7"));
    // The signature is empty here, yet its file must still be written, since a missing one would
    // mean no saved state.
    ASSERT_TRUE(update::SaveState(installFolder, "assets.json", "assets.json.sha256", large, "", "ab12\n"));

    EXPECT_EQ(Read("update/package.json"), list);
    EXPECT_EQ(Read("update/package.json.sig"), "c2lnbmF0dXJl");
    EXPECT_EQ(Read("update/package.json.version"), "7");
    EXPECT_EQ(Read("update/assets.json.sha256"), "ab12\n");
    std::vector<std::string> names;
    // Listing the whole folder also proves that no temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(folder / "update")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"assets.json", "assets.json.sha256", "assets.json.sig", "package.json",
                                               "package.json.sig", "package.json.version"}));

    update::TSavedState program;
    ASSERT_TRUE(update::LoadState(installFolder, "package.json", "package.json.version", &program));
    EXPECT_EQ(program.manifestText, list);
    EXPECT_EQ(program.signatureText, "c2lnbmF0dXJl");
    EXPECT_EQ(program.stamp, "7");
    update::TSavedState data;
    ASSERT_TRUE(update::LoadState(installFolder, "assets.json", "assets.json.sha256", &data));
    // Compared inside EXPECT_TRUE so that a failure does not print 200000 bytes.
    EXPECT_TRUE(data.manifestText == large);
    EXPECT_EQ(data.signatureText, "");
    // The line feed comes back, so neither saving nor loading trims the stamp.
    EXPECT_EQ(data.stamp, "ab12\n");

    // A later save replaces longer contents completely.
    ASSERT_TRUE(update::SaveState(installFolder, "assets.json", "assets.json.sha256", "{}", "s", "8"));
    ASSERT_TRUE(update::LoadState(installFolder, "assets.json", "assets.json.sha256", &data));
    EXPECT_EQ(data.manifestText, "{}");
    EXPECT_EQ(data.stamp, "8");
}

TEST_F(StateTest, AnyMissingStateFileMeansNoSavedState) {
    for (const char* missing : {"package.json", "package.json.sig", "package.json.version"}) {
        SCOPED_TRACE(missing);
        // Saved anew each round because the round before removed one of the three files.
        ASSERT_TRUE(update::SaveState(installFolder, "package.json", "package.json.version", "list", "sig", "1"));
        fs::remove(folder / "update" / missing);
        update::TSavedState state;
        EXPECT_FALSE(update::LoadState(installFolder, "package.json", "package.json.version", &state));
    }
}

TEST_F(StateTest, LoadTextOfAMissingFileLeavesTheTextAlone) {
    std::string text = "before";
    EXPECT_FALSE(update::LoadText(Engine("update/nothing.json"), &text));
    EXPECT_EQ(text, "before");
    Write("update/empty.json", "");
    // An empty file is a successful read of no bytes, which the result tells apart from a missing
    // file.
    EXPECT_TRUE(update::LoadText(Engine("update/empty.json"), &text));
    EXPECT_EQ(text, "");
}

// Part of a file is not the file: a read that fails part-way (here: a folder,
// which opens but cannot be read) reports failure and leaves the text alone.
TEST_F(StateTest, LoadTextReportsAReadError) {
    fs::create_directories(folder / "update/folder.json");
    std::string text = "before";
    EXPECT_FALSE(update::LoadText(Engine("update/folder.json"), &text));
    EXPECT_EQ(text, "before");
}

TEST_F(StateTest, FailedSaveLeavesTheTargetUntouched) {
    Write("update/folder.json", "old folder");
    {
        // Writes past this size fail, as on a full disk.
        const TFileSizeLimit limit(1000);
        ASSERT_TRUE(limit.set());
        // 100000 bytes pass the limit of 1000, so the write breaks off part-way.
        EXPECT_FALSE(update::SaveText(Engine("update/folder.json"), std::string(100000, 'n')));
    }
    // The new bytes go to the ".part" name and reach the target only by a rename, so a failed
    // write never touches the old contents. The partial file is cleared as well.
    EXPECT_EQ(Read("update/folder.json"), "old folder");
    EXPECT_FALSE(Present("update/folder.json.part"));
}

// Every state name is the launcher's own: a folder at the temporary's or the
// file's name, a FIFO or a hard link to a file elsewhere is removed, the state
// saved, and nothing a link led to changes.
TEST_F(StateTest, WhatStandsAtAStateNameIsRemovedAndTheStateSaved) {
    struct TCase {
        const char* name;
        std::function<void()> plant;
    };
    // The inner folder "deep" keeps the planted folders from being empty, so removing just the
    // folder itself would fail.
    const std::vector<TCase> cases = {
        {"folder at the temporary's name", [this] { fs::create_directories(folder / "update/s.json.part/deep"); }},
        {"folder at the file's name", [this] { fs::create_directories(folder / "update/s.json/deep"); }},
        {"fifo at the file's name", [this] { ASSERT_EQ(mkfifo((folder / "update/s.json").c_str(), 0644), 0); }},
        {"hard link to a file outside",
         [this] { fs::create_hard_link(folder / "outside.txt", folder / "update/s.json"); }},
        {"link to a file outside", [this] { fs::create_symlink(folder / "outside.txt", folder / "update/s.json"); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before planting, because a hard link needs an existing file to point at.
        Write("outside.txt", "outside");
        c.plant();
        std::string text = "before";
        // Read as missing, without blocking on a FIFO, and cleared.
        EXPECT_FALSE(update::LoadText(Engine("update/s.json"), &text));
        EXPECT_EQ(text, "before");
        EXPECT_TRUE(update::SaveText(Engine("update/s.json"), "saved"));
        ASSERT_TRUE(update::LoadText(Engine("update/s.json"), &text));
        EXPECT_EQ(text, "saved");
        EXPECT_EQ(Read("outside.txt"), "outside");
        // A count of 1 shows that the state name no longer shares the outside file. Had the save
        // written into the linked file, the outside text would have changed with it.
        EXPECT_EQ(fs::hard_link_count(folder / "outside.txt"), 1u);
        EXPECT_FALSE(Present("update/s.json.part"));
        // Frees the name for the next row: a FIFO or a link cannot be created where something
        // already stands.
        fs::remove_all(folder / "update/s.json");
    }
    // A stamp is forgotten whatever stands at its name.
    fs::create_directories(folder / "update/assets.json.sha256/deep");
    EXPECT_TRUE(update::ForgetStamp(installFolder, "assets.json.sha256"));
    EXPECT_FALSE(Present("update/assets.json.sha256"));
}

TEST_F(StateTest, ALinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
    Write("outside.txt", "outside");
    Write("update/linked.json", "old");
    // Opening this name for writing in the ordinary way would follow the link and put "new" into
    // the outside file.
    fs::create_symlink(folder / "outside.txt", folder / "update/linked.json.part");
    EXPECT_TRUE(update::SaveText(Engine("update/linked.json"), "new"));
    EXPECT_EQ(Read("update/linked.json"), "new");
    EXPECT_EQ(Read("outside.txt"), "outside");
    // Had the planted link been renamed into place, the state name would now be a link itself.
    EXPECT_FALSE(fs::is_symlink(folder / "update/linked.json"));
    // Nor is a state file read through a link.
    fs::remove(folder / "update/linked.json");
    fs::create_symlink(folder / "outside.txt", folder / "update/linked.json");
    std::string text = "before";
    EXPECT_FALSE(update::LoadText(Engine("update/linked.json"), &text));
    EXPECT_EQ(text, "before");
}

TEST_F(StateTest, SaveStateStopsAtTheFirstFailure) {
    ASSERT_TRUE(update::SaveState(installFolder, "assets.json", "assets.json.sha256", "old list", "old sig", "old"));
    {
        // The signature is the one file too large to be written.
        const TFileSizeLimit limit(1000);
        ASSERT_TRUE(limit.set());
        // The list's 8 bytes fit under the limit and the signature's 5000 do not, so the save ends
        // between the two. The new stamp comes last and is never reached.
        EXPECT_FALSE(update::SaveState(installFolder, "assets.json", "assets.json.sha256", "new list",
                                       std::string(5000, 's'), "new"));
    }
    // The list was already replaced when the signature failed, and nothing rolls it back.
    EXPECT_EQ(Read("update/assets.json"), "new list");
    EXPECT_EQ(Read("update/assets.json.sig"), "old sig");
    // Without its stamp the mix of a new list and an old signature does not
    // count as saved state.
    EXPECT_FALSE(Present("update/assets.json.sha256"));
    update::TSavedState state;
    EXPECT_FALSE(update::LoadState(installFolder, "assets.json", "assets.json.sha256", &state));
}

// Global because the step hook is a plain function without arguments. Only the forked child sets
// it, so the parent's copy stays 0.
int stepsLeft = 0;

// Ends the process at the step counted down to: from 3, two steps pass and the third exits with
// 42. _exit runs no destructors and flushes no buffers, so the disk stays as a kill would leave
// it.
void EndAtStep() {
    if (--stepsLeft == 0) {
        _exit(42);
    }
}

// A process killed at each step of a save that changes the disk leaves the
// old state, the new state or none, and never a mix that reads as complete.
TEST_F(StateTest, AKillAtAnyStepOfASaveLeavesOldNewOrNoState) {
    const update::TSavedState old{"old list", "old sig", "old stamp"};
    const update::TSavedState fresh{"new list", "new sig", "new stamp"};
    int kills = 0;
    // Has no upper bound: it ends in the first round whose step number is beyond the last step of
    // a save, when the child finishes.
    for (int step = 1;; ++step) {
        SCOPED_TRACE(step);
        // Puts the complete old state back, since the killed save of the round before may have
        // left none.
        ASSERT_TRUE(update::SaveState(installFolder, "package.json", "package.json.version", old.manifestText,
                                      old.signatureText, old.stamp));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            stepsLeft = step;
            // Set in the child alone, so the parent's own saves are not counted or cut short.
            disk::SetStepHook(EndAtStep);
            const bool saved = update::SaveState(installFolder, "package.json", "package.json.version",
                                                 fresh.manifestText, fresh.signatureText, fresh.stamp);
            // The child must leave here by _exit, or it would go on running the parent's test and
            // remove the shared temporary folder. A save that returns false gives 1, which the
            // parent does not accept.
            _exit(saved ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 42) << code;
        update::TSavedState state;
        // No state at all is an allowed outcome, so a failed load is not an error here.
        if (update::LoadState(installFolder, "package.json", "package.json.version", &state)) {
            // All three parts must come from the same save. A new list beside an old signature
            // matches neither side and fails.
            const auto same = [&state](const update::TSavedState& other) {
                return state.manifestText == other.manifestText && state.signatureText == other.signatureText &&
                       state.stamp == other.stamp;
            };
            EXPECT_TRUE(same(old) || same(fresh)) << state.manifestText << " / " << state.signatureText;
        }
        if (code == 0) {
            // A child that finished its save must have left a state that loads, so here a failed
            // load is an error.
            EXPECT_TRUE(update::LoadState(installFolder, "package.json", "package.json.version", &state));
            EXPECT_EQ(state.stamp, fresh.stamp);
            break;
        }
        // Counts only rounds that ended with 42. Three files with four steps each make 12, and the
        // stamp's removal makes the 13 expected below.
        ++kills;
    }
    // Every file's creation, writing, rename and folder flush, and the
    // stamp's removal.
    EXPECT_GE(kills, 13);
}

TEST_F(StateTest, DroppedFilesAndTheirEmptiedFoldersGo) {
    Write("D/a.txt", "a");
    Write("D/S/b.txt", "b");
    Write("kept.txt", "k");
    Write("D2/busy/other.txt", "o");
    // A folder that is not empty stands where the list names a file, so its removal fails and is
    // logged as such.
    fs::create_directories(folder / "D2/busy/locked.txt/inside");
    // Outside the install folder: a refused name must never reach it.
    std::ofstream(root / "outside.txt") << "x";
    // The log follows the order of this list. "gone.txt" was never written, and a file that is
    // already absent is still reported as removed.
    const std::string previous =
        ListText({"D/a.txt", "kept.txt", "D/S/b.txt", "gone.txt", "../outside.txt", "D2/busy/locked.txt"});

    // The set holds the names that stay. "kept.txt" is in both lists and so is left alone without
    // a log line.
    update::RemoveDropped(installFolder, previous, {"kept.txt", "D2/busy/other.txt"}, Logger());

    // The refused "../outside.txt" leaves no line at all, not even a failure.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "removed D/a.txt (no longer in the update)",
                       "removed D/S/b.txt (no longer in the update)",
                       "removed gone.txt (no longer in the update)",
                       "could not remove D2/busy/locked.txt",
                   }));
    // Removing b.txt empties D/S, and with that gone D is empty too, so both folders go. D2/busy
    // still has contents and stays.
    EXPECT_FALSE(Present("D"));
    EXPECT_TRUE(Present("kept.txt"));
    EXPECT_TRUE(Present("D2/busy/other.txt"));
    EXPECT_TRUE(fs::exists(root / "outside.txt"));

    // With nothing else in it, the install folder itself still stays.
    log.clear();
    Write("E/F/c.txt", "c");
    // Clears everything else, so that removing c.txt empties F, then E, and leaves the install
    // folder as the next empty one up.
    fs::remove_all(folder / "update");
    fs::remove_all(folder / "D2");
    fs::remove(folder / "kept.txt");
    update::RemoveDropped(installFolder, ListText({"E/F/c.txt"}), {}, Logger());
    EXPECT_EQ(log, std::vector<std::string>{"removed E/F/c.txt (no longer in the update)"});
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(StateTest, NoUsablePreviousListRemovesNothing) {
    Write("a.txt", "a");
    // The second text is valid JSON and names a.txt, but its entry has no hashes or sizes. The set
    // of kept names is empty, so accepting that entry would delete the file.
    for (const std::string& previous : {std::string(), std::string("{\"files\": [{\"localfile\": \"a.txt\"}]}"),
                                        std::string("not json")}) {
        update::RemoveDropped(installFolder, previous, {}, Logger());
    }
    EXPECT_TRUE(Present("a.txt"));
    EXPECT_TRUE(log.empty());
}

TEST_F(StateTest, StaleItemsGoUnlessListed) {
    Write("things/Brevarn.dat", "old");
    Write("icons.pak", "old");
    Write("game/store.txt", "listed");
    Write("fonts/listed.ttf", "keep");
    Write("fonts/old.ttf", "old");
    Write("fonts/sub/deep.ttf", "old");
    Write("fonts/caf\xc3\xa9.ttf", "keep");
    Write("other/readme.txt", "old");
    Write("launcher/skin/button.png", "old");
    // Of the launcher folder only "skin" is cleaned, so the program beside it stays although it is
    // not listed.
    Write("launcher/BrevarnLauncher", "not stale");
    Write("game.txt", "not stale");
    // Names are compared byte for byte: "other/README.txt" does not protect "other/readme.txt".
    // The name with the bytes c3 a9 checks that a UTF-8 name read from the disk matches the listed
    // one.
    const std::set<std::string> listed = {"game/store.txt", "fonts/listed.ttf", "fonts/caf\xc3\xa9.ttf",
                                          "other/README.txt"};

    update::RemoveStaleItems(installFolder, listed, Logger());

    // Compared sorted, because a folder's entries come in no fixed order.
    EXPECT_EQ(SortedLog(), (std::vector<std::string>{
                               "removed fonts/old.ttf (from an earlier version)",
                               "removed fonts/sub/deep.ttf (from an earlier version)",
                               "removed icons.pak (from an earlier version)",
                               "removed launcher/skin/button.png (from an earlier version)",
                               "removed other/readme.txt (from an earlier version)",
                               "removed things/Brevarn.dat (from an earlier version)",
                           }));
    // The stale files come before the stale folders.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], "removed things/Brevarn.dat (from an earlier version)");
    EXPECT_EQ(log[1], "removed icons.pak (from an earlier version)");
    // The folders named here went because they were emptied, while "fonts" keeps its listed files
    // and stays.
    for (const char* gone : {"things", "icons.pak", "fonts/old.ttf", "fonts/sub", "other", "launcher/skin"}) {
        EXPECT_FALSE(Present(gone)) << gone;
    }
    for (const char* kept : {"game/store.txt", "fonts/listed.ttf", "fonts/caf\xc3\xa9.ttf",
                             "launcher/BrevarnLauncher", "game.txt"}) {
        EXPECT_TRUE(Present(kept)) << kept;
    }

    // What was removed once is silent the next time.
    log.clear();
    update::RemoveStaleItems(installFolder, listed, Logger());
    EXPECT_TRUE(log.empty());
}

TEST_F(StateTest, LinksInStaleFoldersAreNeitherFollowedNorRemoved) {
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere/precious.dat") << "p";
    fs::create_directories(folder / "bg");
    fs::create_symlink(root / "elsewhere", folder / "bg/folder-link");
    fs::create_symlink(root / "elsewhere/precious.dat", folder / "bg/file-link");

    // With an empty list no name is protected, so whatever survives does so because it is a link.
    update::RemoveStaleItems(installFolder, {}, Logger());

    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(Present("bg/folder-link"));
    EXPECT_TRUE(Present("bg/file-link"));
    EXPECT_TRUE(fs::exists(root / "elsewhere/precious.dat"));
}

TEST_F(StateTest, AStaleFolderThatIsALinkIsNotCleaned) {
    fs::create_directories(root / "elsewhere/sub");
    std::ofstream(root / "elsewhere/precious.dat") << "p";
    std::ofstream(root / "elsewhere/sub/more.dat") << "m";
    // Here the link is the cleaned folder itself and not an entry inside it. Walking it would
    // reach both files in "elsewhere".
    fs::create_symlink(root / "elsewhere", folder / "fonts");

    update::RemoveStaleItems(installFolder, {}, Logger());

    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(Present("fonts"));
    EXPECT_TRUE(fs::exists(root / "elsewhere/precious.dat"));
    EXPECT_TRUE(fs::exists(root / "elsewhere/sub/more.dat"));
}

// "\\" in a name inside a stale folder would be split into a path that
// leads out of the install folder.
TEST_F(StateTest, NamesHoldingABackslashAreNotWalked) {
    // The comma expression creates the folder first and then yields the path to open.
    std::ofstream((fs::create_directories(root / "outside"), root / "outside/precious.dat")) << "p";
    // On this platform a backslash is an ordinary character, so this is one folder inside "fonts".
    // Read as separators, the name would climb from "fonts" to the install folder, on to `root`,
    // and down into "outside".
    fs::create_directories(folder / "fonts/..\\..\\outside");
    std::ofstream(folder / "fonts/..\\..\\outside/inner.ttf") << "i";
    Write("fonts/odd\\name.ttf", "o");

    update::RemoveStaleItems(installFolder, {}, Logger());

    EXPECT_TRUE(fs::exists(root / "outside/precious.dat"));
    EXPECT_TRUE(fs::exists(root / "outside"));
    EXPECT_TRUE(Present("fonts/..\\..\\outside/inner.ttf"));
    EXPECT_TRUE(Present("fonts/odd\\name.ttf"));
    EXPECT_TRUE(log.empty());
}

// Nothing is deleted through a symbolic link at any level between the install
// folder and the file: not a stale file, not a file in a stale folder, not a
// dropped file, and no emptied folder.
TEST_F(StateTest, NothingIsDeletedThroughALinkAtAnyLevel) {
    fs::create_directories(root / "elsewhere/skin");
    for (const char* name : {"elsewhere/Brevarn.dat", "elsewhere/skin/s.png", "elsewhere/a.txt"}) {
        std::ofstream(root / name) << "p";
    }
    // Three links to one folder, one for each way a file can be reached: a stale file below
    // "things", a stale folder below "launcher" and a dropped file below "D".
    fs::create_directory_symlink(root / "elsewhere", folder / "things");
    fs::create_directory_symlink(root / "elsewhere", folder / "launcher");
    fs::create_directory_symlink(root / "elsewhere", folder / "D");

    update::RemoveStaleItems(installFolder, {}, Logger());
    // The second name reaches the linked "skin" folder again, this time as a dropped file.
    update::RemoveDropped(installFolder, ListText({"D/a.txt", "launcher/skin/s.png"}), {}, Logger());

    // Files behind a link are passed over in silence, with neither a removal nor a failure logged.
    EXPECT_TRUE(log.empty());
    for (const char* name : {"elsewhere/Brevarn.dat", "elsewhere/skin/s.png", "elsewhere/a.txt"}) {
        EXPECT_TRUE(fs::exists(root / name)) << name;
    }
}

}  // namespace
