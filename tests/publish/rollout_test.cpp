// Staged rollouts as installs meet them: one published history (1.0 current,
// 1.1 offered to a share, the share raised, halted, promoted) run by many
// install folders with the update engine against a server on 127.0.0.1, a
// launcher that knows no rollouts beside them, and a tampered rollout file.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "tests/publish/publish_fixture.h"
#include "tests/publish/rollout_fixture.h"
#include "tests/support/scripted_server.h"
#include "tools/publish/publish.h"
#include "tools/publish/rollout.h"
#include "update/rollout.h"
#include "update/testing.h"
#include "update/updater.h"

namespace {

using namespace publish_test;

constexpr int INSTALLS = 160;

class TRollout : public ::testing::Test {
public:
    void SetUp() override {
        const std::string pub = ReadFile(DEV_PUB);
        modulus = FromHex(PubField(pub, "modulus"));
        exponent = FromHex(PubField(pub, "exponent"));
        WriteFile(temp / "program/Brevarn", "program 1.0", 0755);
        WriteFile(temp / "data/maps/one.map", TextLike(40000, 1));
        WriteFile(temp / "data/version.txt", "1.0");
        fs::create_directories(temp / "site");
        server = std::make_unique<support::TScriptedServer>(temp / "site");
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
    }

    void TearDown() override { update::SetRolloutRoad(true); }

    // A release of the sources as they are; `percent` -1 for an ordinary one.
    void Release(const std::string& version, int percent) {
        std::string error;
        ASSERT_TRUE(PublishSiteRelease(temp.path(), version, percent, false, &error)) << error;
    }

    publish::TRolloutOptions RolloutOptions(int percent) const { return SiteRolloutOptions(temp.path(), percent); }

    // The rollout command; the share it found.
    unsigned SetShare(int percent) {
        publish::TRolloutReport report;
        std::string error;
        EXPECT_TRUE(publish::ChangeRollout(RolloutOptions(percent), &report, &error)) << error;
        return report.percentBefore;
    }

    // One run of install `i`; the game data version it then has ("" when the
    // run failed).
    std::string Update(const std::string& install) {
        const update::TUpdaterConfig config = KeyedConfig(server->url("/launcher/"), temp / install, modulus, exponent);
        std::string message;
        std::string executable;
        const int result = update::RunUpdate(config, update::TUpdaterEvents(), &message, &executable);
        EXPECT_EQ(result, update::RESULT_UP_TO_DATE) << install << ": " << message;
        if (result != update::RESULT_UP_TO_DATE) {
            return "";
        }
        return ReadFile(temp / (install + "/version.txt"));
    }

    // Every install once; the installs then on 1.1.
    std::set<int> RunAll() {
        std::set<int> onNext;
        for (int i = 0; i < INSTALLS; ++i) {
            const std::string version = Update("install" + std::to_string(i));
            EXPECT_TRUE(version == "1.0" || version == "1.1") << i << ": " << version;
            if (version == "1.1") {
                onNext.insert(i);
            }
        }
        return onNext;
    }

    // A launcher that knows no rollouts: its version, and that it never
    // asked for a rollout file.
    std::string UpdateUnaware() {
        update::SetRolloutRoad(false);
        server->clearRequests();
        const std::string version = Update("unaware");
        for (const std::string& request : server->requests()) {
            EXPECT_EQ(request.find("rollout"), std::string::npos) << request;
            EXPECT_EQ(request.find(".next"), std::string::npos) << request;
        }
        update::SetRolloutRoad(true);
        return version;
    }

