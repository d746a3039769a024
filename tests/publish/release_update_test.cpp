// Releases as launchers meet them: a dry run's figures against what the real
// release writes and what the update engine then downloads from a server on
// 127.0.0.1, and a server folder rebuilt from scratch under installed
// launchers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/scripted_server.h"
#include "tools/publish/publish.h"
#include "update/manifest.h"
#include "update/testing.h"
#include "update/updater.h"

namespace {

using namespace publish_test;

// Every entry below `folder` (the bookkeeping folder included) with its
// type, mode, size, modification time and bytes: equal snapshots mean
// nothing was written.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> snapshot;
    if (!fs::exists(folder)) {
        return snapshot;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        lstat(entry.path().c_str(), &info);
        std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
                            std::to_string(info.st_ino);
        if (entry.is_regular_file()) {
            state += " " + ReadFile(entry.path().string());
        }
        snapshot[fs::relative(entry.path(), folder).string()] = state;
    }
    return snapshot;
}

// The figures a report gives, in one comparable record.
struct TFigures {
    size_t files, added, changed, removed, packed, reused;
    uint64_t updateBytes, installBytes;
    bool list, signature, stamp;
    std::vector<std::string> leftOut;

    bool operator==(const TFigures&) const = default;
};

TFigures FiguresOf(const publish::TChannelReport& r) {
    return {r.files,       r.added,        r.changed,     r.removed,          r.packed,        r.reused,
            r.updateBytes, r.installBytes, r.listChanged, r.signatureChanged, r.stampChanged,  r.leftOut};
}

std::ostream& operator<<(std::ostream& out, const TFigures& f) {
    return out << f.files << " files, +" << f.added << " ~" << f.changed << " -" << f.removed << ", packed "
               << f.packed << ", reused " << f.reused << ", update " << f.updateBytes << " B, install "
               << f.installBytes << " B, list " << f.list << " signature " << f.signature << " stamp " << f.stamp
               << ", " << f.leftOut.size() << " left out";
}

class TReleaseUpdate : public ::testing::Test {
public:
    void SetUp() override {
        const std::string pub = ReadFile(DEV_PUB);
        modulus = FromHex(PubField(pub, "modulus"));
        exponent = FromHex(PubField(pub, "exponent"));
        WriteFile(temp / "program/Brevarn", TextLike(30000, 1), 0755);
        WriteFile(temp / "data/maps/one.map", TextLike(80000, 2));
        WriteFile(temp / "data/maps/two.map", TextLike(50000, 3));
        WriteFile(temp / "data/text.txt", "hello");
        WriteFile(temp / "data/.DS_Store", "finder");
        fs::create_directories(temp / "site");
        server = std::make_unique<support::TScriptedServer>(temp / "site");
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
    }

    publish::TReleaseOptions Options(bool dryRun) const {
        publish::TReleaseOptions options;
        options.keyPath = key;
        options.newKey = key != DEV_KEY;  // the row that changes keys means it
        options.programSource = temp / "program";
        options.gameDataSource = temp / "data";
        options.root = temp / "site";
        options.version = "1.0";
        options.executable = "Brevarn";
        options.preset = 1;
        options.jobs = 2;
        options.dryRun = dryRun;
        options.chunkThreshold = chunkThreshold;
        return options;
    }

    // One release; its two reports.
    std::pair<publish::TChannelReport, publish::TChannelReport> Release(bool dryRun) {
        publish::TChannelReport program;
        publish::TChannelReport gameData;
        std::string error;
        EXPECT_TRUE(publish::PublishRelease(Options(dryRun), &program, &gameData, &error)) << error;
        return {program, gameData};
    }

    // One update run of the engine into `install`; returns the packed bytes
    // it downloaded (the sizes of the packed files, chunk indexes and chunks
    // it asked for).
    uint64_t Update(const std::string& install, int expected = update::RESULT_UP_TO_DATE) {
        const size_t before = server->requests().size();
        const update::TUpdaterConfig config = KeyedConfig(server->url("/launcher/"), temp / install, modulus, exponent);
        std::string message;
        std::string executable;
        EXPECT_EQ(update::RunUpdate(config, update::TUpdaterEvents(), &message, &executable), expected) << message;
        lastMessage = message;
        uint64_t bytes = 0;
        const std::vector<std::string> requests = server->requests();
        for (size_t i = before; i < requests.size(); ++i) {
            if (requests[i].find("/files/") != std::string::npos || requests[i].find("/chunks/") != std::string::npos ||
                requests[i].find("/indexes/") != std::string::npos ||
                requests[i].find("/trees/") != std::string::npos) {
                bytes += fs::file_size(temp / "site" + requests[i]);
            }
        }
        return bytes;
    }

    TTempFolder temp;
    std::string key = DEV_KEY;
    std::string modulus;
    std::string exponent;
    std::string lastMessage;
    uint64_t chunkThreshold = publish::DEFAULT_CHUNK_THRESHOLD;
    std::unique_ptr<support::TScriptedServer> server;
};

