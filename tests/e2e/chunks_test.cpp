// A large pack file brought up to date through its chunks, against nginx:
// each edit of a table costs about the changed bytes on the wire (nginx's own
// count of what it sent), the rebuilt file is exact, and a launcher killed
// while it rebuilds leaves the old file whole and the chunks it fetched for
// the next run, which completes without asking for them again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chunking/chunk_index.h"
#include "tests/e2e/harness.h"
#include "tests/support/synthetic_pack.h"
#include "tools/publish/pack.h"
#include "update/manifest.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using test_support::RandomBytes;
using test_support::TAsset;

#ifdef E2E_SMALLER_FILE
constexpr size_t PACK = 16u << 20;
#else
constexpr size_t PACK = 64u << 20;
#endif
// The kills need a rebuild that takes a while, not the largest pack: a
// smaller one saves two publishes of the large one.
constexpr size_t KILL_PACK = 16u << 20;
constexpr size_t SMALLEST_ASSET = 4u << 10;
constexpr size_t LARGEST_ASSET = 2u << 20;
// Far below the pack, so that it gets chunks at either size.
constexpr uint64_t CHUNK_THRESHOLD = 1u << 20;
constexpr int PRESET = 0;
constexpr unsigned long long MIB = 1ull << 20;
// What a run asks for besides the large file's chunks and index: stamps,
// lists, signatures, each with its answer's headers. Far below every goal.
constexpr unsigned long long BOOKKEEPING = 64ull << 10;
// The tree of a 64 MiB pack (about 16 groups) and the group indexes of ten
// places: a few kilobytes each, far below the whole index.
constexpr unsigned long long MAX_INDEX_BYTES = 64ull << 10;
constexpr double MAX_SECONDS = 180;
constexpr char STRACE[] = "/usr/bin/strace";
constexpr char PACK_NAME[] = "big.pak";

// Where the single edits land: past the middle, off any round number.
size_t Middle(const std::string& pack) { return pack.size() / 2 + 12345; }

// The edits of release 1.1; each returns the edited pack and sets `*goal`,
// the most its update may cost in chunks (the index comes on top).
std::string OverwriteOneMebibyte(const std::string& pack, const std::vector<TAsset>&, unsigned long long* goal) {
    std::string edited = pack;
    edited.replace(Middle(pack), MIB, RandomBytes(MIB, 101));
    *goal = 2 * MIB;
    return edited;
}

std::string InsertAMillionBytes(const std::string& pack, const std::vector<TAsset>&, unsigned long long* goal) {
    *goal = 2 * MIB;
    return pack.substr(0, Middle(pack)) + RandomBytes(1000000, 102) + pack.substr(Middle(pack));
}

std::string ChangeOneByte(const std::string& pack, const std::vector<TAsset>&, unsigned long long* goal) {
    std::string edited = pack;
    edited[Middle(pack)] = static_cast<char>(edited[Middle(pack)] ^ 0x40);
    *goal = 512u << 10;
    return edited;
}

// Ten assets spread over the pack get new incompressible bytes: the goal is
// 1.3 times their packed size, each packed alone as the publisher would.
std::string ReplaceTenAssets(const std::string& pack, const std::vector<TAsset>& assets, unsigned long long* goal) {
    std::string edited = pack;
    unsigned long long packed = 0;
    for (size_t k = 0; k < 10; ++k) {
        const TAsset& asset = assets[(2 * k + 1) * assets.size() / 20];
        const std::string bytes = RandomBytes(asset.size, 200 + k);
        edited.replace(asset.offset, asset.size, bytes);
        std::string packedBytes;
        std::string error;
        if (!publish::PackBuffer(bytes, PRESET, &packedBytes, &error)) {
            ADD_FAILURE() << error;
        }
        packed += packedBytes.size();
    }
    *goal = packed * 13 / 10;
    return edited;
}

using TEditFunction = std::string (*)(const std::string&, const std::vector<TAsset>&, unsigned long long*);