    TTempFolder temp;
    std::string modulus;
    std::string exponent;
    std::unique_ptr<support::TScriptedServer> server;
};

// Within 4.5 standard deviations of n * p, a bound a correct bucketing
// misses about once in 150,000 runs.
void ExpectBinomial(size_t count, int n, double p) {
    const double mean = n * p;
    const double spread = 4.5 * std::sqrt(n * p * (1 - p));
    EXPECT_GE(static_cast<double>(count), mean - spread) << count << " of " << n << " at " << p;
    EXPECT_LE(static_cast<double>(count), mean + spread) << count << " of " << n << " at " << p;
}

// The history, step by step; each row acts on the site, runs every install
// (twice where a second run must change nothing) and checks who is on 1.1
// against the row before.
TEST_F(TRollout, AShareTakesItsInstallsKeepsThemThroughAHaltAndPromotionTakesEveryone) {
    struct TRow {
        const char* what;
        std::function<void(TRollout&)> act;
        double share;         // the expected share on 1.1; <0: exactly the installs before
        bool growsOnly;       // every install on 1.1 before still is
        const char* unaware;  // the version a launcher that knows no rollouts has
    };
    const TRow rows[] = {
        {"1.0 published", [](TRollout& t) { t.Release("1.0", -1); }, 0.0, true, "1.0"},
        {"1.1 offered to 25 %",
         [](TRollout& t) {
             WriteFile(t.temp / "data/version.txt", "1.1");
             WriteFile(t.temp / "data/maps/two.map", TextLike(30000, 2));
             t.Release("1.1", 25);
         },
         0.25, true, "1.0"},
        {"the share raised to 50 %", [](TRollout& t) { EXPECT_EQ(t.SetShare(50), 25u); }, 0.5, true, "1.0"},
        {"halted", [](TRollout& t) { EXPECT_EQ(t.SetShare(0), 50u); }, -1, true, "1.0"},
        {"a tampered rollout file offers 1.1 to everyone",
         [](TRollout& t) {
             const std::string path = t.temp / "site/launcher/rollout.json";
             std::string file = ReadFile(path);
             const size_t at = file.find("\"percent\": 0");
             ASSERT_NE(at, std::string::npos);
             WriteFile(path, file.replace(at, 12, "\"percent\": 100"));
         },
         -1, true, "1.0"},
        {"promoted",
         [](TRollout& t) {
             const std::string path = t.temp / "site/launcher/rollout.json";
             std::string file = ReadFile(path);
             WriteFile(path, file.replace(file.find("\"percent\": 100"), 14, "\"percent\": 0"));
             publish::TRolloutReport report;
             std::string error;
             ASSERT_TRUE(publish::PromoteRollout(t.RolloutOptions(0), &report, &error)) << error;
             EXPECT_FALSE(fs::exists(t.temp / "site/launcher/rollout.json"));
         },
         1.0, true, "1.1"},
    };
    std::set<int> before;
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.what);
        r.act(*this);
        const std::set<int> onNext = RunAll();
        if (r.share < 0) {
            EXPECT_EQ(onNext, before);
        } else if (r.share == 0.0 || r.share == 1.0) {
            EXPECT_EQ(onNext.size(), r.share == 0.0 ? 0u : static_cast<size_t>(INSTALLS));
        } else {
            ExpectBinomial(onNext.size(), INSTALLS, r.share);
        }
        if (r.growsOnly) {
            for (int i : before) {
                EXPECT_TRUE(onNext.count(i)) << "install " << i << " went back";
            }
        }
        // A second run flips nobody.
        EXPECT_EQ(RunAll(), onNext);
        EXPECT_EQ(UpdateUnaware(), r.unaware);
        before = onNext;
    }
}

// An unchanged install during a rollout asks for both stamps and the rollout
// file, nothing else, and the rollout file only once it has seen a mark; a
// site without a rollout costs the two stamps alone.
TEST_F(TRollout, AnUnchangedRunAsksForTheStampsAndAtMostTheRolloutFile) {
    Release("1.0", -1);
    ASSERT_EQ(Update("player"), "1.0");
    server->clearRequests();
    ASSERT_EQ(Update("player"), "1.0");
    EXPECT_EQ(server->requests().size(), 2u);
    WriteFile(temp / "data/version.txt", "1.1");
    Release("1.1", 0);
    // The first run learns of the rollout from the mark; the next ones ask
    // beside the stamps.
    ASSERT_EQ(Update("player"), "1.0");
    for (int run = 0; run < 2; ++run) {
        server->clearRequests();
        ASSERT_EQ(Update("player"), "1.0");
        const std::vector<std::string> requests = server->requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_NE(requests[2].find("/launcher/rollout.json"), std::string::npos) << requests[2];
    }
}

// The rollout file's reader and the bucket: the same id and salt give one
// answer, the share decides by buckets, and a file whose text was changed
// after signing is refused.
TEST(RolloutFile, ReadsWhatThePublisherSignsAndRefusesAnythingElse) {
    update::TRollout rollout;
    rollout.salt = std::string(32, 'a');
    rollout.percent = 30;
    rollout.channels.push_back({"assets-current", "assets.json.next", "1.1", 20, std::string(64, 'b'), "c", 10});
    const std::string text = publish::RolloutText(rollout);
    update::TRollout read;
    std::string error;
    ASSERT_TRUE(update::ParseRollout(text, &read, &error)) << error;
    EXPECT_EQ(read.percent, 30u);
    ASSERT_NE(read.find("assets-current"), nullptr);
    EXPECT_EQ(read.find("assets-current")->sequence, 20u);
    const struct {
        const char* from;
        const char* to;
        const char* error;
    } refused[] = {
        {"\"percent\": 30", "\"percent\": 101", "the rollout's share is not a percentage"},
        {"\"percent\": 30", "\"percent\": 2.5", "the rollout's share is not a percentage"},
        {"\"salt\": \"", "\"salt\": \"x", "the rollout has no salt"},
        {"\"list\": \"assets.json.next\"", "\"list\": \"../assets.json\"", "a channel of the rollout is incomplete"},
        {"\"sequence\": 20", "\"sequence\": 10", "a channel of the rollout is incomplete"},
        {"\"channels\": [", "\"channel\": [", "the rollout names no channels"},
    };
    for (const auto& r : refused) {
        std::string changed = text;
        changed.replace(changed.find(r.from), std::string(r.from).size(), r.to);
        EXPECT_FALSE(update::ParseRollout(changed, &read, &error)) << r.to;
        EXPECT_EQ(error, r.error) << r.to;
    }
    int in = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "id" + std::to_string(i);
        EXPECT_EQ(update::InRollout(id, rollout.salt, 30), update::InRollout(id, rollout.salt, 30));
        EXPECT_LE(update::InRollout(id, rollout.salt, 30), update::InRollout(id, rollout.salt, 31));
        in += update::InRollout(id, rollout.salt, 30) ? 1 : 0;
    }
    ExpectBinomial(static_cast<size_t>(in), 1000, 0.3);
}

}  // namespace