// Each row changes the sources (or the key) after a first release that a
// player installed. A dry run writes nothing, byte for byte, but its pack
// cache in the bookkeeping folder; its figures are
// the real release's; a player of the previous release then downloads the
// update figure, and a new player the install figure.
TEST_F(TReleaseUpdate, ADryRunWritesNothingAndItsFiguresAreWhatTheReleaseWritesAndLaunchersDownload) {
    struct TRow {
        const char* what;
        std::function<void(TReleaseUpdate&)> change;
        // The game data channel's entries: added, changed, removed.
        size_t added, changed, removed;
        bool list, signature;  // the game data channel's; the stamp follows the signature
        bool programSigned;    // the program channel's signature and stamp
    };
    const TRow rows[] = {
        {"the first release", [](TReleaseUpdate&) {}, 3, 0, 0, true, true, true},
        {"nothing", [](TReleaseUpdate&) {}, 0, 0, 0, false, false, false},
        {"a map changed, one added, one removed",
         [](TReleaseUpdate& t) {
             WriteFile(t.temp / "data/maps/one.map", TextLike(80000, 4));
             WriteFile(t.temp / "data/maps/three.map", TextLike(20000, 5));
             fs::remove(t.temp / "data/maps/two.map");
         },
         1, 1, 1, true, true, false},
        {"an execute bit only",
         [](TReleaseUpdate& t) { chmod((t.temp / "data/text.txt").c_str(), 0755); }, 0, 1, 0, true, true, false},
        {"content back to an earlier release's",
         [](TReleaseUpdate& t) { WriteFile(t.temp / "data/maps/one.map", TextLike(80000, 2)); }, 0, 1, 0, true, true,
         false},
        {"a new key", [](TReleaseUpdate& t) {
             std::string error;
             ASSERT_TRUE(publish::GenerateKey(t.temp / "other", "", &error)) << error;
             t.key = t.temp / "other.pem";
         },
         0, 0, 0, false, true, true},
    };
    size_t row = 0;
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.what);
        r.change(*this);
        const auto before = Snapshot(temp / "site");
        const auto [dryProgram, dryGameData] = Release(true);
        EXPECT_EQ(WithoutDryRunCache(Snapshot(temp / "site"), before), WithoutDryRunCache(before, before));

        const auto [program, gameData] = Release(false);
        EXPECT_EQ(FiguresOf(dryProgram), FiguresOf(program));
        EXPECT_EQ(FiguresOf(dryGameData), FiguresOf(gameData));
        EXPECT_EQ(gameData.added, r.added);
        EXPECT_EQ(gameData.changed, r.changed);
        EXPECT_EQ(gameData.removed, r.removed);
        EXPECT_EQ(gameData.listChanged, r.list);
        EXPECT_EQ(gameData.signatureChanged, r.signature);
        EXPECT_EQ(gameData.stampChanged, r.signature);
        EXPECT_EQ(program.signatureChanged, r.programSigned);
        EXPECT_EQ(program.stampChanged, r.programSigned);
        EXPECT_EQ(gameData.leftOut, std::vector<std::string>{".DS_Store"});

        if (key != DEV_KEY) {
            break;  // the engine here trusts the development key only
        }
        // The player who installed the previous release, and a new one.
        EXPECT_EQ(Update("player"), program.updateBytes + gameData.updateBytes);
        EXPECT_EQ(Update("new player " + std::to_string(row)), program.installBytes + gameData.installBytes);
        ++row;
    }
    EXPECT_EQ(row, std::size(rows) - 1);
}

// With chunks, a dry run counts what a player of the previous release really
// fetches: a changed file's index and the chunks the installed one lacks,
// not its whole packed file; it names every entry added, changed and
// removed. A file that had no chunks before is counted at the most its
// chunk road costs.
TEST_F(TReleaseUpdate, ADryRunCountsTheChunksAPlayerFetches) {
    chunkThreshold = 40000;  // both maps get chunks, the text does not
    using TNames = std::vector<std::string>;
    struct TRow {
        const char* what;
        std::function<void(TReleaseUpdate&)> change;
        TNames added, changed, removed;
        bool atMost;
    };
    const auto edit = [](TReleaseUpdate& t, const char* name) {
        std::string map = ReadFile(t.temp / name);
        map[map.size() / 2] ^= 0x20;
        WriteFile(t.temp / name, map);
    };
    const TRow rows[] = {
        {"a few bytes in a map",
         [&](TReleaseUpdate& t) { edit(t, "data/maps/one.map"); },
         {},
         {"maps/one.map"},
         {},
         false},
        {"an execute bit on a map",
         [](TReleaseUpdate& t) { chmod((t.temp / "data/maps/two.map").c_str(), 0755); },
         {},
         {"maps/two.map"},
         {},
         false},
        {"a map added, one removed, one edited",
         [&](TReleaseUpdate& t) {
             WriteFile(t.temp / "data/maps/three.map", TextLike(45000, 7));
             fs::remove(t.temp / "data/maps/two.map");
             edit(t, "data/maps/one.map");
         },
         {"maps/three.map"},
         {"maps/one.map"},
         {"maps/two.map"},
         false},
        {"a small file grown past the threshold",
         [](TReleaseUpdate& t) { WriteFile(t.temp / "data/text.txt", TextLike(60000, 8)); },
         {},
         {"text.txt"},
         {},
         true},
    };
    Release(false);
    Update("player");
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.what);
        r.change(*this);
        const auto [dryProgram, dryGameData] = Release(true);
        EXPECT_EQ(dryGameData.addedNames, r.added);
        EXPECT_EQ(dryGameData.changedNames, r.changed);
        EXPECT_EQ(dryGameData.removedNames, r.removed);
        EXPECT_EQ(dryGameData.updateBytesAtMost, r.atMost);
        const auto [program, gameData] = Release(false);
        EXPECT_EQ(FiguresOf(dryGameData), FiguresOf(gameData));
        EXPECT_EQ(gameData.updateBytesAtMost, r.atMost);
        const uint64_t fetched = Update("player");
        ASSERT_EQ(ReadFile(temp / "player/maps/one.map"), ReadFile(temp / "data/maps/one.map")) << lastMessage;
        if (r.atMost) {
            EXPECT_LE(fetched, dryGameData.updateBytes);
        } else {
            EXPECT_EQ(fetched, dryGameData.updateBytes);
        }
    }
}

