// The built launcher on an install folder in which something was planted at
// a name it writes or reads: a hard link to a file outside, a symbolic link,
// a FIFO, a socket (a special file that needs no privilege) or a folder. One
// row per name and thing, each a real update from release 1.0 to 2.0 (a file
// rebuilt from chunks kept in update/chunks, small files), or to 3.0 for the
// names of a large download (2.0 and a new file above 8 MiB, received into a
// resumable temporary; only those rows pay for it). Whatever was planted, nothing
// outside the install folder changes, the run ends up to date (every one of
// these names is the launcher's own, so what stands there is removed and
// made anew) and the next run completes. A folder of the player's own files
// that holds an empty update/ is refused and keeps every file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/scripted_server.h"
#include "update/manifest.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char GAME_DATA_LIST[] = "/launcher/assets-current/assets.json";
// New in 3.0 and above 8 MiB: received into update/download-<packedhash>.tmp.
constexpr char BIG[] = "big.pak";
// Changed in 2.0 and above the chunk threshold: rebuilt from its chunks.
constexpr char WORLD[] = "world.dat";
constexpr size_t BIG_SIZE = 8 * 1024 * 1024 + 300 * 1024;
constexpr size_t WORLD_SIZE = 1024 * 1024;
constexpr uint64_t CHUNK_THRESHOLD = 512 * 1024;
// A FIFO opened without O_NONBLOCK would hold a run for ever: the bound makes
// that a failure.
constexpr double RUN_SECONDS = 60;
// The outside file that a planted link leads to: larger than what a resumed
// download would cut it to.
constexpr size_t VICTIM_SIZE = 9 * 1024 * 1024;

std::map<std::string, std::string> MakeGameData(int release) {
    std::string world = MakeContent(WORLD_SIZE, 5, 'b');
    if (release >= 2) {
        world.replace(WORLD_SIZE / 2, 4096, MakeContent(4096, 6, 'b'));
    }
    std::map<std::string, std::string> files = {
        {WORLD, world},
        {"notes.txt", release >= 2 ? "notes of 2.0\n" : "notes of 1.0\n"},
        {"keep.txt", "the same in every release\n"},
    };
    if (release == 3) {
        files[BIG] = MakeContent(BIG_SIZE, 7, 'b');
    }
    return files;
}

// Made once per process: a row compares the install with it twice.
const std::map<std::string, std::string>& GameData(int release) {
    static std::map<int, std::map<std::string, std::string>> releases;
    if (!releases.contains(release)) {
        releases[release] = MakeGameData(release);
    }
    return releases[release];
}

enum class TThing { HARD_LINK, LINK, FIFO, SOCKET, FOLDER };

const char* ThingName(TThing thing) {
    switch (thing) {
        case TThing::HARD_LINK:
            return "hard_link";
        case TThing::LINK:
            return "link";
        case TThing::FIFO:
            return "fifo";
        case TThing::SOCKET:
            return "socket";
        case TThing::FOLDER:
            return "folder";
    }
    return "?";
}

// A name below the install folder; "<big>" stands for the packed hash of the
// new large file, which names its temporary and record.
struct TName {
    const char* label;
    std::string path;
    bool folder = false;  // the launcher makes a folder here
    int release = 2;      // the release the row updates to
};

const std::vector<TName>& Names() {
    static const std::vector<TName> names = {
        {"log", "update/launcher.log"},
        {"lock", "update/launcher.lock"},
        {"program_list", "update/package.json"},
        {"list", "update/assets.json"},
        {"signature", "update/assets.json.sig"},
        {"stamp", "update/assets.json.sha256"},
        {"state_temporary", "update/assets.json.part"},
        {"download_temporary", "update/download-<big>.tmp", false, 3},
        {"download_record", "update/download-<big>.length", false, 3},
        {"kept_chunks", "update/chunks", true},
        {"file_temporary", "notes.txt.part"},
        {"large_file_temporary", std::string(BIG) + ".part", false, 3},
        {"installed_file", "notes.txt"},
    };
    return names;
}

struct TRow {
    TName name;
    TThing thing;
};

std::vector<TRow> Rows() {
    std::vector<TRow> rows;
    for (const TName& name : Names()) {
        for (TThing thing : {TThing::HARD_LINK, TThing::LINK, TThing::FIFO, TThing::SOCKET, TThing::FOLDER}) {
            // A folder at an installed file's name may be the player's: the
            // run names the file it cannot replace instead (not this table).
            if (thing == TThing::FOLDER && name.path == "notes.txt") {
                continue;
            }
            rows.push_back({name, thing});
        }
    }
    return rows;
}

void PrintTo(const TRow& row, std::ostream* out) {
    *out << row.name.label << "_" << ThingName(row.thing);
}