// What nginx sent during a run, by kind of request ($bytes_sent, headers
// included).
struct TTraffic {
    unsigned long long chunks = 0;
    unsigned long long index = 0;  // the tree and the group indexes
    size_t groupRequests = 0;      // of those, the group indexes
    std::vector<std::string> indexUris = {};
    unsigned long long whole = 0;  // the large file's whole packed form
    unsigned long long other = 0;
    size_t chunkRequests = 0;
    std::set<std::string> chunkHashes;

    unsigned long long total() const { return chunks + index + whole + other; }
};

std::string Megabytes(unsigned long long bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

size_t CountFiles(const std::string& folder) {
    std::error_code error;
    size_t count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file()) {
            ++count;
        }
    }
    return count;
}

// System calls in an strace output file, resumed halves not counted twice.
int CountTraced(const std::string& trace) {
    std::istringstream lines(ReadFile(trace));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find('(') != std::string::npos && line.find("resumed>") == std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Release 1.0 with a pack of SIZE bytes, published and installed once per
// test program; each case publishes its own later releases into the same
// server folder and updates copies of that install.
template <size_t SIZE>
class TPackFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite_ = MakeTempFolder();
        ASSERT_FALSE(suite_.empty());
        WriteFile(suite_ + "/home/.keep", "");
        assets_ = new std::vector<TAsset>;
        pack_ = new std::string(test_support::SyntheticPack(SIZE, 19, SMALLEST_ASSET, LARGEST_ASSET, assets_));
        WriteFile(suite_ + "/studio/program/Brevarn", "#!/bin/sh\necho Brevarn\n", 0755);
        WriteFile(suite_ + "/studio/data/readme.txt", "read me\n");
        ASSERT_NO_FATAL_FAILURE(Publish("1.0", *pack_));
        nginx_ = new TNginx(suite_ + "/nginx", suite_ + "/server");
        std::string error;
        ASSERT_TRUE(nginx_->start(&error)) << error;
        ASSERT_NO_FATAL_FAILURE(ExpectUpToDate(Launch(Start(Installed())), Installed(), *pack_));
        ready_ = true;
    }

    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
        delete pack_;
        pack_ = nullptr;
        delete assets_;
        assets_ = nullptr;
        RemoveTree(suite_);
    }

    void SetUp() override { ASSERT_TRUE(ready_) << "release 1.0 could not be published and installed"; }

    static std::string Installed() { return suite_ + "/installed-1.0"; }

    // `*dryRun` (when given) receives the game data report of a dry run of
    // the release made just before it.
    static void Publish(const std::string& version, const std::string& pack,
                        publish::TChannelReport* dryRun = nullptr) {
        WriteFile(suite_ + "/studio/data/" + PACK_NAME, pack);
        TDevRelease release{.programSource = suite_ + "/studio/program",
                            .gameDataSource = suite_ + "/studio/data",
                            .root = suite_ + "/server",
                            .version = version,
                            .preset = PRESET,
                            .chunkThreshold = CHUNK_THRESHOLD};
        std::string error;
        if (dryRun) {
            release.dryRun = true;
            ASSERT_TRUE(PublishDevRelease(release, &error, dryRun)) << error;
            release.dryRun = false;
        }
        ASSERT_TRUE(PublishDevRelease(release, &error)) << error;
    }

    static TLaunch Start(const std::string& install) {
        TLaunch launch;
        launch.url = nginx_->baseUrl();
        launch.dir = install;
        launch.home = suite_ + "/home";
        launch.scratch = suite_;
        launch.maxSeconds = MAX_SECONDS;
        return launch;
    }

    static void ExpectUpToDate(const TLauncherRun& run, const std::string& install, const std::string& pack) {
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), UP_TO_DATE);
        // Not EXPECT_EQ: a failure would print both packs.
        EXPECT_TRUE(ReadFile(install + "/" + PACK_NAME) == pack) << PACK_NAME << " differs from the release";
        EXPECT_FALSE(Exists(install + "/" + PACK_NAME + ".part"));
        EXPECT_FALSE(Exists(install + "/update/chunks")) << "chunks kept after the run ended up to date";
    }

    // A copy of the install of release 1.0.
    static std::string FreshInstall(const std::string& name) {
        const std::string install = suite_ + "/" + name;
        RemoveTree(install);
        fs::copy(Installed(), install, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return install;
    }

    // The pack's entry in the current list, with the channel folder its
    // urls are relative to.
    static update::TFile PackEntry(std::string* channelFolder) {
        *channelFolder = suite_ + "/server/launcher/assets-current/";
        update::TManifest list;
        std::string error;
        EXPECT_TRUE(update::ParseManifest(ReadFile(*channelFolder + "assets.json"), &list, &error)) << error;
        for (const update::TFile& file : list.files) {
            if (file.localfile == PACK_NAME) {
                return file;
            }
        }
        ADD_FAILURE() << "the list has no " << PACK_NAME;
        return update::TFile();
    }

    static TTraffic Traffic(const update::TFile& pack) {
        TTraffic traffic;
        for (const TServed& served : nginx_->served()) {
            if (served.uri.find("/chunks/") != std::string::npos) {
                traffic.chunks += served.bytes;
                ++traffic.chunkRequests;
                traffic.chunkHashes.insert(served.uri.substr(served.uri.rfind('/') + 1));
            } else if (served.uri.find("/trees/") != std::string::npos ||
                       served.uri.find("/indexes/") != std::string::npos) {
                traffic.index += served.bytes;
                traffic.indexUris.push_back(served.uri);
                if (!served.uri.ends_with(pack.chunkTree.index)) {
                    ++traffic.groupRequests;
                }
            } else if (served.uri.ends_with(pack.url)) {
                traffic.whole += served.bytes;
            } else {
                traffic.other += served.bytes;
            }
        }
        return traffic;
    }

    // The bytes of the index texts (the tree and the group indexes) and of
    // the packed chunks nginx sent.
    static unsigned long long FetchedBytes(const std::string& channelFolder, const update::TFile& pack,
                                           const TTraffic& traffic) {
        chunking::TChunkIndex index;
        std::string error;
        EXPECT_TRUE(chunking::ParseChunkIndex(ReadFile(channelFolder + pack.chunks.index), pack.unpackedsize, &index,
                                              &error))
            << error;
        std::map<std::string, uint64_t> packedSizes;
        for (const chunking::TChunkRef& chunk : index.chunks) {
            packedSizes[chunk.hash] = chunk.packedsize;
        }
        unsigned long long fetched = 0;
        for (const std::string& uri : traffic.indexUris) {
            EXPECT_EQ(uri.find("/indexes/"), std::string::npos) << "the whole index was fetched: " << uri;
            fetched += fs::file_size(suite_ + "/server" + uri);
        }
        for (const std::string& hash : traffic.chunkHashes) {
            fetched += packedSizes[hash];
        }
        return fetched;
    }

    // The log line of a rebuild that fetched the index and these chunks.
    static std::string FetchedLine(unsigned long long fetched, const update::TFile& pack) {
        return "fetched " + Megabytes(fetched) + " of " + Megabytes(pack.packedsize) + " for " + PACK_NAME;
    }

    static inline std::string suite_;
    static inline std::string* pack_ = nullptr;
    static inline std::vector<TAsset>* assets_ = nullptr;
    static inline TNginx* nginx_ = nullptr;
    static inline bool ready_ = false;
};

