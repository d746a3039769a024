// Pre-download of a staged rollout's next release: an install outside the
// rollout fetches the next release's changed packed files ahead while it
// stays on (and playable on) the current one, an unchanged run then costs
// the stamps and the rollout file alone, and when the release reaches the
// install (promotion, or a share that takes it in) the update fetches only
// lists, except for a pre-downloaded file that was damaged meanwhile.
#include "tests/update/predownload_fixture.h"

namespace {

using namespace predownload_test;

enum class TRoad { PROMOTE, SHARE };

TEST(Predownload, NextFilesComeAheadAndTheReleaseInstallsFromThem) {
    struct TRow {
        const char* what;
        TRoad road;
        bool tamper;  // a pre-downloaded file is overwritten before the release arrives
    };
    const TRow rows[] = {
        {"promoted", TRoad::PROMOTE, false},
        {"promoted, a pre-downloaded file damaged", TRoad::PROMOTE, true},
        {"the share raised to 100 %", TRoad::SHARE, false},
        {"the share raised to 100 %, a pre-downloaded file damaged", TRoad::SHARE, true},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.what);
        TTempFolder temp;
        TPredownloadSite site;
        ASSERT_NO_FATAL_FAILURE(site.open(temp.path(), 60000));
        ASSERT_NO_FATAL_FAILURE(site.ReleaseCurrent());
        ASSERT_EQ(site.Update("player").result, update::RESULT_UP_TO_DATE);
        ASSERT_NO_FATAL_FAILURE(site.ReleaseNext());
        const std::map<std::string, std::string> next = site.NextFiles();
        ASSERT_EQ(next.size(), 3u);  // version.txt, one.map changed, two.map new

        // Ahead: the current release stays as it is, the next one's files
        // are in the folder, each whole.
        site.server().clearRequests();
        TOutcome ahead = site.Update("player");
        EXPECT_EQ(ahead.result, update::RESULT_UP_TO_DATE) << ahead.message;
        EXPECT_EQ(ahead.lastStatus, "Brevarn is up to date.");
        EXPECT_EQ(ReadFile(site.Install("player") + "/version.txt"), "1.0");
        EXPECT_EQ(ReadFile(site.Install("player") + "/maps/one.map"), TextLike(40000, 1));
        EXPECT_FALSE(fs::exists(site.Install("player") + "/maps/two.map"));
        std::map<std::string, bool> whole;
        for (const auto& [hash, name] : next) {
            whole[hash] = true;
        }
        EXPECT_EQ(site.Kept("player"), whole);
        EXPECT_EQ(site.PackedRequests().size(), next.size());
        // Play was offered before the first file was fetched ahead.
        EXPECT_EQ(ahead.readyCalls, 1);
        EXPECT_LE(ahead.requestsWhenReady + next.size(), site.server().requests().size());

        // Unchanged: the stamps and the rollout file, nothing else.
        site.server().clearRequests();
        EXPECT_EQ(site.Update("player").result, update::RESULT_UP_TO_DATE);
        EXPECT_EQ(site.server().requests().size(), 3u);

        std::string damaged;
        if (r.tamper) {
            for (const auto& [hash, name] : next) {
                if (name == "maps/two.map") {
                    damaged = hash;
                }
            }
            ASSERT_FALSE(damaged.empty());
            // The same size: only its hash tells.
            const std::string path = site.Folder("player") + "/" + damaged;
            std::string bytes = ReadFile(path);
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
            WriteFile(path, bytes);
        }
        if (r.road == TRoad::PROMOTE) {
            ASSERT_NO_FATAL_FAILURE(site.Promote());
        } else {
            ASSERT_NO_FATAL_FAILURE(site.SetShare(100));
        }

        // The release arrives: lists only, but for the damaged file.
        site.server().clearRequests();
        TOutcome arrived = site.Update("player");
        EXPECT_EQ(arrived.result, update::RESULT_UP_TO_DATE) << arrived.message;
        EXPECT_EQ(ReadFile(site.Install("player") + "/version.txt"), "1.1");
        EXPECT_EQ(ReadFile(site.Install("player") + "/maps/one.map"), TextLike(40000, 3));
        EXPECT_EQ(ReadFile(site.Install("player") + "/maps/two.map"), Noise(60000, 2));
        const std::vector<std::string> packed = site.PackedRequests();
        if (r.tamper) {
            ASSERT_EQ(packed.size(), 1u);
            EXPECT_NE(packed[0].find(damaged), std::string::npos) << packed[0];
        } else {
            EXPECT_EQ(packed, std::vector<std::string>());
        }
        // Nothing fetched ahead is left: what was used is gone, and with
        // the rollout over so is the folder.
        EXPECT_EQ(site.Kept("player"), (std::map<std::string, bool>()));
        if (r.road == TRoad::PROMOTE) {
            EXPECT_FALSE(fs::exists(site.Folder("player")));
        }
        // And a second run is unchanged on 1.1.
        site.server().clearRequests();
        EXPECT_EQ(site.Update("player").result, update::RESULT_UP_TO_DATE);
        EXPECT_EQ(site.PackedRequests(), std::vector<std::string>());
    }
}

// A rollout without --predownload fetches nothing ahead, and a folder left
// from one that had it goes once no rollout asks for it.
TEST(Predownload, WithoutTheFlagNothingComesAheadAndTheFolderGoes) {
    TTempFolder temp;
    TPredownloadSite site;
    ASSERT_NO_FATAL_FAILURE(site.open(temp.path(), 30000));
    ASSERT_NO_FATAL_FAILURE(site.ReleaseCurrent());
    ASSERT_EQ(site.Update("player").result, update::RESULT_UP_TO_DATE);
    WriteFile(site.Folder("player") + "/" + std::string(64, 'a'), "left");
    WriteFile(temp.path() + "/data/version.txt", "1.1");
    ASSERT_NO_FATAL_FAILURE(site.Release("1.1", 0, false));
    site.server().clearRequests();
    EXPECT_EQ(site.Update("player").result, update::RESULT_UP_TO_DATE);
    EXPECT_EQ(site.PackedRequests(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(site.Folder("player")));
    EXPECT_EQ(ReadFile(site.Install("player") + "/version.txt"), "1.0");
}

}  // namespace