class PlantedTest : public ::testing::TestWithParam<TRow> {
protected:
    // Every row runs in a process of its own: the releases and the install of
    // 1.0 are made once and kept in the build folder for the rows to come.
    static void SetUpTestSuite() {
        suite_ = MakeTempFolder();
        ASSERT_FALSE(suite_.empty());
        WriteFile(suite_ + "/home/.keep", "");
        cache_ = std::string(E2E_CACHE_DIR) + "/planted-releases";
        // Rows started at once wait for the one that publishes.
        const int lock = open((cache_ + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        flock(lock, LOCK_EX);
        if (!Exists(cache_ + "/ready")) {
            RemoveTree(cache_);
            ASSERT_NO_FATAL_FAILURE(Publish(1, cache_ + "/server1"));
            fs::copy(cache_ + "/server1", cache_ + "/server2", fs::copy_options::recursive);
            ASSERT_NO_FATAL_FAILURE(Publish(2, cache_ + "/server2"));
            fs::copy(cache_ + "/server2", cache_ + "/server3", fs::copy_options::recursive);
            ASSERT_NO_FATAL_FAILURE(Publish(3, cache_ + "/server3"));
            // Release 1.0 installed by the launcher itself.
            support::TScriptedServer server(cache_ + "/server1");
            std::string error;
            ASSERT_TRUE(server.start(&error)) << error;
            const TLauncherRun run = RunLauncher(server.url("/launcher/"), Base(), suite_ + "/home", suite_);
            ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
            WriteFile(cache_ + "/ready", "");
        }
        close(lock);
        update::TManifest list;
        std::string error;
        ASSERT_TRUE(update::ParseManifest(ReadFile(cache_ + "/server3" + GAME_DATA_LIST), &list, &error)) << error;
        for (const update::TFile& file : list.files) {
            if (file.localfile == BIG) {
                bigHash_ = file.packedhash;
            }
            if (file.localfile == WORLD) {
                ASSERT_TRUE(file.hasChunks) << "the rebuild needs chunks";
            }
        }
        ASSERT_FALSE(bigHash_.empty());
        ready_ = true;
    }

    static void TearDownTestSuite() {
        if (!suite_.empty()) {
            RemoveTree(suite_);
        }
    }

    static void Publish(int release, const std::string& root) {
        const std::string source = cache_ + "/studio" + std::to_string(release);
        WriteFile(source + "/program/Brevarn", "#!/bin/sh\necho Brevarn\n", 0755);
        for (const auto& [name, content] : GameData(release)) {
            WriteFile(source + "/data/" + name, content);
        }
        std::string error;
        ASSERT_TRUE(PublishDevRelease({.programSource = source + "/program",
                                       .gameDataSource = source + "/data",
                                       .root = root,
                                       .version = std::to_string(release) + ".0",
                                       .preset = 0,
                                       .chunkThreshold = CHUNK_THRESHOLD},
                                      &error))
            << error;
    }

    static std::string Base() { return cache_ + "/base1"; }

    void SetUp() override { ASSERT_TRUE(ready_) << "release 1.0 could not be published and installed"; }

    TLauncherRun Run(const std::string& folder, const std::string& install, const std::string& url) const {
        TLaunch launch;
        launch.url = url;
        launch.dir = install;
        launch.home = suite_ + "/home";
        launch.scratch = folder;
        launch.maxSeconds = RUN_SECONDS;
        return Launch(launch);
    }

    // The game data of a release in the install folder, byte for byte.
    static void ExpectRelease(int release, const std::string& install) {
        for (const auto& [name, content] : GameData(release)) {
            // Not EXPECT_EQ: a failure would print megabytes.
            EXPECT_TRUE(ReadFile(install + "/" + name) == content) << name << " is not the one of " << release << ".0";
        }
    }

    static std::string suite_;  // this process's own
    static std::string cache_;  // shared by the rows
    static std::string bigHash_;
    static bool ready_;
};

std::string PlantedTest::suite_;
std::string PlantedTest::cache_;
std::string PlantedTest::bigHash_;
bool PlantedTest::ready_ = false;

TEST_P(PlantedTest, NothingOutsideChangesAndTheRunEndsUpToDate) {
    const TRow& row = GetParam();
    const std::string folder = suite_ + "/row";
    RemoveTree(folder);
    const std::string install = folder + "/install";
    const std::string watched = folder + "/watched";
    fs::create_directories(folder);
    fs::copy(Base(), install, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    static const std::string victim = MakeContent(VICTIM_SIZE, 11, 'b');
    WriteFile(watched + "/victim", victim);
    WriteFile(watched + "/folder/inside.txt", "the player's own\n");

    std::string name = row.name.path;
    if (const size_t at = name.find("<big>"); at != std::string::npos) {
        name.replace(at, 5, bigHash_);
    }
    const std::string path = install + "/" + name;
    // What release 1.0 left there (the log, a saved list, an installed file) goes first.
    fs::remove_all(path);
    fs::create_directories(fs::path(path).parent_path());
    switch (row.thing) {
        case TThing::HARD_LINK:
            ASSERT_EQ(link((watched + "/victim").c_str(), path.c_str()), 0) << path;
            break;
        case TThing::LINK:
            fs::create_symlink(watched + (row.name.folder ? "/folder" : "/victim"), path);
            break;
        case TThing::FIFO:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
            break;
        case TThing::SOCKET:
            ASSERT_TRUE(support::MakeSocketFile(path)) << path;
            break;
        case TThing::FOLDER:
            WriteFile(path + "/planted/inside.txt", "planted\n");
            fs::create_symlink(watched + "/folder", path + "/planted/out");
            break;
    }
    // A resumable download of the victim's length, as if it were the
    // launcher's own: continuing it would cut the victim and append to it.
    if (row.name.label == std::string("download_temporary")) {
        WriteFile(install + "/update/download-" + bigHash_ + ".length", std::to_string(8 * 1024 * 1024) + "\n\n");
    }
    const TTreeSnapshot outsideBefore = Snapshot(watched);

    support::TScriptedServer server(cache_ + "/server" + std::to_string(row.name.release));
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const TLauncherRun run = Run(folder, install, server.url("/launcher/"));
    SCOPED_TRACE(run.out + run.err);
    EXPECT_FALSE(run.timedOut) << "still running after " << RUN_SECONDS << " s";
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), UP_TO_DATE);
    ExpectRelease(row.name.release, install);

    // Outside: every byte and link as it was, and no name inside leads there.
    EXPECT_EQ(Snapshot(watched), outsideBefore) << "the folder outside changed";
    struct stat info {};
    ASSERT_EQ(lstat((watched + "/victim").c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u) << "a name inside still leads to the file outside";
    // What stands at the name now is the launcher's own, or nothing.
    if (lstat(path.c_str(), &info) == 0) {
        EXPECT_TRUE(S_ISREG(info.st_mode)) << path << " is not a regular file";
        EXPECT_EQ(info.st_nlink, 1u) << path;
    }
    EXPECT_FALSE(Exists(install + "/update/chunks")) << "chunks kept after the run ended up to date";
    EXPECT_FALSE(Exists(install + "/" + BIG + ".part"));
    EXPECT_FALSE(Exists(install + "/notes.txt.part"));

    // The next run completes and changes nothing.
    const TLauncherRun next = Run(folder, install, server.url("/launcher/"));
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    ASSERT_FALSE(next.lines.empty());
    EXPECT_EQ(next.lines.back(), UP_TO_DATE);
    ExpectRelease(row.name.release, install);
    EXPECT_EQ(Snapshot(watched), outsideBefore) << "the folder outside changed on the next run";
    server.stop();
    RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantedTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<TRow>& info) {
                             return std::string(info.param.name.label) + "_" + ThingName(info.param.thing);
                         });

// A folder of the player's own files that merely holds an empty update/ is not
// Brevarn's: refused before anything is written or removed.
TEST(BorrowedStateFolderTest, IsRefusedAndEveryFileOfThePlayersStays) {
    const std::string folder = MakeTempFolder();
    ASSERT_FALSE(folder.empty());
    const std::string install = folder + "/Documents";
    WriteFile(folder + "/home/.keep", "");
    // Names the clean-ups would remove in an install: old files, stale folders.
    for (const char* name : {"letter.old", "photos/trip.old", "fonts/own.ttf", "things/list.txt", "icons.pak",
                             "bg/sky.png", "notes.txt", "launcher/skin/z.png", "other/x.txt"}) {
        WriteFile(install + "/" + name, std::string("the player's ") + name + "\n");
    }
    fs::create_directories(install + "/update");
    const TTreeSnapshot before = Snapshot(install);

    support::TScriptedServer server(folder + "/server");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    TLaunch launch;
    launch.url = server.url("/launcher/");
    launch.dir = install;
    launch.home = folder + "/home";
    launch.scratch = folder;
    launch.maxSeconds = RUN_SECONDS;
    const TLauncherRun run = Launch(launch);
    server.stop();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    ASSERT_FALSE(run.lines.empty()) << run.err;
    EXPECT_EQ(
        run.lines.back(),
        "FAILED: " + install + " holds files that are not Brevarn's. Choose an empty folder or a folder of its own.");
    EXPECT_EQ(Snapshot(install), before) << "the player's folder changed";
    EXPECT_TRUE(server.requests().empty()) << "the server was asked before the folder was refused";
    RemoveTree(folder);
}

}  // namespace
}  // namespace e2e