// A launcher that installed releases of a channel folder accepts the first
// release of the same channel published into a new, empty folder (a new
// machine, a restored backup).
TEST_F(TReleaseUpdate, AFolderPublishedFromScratchIsAcceptedByALauncherThatInstalledTheOldOne) {
    for (int release = 0; release < 3; ++release) {
        WriteFile(temp / "data/text.txt", "release " + std::to_string(release));
        Release(false);
        Update("player");
    }
    fs::remove_all(temp / "site");
    fs::create_directories(temp / "site");
    WriteFile(temp / "data/text.txt", "rebuilt");
    Release(false);
    Update("player");
    EXPECT_EQ(ReadFile(temp / "player/text.txt"), "rebuilt") << lastMessage;
}

// Lists whose large files carry chunks stay lists of the whole-file road: a
// launcher that does not use chunks installs every release exactly, from the
// whole packed files alone; one that does rebuilds the changed map from its
// chunks and installs the same.
TEST_F(TReleaseUpdate, ChunkedReleasesInstallExactlyWithAndWithoutChunks) {
    chunkThreshold = 40000;  // both maps get chunks
    for (const bool chunks : {false, true}) {
        SCOPED_TRACE(chunks ? "a launcher that uses chunks" : "a launcher that knows only whole files");
        update::SetChunkRoad(chunks);
        const std::string player = chunks ? "chunked" : "player";
        const auto installed = [this, &player](const char* name) { return ReadFile(temp / (player + "/" + name)); };
        for (int release = 0; release < 3; ++release) {
            WriteFile(temp / "data/maps/one.map", TextLike(80000 + static_cast<size_t>(release + 3 * chunks), 6));
            const auto [program, gameData] = Release(false);
            EXPECT_GT(gameData.chunkIndexes, 0u);
            EXPECT_NE(ReadFile(temp / "site/launcher/assets-current/assets.json").find("\"chunks\": {"),
                      std::string::npos);
            const size_t before = server->requests().size();
            Update(player);
            EXPECT_EQ(installed("maps/one.map"),
                      TextLike(80000 + static_cast<size_t>(release + 3 * chunks), 6))
                << lastMessage;
            EXPECT_EQ(installed("maps/two.map"), TextLike(50000, 3));
            EXPECT_EQ(installed("Brevarn"), TextLike(30000, 1));
            const std::vector<std::string> requests = server->requests();
            // The index a launcher fetches first is the map's tree; the
            // whole index is for launchers that know no trees.
            update::TManifest list;
            std::string error;
            ASSERT_TRUE(
                update::ParseManifest(ReadFile(temp / "site/launcher/assets-current/assets.json"), &list, &error))
                << error;
            std::set<std::string> trees;
            for (const update::TFile& file : list.files) {
                if (file.hasChunkTree) {
                    trees.insert(file.chunkTree.index);
                }
            }
            size_t indexes = 0;
            for (size_t i = before; i < requests.size(); ++i) {
                if (!chunks) {
                    EXPECT_EQ(requests[i].find("/chunks/"), std::string::npos) << requests[i];
                    EXPECT_EQ(requests[i].find("/trees/"), std::string::npos) << requests[i];
                }
                EXPECT_EQ(requests[i].find("/indexes/"), std::string::npos) << requests[i];
                for (const std::string& tree : trees) {
                    indexes += requests[i].ends_with("/" + tree) ? 1 : 0;
                }
            }
            // Only a map that changed under an installed one is rebuilt.
            EXPECT_EQ(indexes, chunks && release > 0 ? 1u : 0u);
        }
    }
    update::SetChunkRoad(true);
}

}  // namespace