class ChunksTest : public TPackFixture<PACK> {};
class ChunksKillTest : public TPackFixture<KILL_PACK> {};

// Release 1.0 installed, then 1.1 with one edit: the update fetches the index
// and the chunks around the edit, never the whole file, and installs it
// exactly; the dry run of the release said beforehand what it then fetched.
TEST_F(ChunksTest, AnEditCostsAboutTheChangedBytes) {
    const struct {
        const char* name;
        TEditFunction edit;
    } cases[] = {
        {"1 MiB overwritten", OverwriteOneMebibyte},
        {"1,000,000 bytes inserted", InsertAMillionBytes},
        {"1 byte changed", ChangeOneByte},
        {"ten assets replaced", ReplaceTenAssets},
    };
    int release = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long long goal = 0;
        const std::string edited = c.edit(*pack_, *assets_, &goal);
        // The list in place is release 1.0's again, so that the dry run
        // counts for the install that the case updates.
        if (release > 0) {
            ASSERT_NO_FATAL_FAILURE(Publish("1.0", *pack_));
        }
        publish::TChannelReport dryRun;
        ASSERT_NO_FATAL_FAILURE(Publish("1." + std::to_string(++release), edited, &dryRun));
        std::string channelFolder;
        const update::TFile pack = PackEntry(&channelFolder);
        ASSERT_TRUE(pack.hasChunks);

        const std::string install = FreshInstall("install");
        nginx_->clearRequests();
        ASSERT_NO_FATAL_FAILURE(ExpectUpToDate(Launch(Start(install)), install, edited));
        const TTraffic traffic = Traffic(pack);
        EXPECT_EQ(traffic.whole, 0u) << "the whole packed file was asked for";
        EXPECT_GT(traffic.index, 0u);
        // The tree, and the group indexes of the groups the edit touched: one
        // or two in each place it touched (ten places for ten assets), and
        // one more where new chunks happen to end a group (one in 64).
        EXPECT_LE(traffic.index, MAX_INDEX_BYTES) << "the index costs more than the change";
        const size_t places = std::string(c.name) == "ten assets replaced" ? 10 : 1;
        EXPECT_GE(traffic.groupRequests, 1u);
        EXPECT_LE(traffic.groupRequests, 2 * places + traffic.chunkRequests / 8);
        EXPECT_GT(traffic.chunkRequests, 0u);
        EXPECT_EQ(traffic.chunkRequests, traffic.chunkHashes.size()) << "a chunk was asked for twice";
        EXPECT_LE(traffic.other, BOOKKEEPING);
        EXPECT_LE(traffic.chunks, goal);
        EXPECT_LE(traffic.total(), goal + traffic.index + BOOKKEEPING);
        const unsigned long long fetched = FetchedBytes(channelFolder, pack, traffic);
        const std::string line = FetchedLine(fetched, pack);
        EXPECT_NE(ReadFile(install + "/update/launcher.log").find(line), std::string::npos) << line;
        EXPECT_EQ(dryRun.updateBytes, fetched) << "the dry run's figure for a player of the previous release";
        EXPECT_FALSE(dryRun.updateBytesAtMost);
        EXPECT_EQ(dryRun.changedNames, std::vector<std::string>{PACK_NAME});
        std::cout << "[  CHUNKS  ] " << c.name << ": " << traffic.chunks << " bytes of " << traffic.chunkRequests
                  << " chunks (goal " << goal << "), index " << traffic.index << " (tree and " << traffic.groupRequests
                  << " group indexes), other " << traffic.other << ", whole packed file " << pack.packedsize << "\n";
        RemoveTree(install);
    }
}

// Killed while the pack is rebuilt from its chunks, at points from the
// .part's creation to its rename: the installed pack is the old one byte for
// byte (the new one only if the kill came after the rename), and the next
// run completes exactly, asking only for the chunks the killed one had not
// kept.
TEST_F(ChunksKillTest, AKillDuringARebuildKeepsTheOldFileAndTheFetchedChunks) {
    if (!Exists(STRACE)) {
        GTEST_SKIP() << "strace is not installed (" << STRACE << ")";
    }
    // LeakSanitizer cannot work under ptrace: a sanitized launcher traced by
    // strace would end in its fatal error instead of its exit code. The
    // launchers this case starts check no leaks (the other cases do).
    if (const char* options = std::getenv("ASAN_OPTIONS")) {
        setenv("ASAN_OPTIONS", (std::string(options) + ":detect_leaks=0").c_str(), 1);
    }
    unsigned long long goal = 0;
    const std::string edited = ReplaceTenAssets(*pack_, *assets_, &goal);
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", edited));
    std::string channelFolder;
    const update::TFile pack = PackEntry(&channelFolder);
    ASSERT_TRUE(pack.hasChunks);

    // A clean rebuild, traced: the chunks it asks for, its writes into the .part.
    const std::string writes = "write,pwrite64,writev";
    const std::string trace = suite_ + "/trace.txt";
    std::string install = FreshInstall("clean");
    TLaunch clean = Start(install);
    clean.wrapper = {STRACE, "-f", "-qq", "-o", trace, "-P", install + "/" + PACK_NAME + ".part", "-e",
                     "trace=" + writes};
    nginx_->clearRequests();
    ASSERT_NO_FATAL_FAILURE(ExpectUpToDate(Launch(clean), install, edited));
    const size_t all = Traffic(pack).chunkRequests;
    const int partWrites = CountTraced(trace);
    ASSERT_GE(all, 10u);
    ASSERT_GE(partWrites, 4);
    RemoveTree(install);

    install = suite_ + "/killed";
    const std::string part = install + "/" + PACK_NAME + ".part";
    const struct {
        std::string name;
        std::string calls;  // strace kills the launcher at call number `when` of these on the .part
        int when;
        std::function<bool()> watch;  // else this does, polled
        bool allKept;                 // every chunk fetched is kept by then
    } points[] = {
        {"the .part appears", "", 0, [&] { return Exists(part); }, false},
        {"the first write into the .part", writes, 1, nullptr, false},
        {"a third of the chunks kept", "", 0, [&] { return CountFiles(install + "/update/chunks") >= all / 3; }, false},
        {"half the writes into the .part", writes, partWrites / 2, nullptr, false},
        {"the rename of the .part", "rename,renameat,renameat2", 1, nullptr, true},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        FreshInstall("killed");
        TLaunch launch = Start(install);
        if (point.watch) {
            launch.watch = point.watch;
        } else {
            launch.wrapper = {STRACE, "-f", "-qq", "-o", "/dev/null", "-P", part, "-e", "trace=" + point.calls, "-e",
                              "inject=" + point.calls + ":signal=SIGKILL:when=" + std::to_string(point.when)};
        }
        const TLauncherRun killed = Launch(launch);
        const bool wasKilled = killed.signal == SIGKILL || killed.exitCode == 128 + SIGKILL;
        ASSERT_FALSE(killed.timedOut);
        const std::string after = ReadFile(install + "/" + PACK_NAME);
        const bool old = after == *pack_;
        EXPECT_TRUE(old || after == edited) << PACK_NAME << " is neither release";
        if (!point.watch) {
            // A system call stops it: always before the rename took place.
            EXPECT_TRUE(wasKilled) << killed.exitCode << killed.out << killed.err;
            EXPECT_TRUE(old) << PACK_NAME << " is not the old one";
        } else if (!wasKilled) {
            // The watch came too late on a loaded machine: the run ended.
            EXPECT_EQ(killed.exitCode, 0) << killed.out << killed.err;
        }
        const size_t kept = CountFiles(install + "/update/chunks");
        if (point.allKept) {
            EXPECT_EQ(kept, all);
        }

        nginx_->clearRequests();
        ASSERT_NO_FATAL_FAILURE(ExpectUpToDate(Launch(Start(install)), install, edited));
        const TTraffic traffic = Traffic(pack);
        EXPECT_EQ(traffic.whole, 0u) << "the whole packed file was asked for";
        EXPECT_LE(traffic.chunkRequests, all);
        if (old) {
            // A chunk torn by the kill is fetched again.
            EXPECT_LE(traffic.chunkRequests + kept, all + 1) << kept << " chunks kept";
        } else {
            EXPECT_EQ(traffic.chunkRequests, 0u);
        }
        std::cout << "[  KILLED  ] " << point.name << ": " << (wasKilled ? "killed" : "not killed") << ", "
                  << (old ? "old" : "new") << " file, " << kept << " of " << all << " chunks kept, "
                  << traffic.chunkRequests << " asked for by the next run\n";
    }
}

}  // namespace
}  // namespace e2e
