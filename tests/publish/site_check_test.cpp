// The site check against a release served from 127.0.0.1: a good site
// passes without a word, and a site with one fault each fails (or warns)
// with the line that names it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/publish/publish_fixture.h"
#include "tests/support/h2_server.h"
#include "tests/support/scripted_server.h"
#include "tools/publish/publish.h"
#include "tools/publish/site_check.h"
#include "update/manifest.h"
#include "update/server_layout.h"

namespace {

using namespace publish_test;
using support::TScriptedAnswer;
using support::TScriptedServer;

// Runs the site check, in process through CheckSite and as the publisher's command line, against
// copies of a signed release that is published once for the suite. SetUp copies that release into
// the test's own folder and scripts the server's answers for it; Check returns the report, and
// Lines turns its findings into the text that the cases search. The fault table damages the copied
// files, the scripted answers or the key, and starts each row from a new copy and server. Two
// cases serve their copy over HTTPS instead, through TH2Server and through nginx.
constexpr const char* CHANNELS[] = {"/launcher/brevarn-mac-current/", "/launcher/assets-current/"};
// The list, its signature and its stamp for each channel; the stamp ends in .version for the
// program and in .sha256 for the game data. SetUp scripts all six names in both channels, so it
// needs no table of which belongs where.
constexpr const char* SMALL_FILES[] = {"package.json.version", "package.json", "package.json.sig",
                                       "assets.json.sha256",   "assets.json",  "assets.json.sig"};

// A release published once, with a chunked file; each case serves its own copy.
class TSiteCheck : public ::testing::Test {
public:
    // Googletest calls this once, before the first case. Later code only reads the folder, so the
    // cases can share it.
    static void SetUpTestSuite() {
        pristine = new TTempFolder();
        const TTempFolder& temp = *pristine;
        WriteFile(temp / "program/Brevarn", TextLike(30000, 1), 0755);
        WriteFile(temp / "data/maps/one.map", TextLike(300000, 2));
        WriteFile(temp / "data/text.txt", "hello");
        publish::TReleaseOptions options = support::DevReleaseOptions(temp / "program", temp / "data", temp / "site");
        options.preset = 1;
        // Only one.map, made with 300000, is above this threshold; hence the 3 packed files and 1
        // chunk index that the cases expect.
        options.chunkThreshold = 200000;
        std::string error;
        ASSERT_TRUE(support::PublishDevRelease(options, &error)) << error;
    }
    static void TearDownTestSuite() {
        delete pristine;
        pristine = nullptr;
    }

    // Serves a copy of the release as a well configured server does: the
    // small files revalidated, dot names refused, ranges honoured.
    void SetUp() override {
        // Without an overwrite option the copy throws on a file that already exists, so a second
        // SetUp within one test needs the site folder removed first.
        fs::copy(*pristine / "site", temp / "site", fs::copy_options::recursive);
        server = std::make_unique<TScriptedServer>(temp / "site");
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        for (const char* channel : CHANNELS) {
            for (const char* name : SMALL_FILES) {
                server->script(std::string(channel) + name, Small({"Cache-Control: no-cache"}));
            }
            // The copied release still holds the bookkeeping folder in each channel; these answers
            // keep it from being served.
            for (const char* name : {".brevarn-publish/index", ".brevarn-publish/lock"}) {
                server->script(std::string(channel) + name, support::NotFound());
            }
        }
    }

    // The given headers replace the answer's whole set, so a caller that adds one must repeat
    // Cache-Control as well.
    static TScriptedAnswer Small(std::vector<std::string> headers) {
        TScriptedAnswer answer = support::FromFile(TScriptedAnswer::WHOLE);
        answer.headers = std::move(headers);
        return answer;
    }

    // The paths of the packed files of both lists, as served, game data first.
    std::vector<std::string> PackedFiles() const {
        std::vector<std::string> paths;
        // Element 0 is therefore a file of assets-current, which the cases that damage
        // PackedFiles()[0] count on.
        for (const char* channel : {CHANNELS[1], CHANNELS[0]}) {
            const std::string folder = channel;
            const std::string list = folder == CHANNELS[1] ? "assets.json" : "package.json";
            update::TManifest manifest;
            std::string error;
            // An ASSERT cannot be used here, since it returns without a value; after a failure the
            // loop goes on with what was parsed.
            EXPECT_TRUE(update::ParseManifest(ReadFile(temp / "site" + folder + list), &manifest, &error)) << error;
            for (const update::TFile& file : manifest.files) {
                // The path starts with a slash, so it serves both as the server's script key and,
                // appended to temp / "site", as the file on disk.
                paths.push_back(folder + file.url);
            }
        }
        return paths;
    }

    // CheckSite returns true for a faulty site too: the faults are findings in the report, and
    // false means that the check itself could not be done.
    publish::TCheckReport Check(bool full = false, const std::string& pub = DEV_PUB) {
        publish::TCheckOptions options;
        options.url = server->url("/launcher/");
        options.publicKeyPath = pub;
        options.full = full;
        publish::TCheckReport report;
        std::string error;
        EXPECT_TRUE(publish::CheckSite(options, &report, &error)) << error;
        return report;
    }

    static std::string Lines(const publish::TCheckReport& report) {
        std::string text;
        for (const publish::TCheckFinding& finding : report.findings) {
            text += (finding.problem ? "problem: " : "warning: ") + finding.text + "\n";
        }
        return text;
    }

    static TTempFolder* pristine;
    // Public, because the fault lambdas reach it through a TSiteCheck reference, which protected
    // access would not allow.
    TTempFolder temp;
    // Declared after temp and so destroyed before it: the server ends while its folder still
    // exists.
    std::unique_ptr<TScriptedServer> server;
};

TTempFolder* TSiteCheck::pristine = nullptr;

TEST_F(TSiteCheck, AGoodSitePassesWithoutAWordAlsoWhenEverythingIsDownloaded) {
    for (const bool full : {false, true}) {
        const publish::TCheckReport report = Check(full);
        // Counts warnings as well as problems.
        EXPECT_EQ(report.findings.size(), 0u) << Lines(report);
        EXPECT_EQ(report.packedFiles, 3u);
        EXPECT_EQ(report.chunkIndexes, 1u);
        if (full) {
            EXPECT_GT(report.downloaded, 0u);
            EXPECT_GT(report.chunks, 1u);
        }
    }
}

// One row of the fault table: make damages the fresh copy or the server's script, or points *pub
// at another key file, and the other fields say what the report must then show.
struct TFault {
    const char* name;
    std::function<void(TSiteCheck& test, std::string* pub)> make;
    bool problem;       // else a warning
    const char* line;   // a part of the finding's line
    bool full = false;  // the fault is found only with --full
};

TEST_F(TSiteCheck, ASiteWithOneFaultFailsOrWarnsWithTheLineThatNamesIt) {
    // Still valid after each new SetUp, because only the site folder is replaced and temp keeps
    // its path.
    const std::string channelFolder = temp / "site/launcher/assets-current";
    const TFault faults[] = {
        {"a missing packed file", [](TSiteCheck& t, std::string*) { fs::remove(t.temp / "site" + t.PackedFiles()[0]); },
         true, "answered 404 for a packed file of the release"},
        {"a tampered list",
         [&](TSiteCheck&, std::string*) {
             std::string list = ReadFile(channelFolder + "/assets.json");
             // "1.0" is the version that DevReleaseOptions sets. Three characters replace three,
             // so the list keeps its length while the signed bytes change.
             list.replace(list.find("1.0"), 3, "6.6");
             WriteFile(channelFolder + "/assets.json", list);
         },
         true, "list does not verify with"},
        {"another key",
         [](TSiteCheck& t, std::string* pub) {
             std::string error;
             // A failed ASSERT leaves only this lambda; *pub then still names the development key.
             ASSERT_TRUE(publish::GenerateKey(t.temp / "other", "", &error)) << error;
             *pub = t.temp / "other.pub";
         },
         true, "list does not verify with"},
        {"a compressed stamp",
         [](TSiteCheck& t, std::string*) {
             // Keeps SetUp's Cache-Control, so that the encoding is the one difference from the
             // good answer.
             t.server->script(std::string(CHANNELS[1]) + "assets.json.sha256",
                              Small({"Cache-Control: no-cache", "Content-Encoding: gzip"}));
         },
         true, "sent with Content-Encoding: gzip although the launcher asks for identity"},
        {"no Range support",
         [](TSiteCheck& t, std::string*) {
             // Every packed file ignores ranges, so the row does not depend on which one the check
             // asks a range of.
             for (const std::string& path : t.PackedFiles()) {
                 t.server->script(path, support::FromFile(TScriptedAnswer::WHOLE, TScriptedAnswer::IGNORED));
             }
         },
         false, "was answered with 200 instead of 206"},
        {"the bookkeeping folder served",
         [](TSiteCheck& t, std::string*) {
             // Takes the place of the 404 that SetUp scripted for this path.
             t.server->script(std::string(CHANNELS[1]) + ".brevarn-publish/index",
                              support::FromFile(TScriptedAnswer::WHOLE));
         },
         true, ".brevarn-publish/index: the publisher's bookkeeping folder is served"},
        {"another channel's list in the folder",
         [&](TSiteCheck& t, std::string*) {
             const std::string program = t.temp / "site/launcher/brevarn-mac-current/package.json";
             // List, signature and stamp move together, so they still match each other and only
             // the channel's name is wrong.
             WriteFile(channelFolder + "/assets.json", ReadFile(program));
             WriteFile(channelFolder + "/assets.json.sig", ReadFile(program + ".sig"));
             WriteFile(channelFolder + "/assets.json.sha256", ReadFile(program + ".version"));
         },
         true, "the list belongs to the channel \"brevarn-mac-current\", not to its folder \"assets-current\""},
        {"a long-cached stamp",
         [](TSiteCheck& t, std::string*) {
             t.server->script(std::string(CHANNELS[1]) + "assets.json.sha256",
                              Small({"Cache-Control: public, max-age=3600"}));
         },
         false, "lets caches keep the stamp for more than 60 s"},
        {"a stamp of another list",
         [&](TSiteCheck&, std::string*) {
             // Has the length of a SHA-256 in hex, but names no list on this site.
             WriteFile(channelFolder + "/assets.json.sha256", std::string(64, 'a') + "\n");
         },
         true, "the stamp names another list and signature than the ones served"},
        {"a missing chunk index",
         [&](TSiteCheck&, std::string*) {
             fs::remove_all(update::ServerFolder(channelFolder, update::TServerKind::CHUNK_INDEX));
         },
         false,
         "answered 404 for a chunk index of the release: upload every file under files/, chunks/ and indexes/ "
         "before the lists (launchers fall back to the whole packed file)"},
        {"a missing chunk",
         [&](TSiteCheck&, std::string*) {
             for (const auto& entry :
                  fs::recursive_directory_iterator(update::ServerFolder(channelFolder, update::TServerKind::CHUNK))) {
                 if (entry.is_regular_file()) {
                     // Any chunk will do, so the first regular file found goes; returning at once
                     // also avoids iterating over a folder that was just changed.
                     fs::remove(entry.path());
                     return;
                 }
             }
         },
         false, "answered 404 for a chunk of the release", true},
        {"a packed file of its size but other bytes",
         [](TSiteCheck& t, std::string*) {
             const std::string path = t.temp / "site" + t.PackedFiles()[0];
             std::string bytes = ReadFile(path);
             // XOR with a nonzero value always changes the byte, for example 0x41 to 0x14, and the
             // size stays the same, so only reading the content reveals it.
             bytes[bytes.size() / 2] ^= 0x55;
             WriteFile(path, bytes);
         },
         true, "the packed file's bytes are not the ones the list names", true},
    };
    for (const TFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // The old server stops before its files are deleted, and SetUp then starts another on a
        // new copy.
        server.reset();
        fs::remove_all(temp / "site");
        SetUp();
        std::string pub = DEV_PUB;
        fault.make(*this, &pub);
        // Shows that the row really needs --full: the quick check must find no problem in the same
        // damaged site.
        if (fault.full) {
            EXPECT_EQ(Check(false, pub).problems(), 0u) << "a check without --full reads no packed bytes";
        }
        const publish::TCheckReport report = Check(fault.full, pub);
        const std::string lines = Lines(report);
        EXPECT_NE(lines.find(std::string(fault.problem ? "problem: " : "warning: ")), std::string::npos) << lines;
        EXPECT_NE(lines.find(fault.line), std::string::npos) << lines;
        // A warning row must have no problem at all, while a problem row may bring further
        // findings along.
        EXPECT_EQ(report.problems() > 0, fault.problem) << lines;
    }
}

// Over HTTPS with a certificate from a test authority, as a staging server
// has: the check trusts that authority only when --cacert names it.
TEST_F(TSiteCheck, AStagingAuthorityIsTrustedOnlyWithCacert) {
    const std::string command =
        "bash '" + std::string(BREVARN_SOURCE_DIR) + "/scripts/lib/test_ca.sh' '" + (temp / "ca") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Uploaded as the README says: without the bookkeeping folders.
    for (const char* channel : CHANNELS) {
        // This server has no scripted 404s, so the folders themselves have to go.
        fs::remove_all(temp / "site" + channel + ".brevarn-publish");
    }
    support::TH2Server tls(temp / "site", temp / "ca/server.pem", temp / "ca/server.key", support::TH2Behaviour());
    std::string error;
    ASSERT_TRUE(tls.start(&error)) << error;
    publish::TCheckOptions options;
    options.url = tls.url("/launcher/");
    options.publicKeyPath = DEV_PUB;
    publish::TCheckReport report;
    ASSERT_TRUE(publish::CheckSite(options, &report, &error)) << error;
    // The unverified connection is reported once, as a finding, and not once per file.
    ASSERT_EQ(report.problems(), 1u) << Lines(report);
    EXPECT_NE(Lines(report).find("the server's certificate cannot be verified"), std::string::npos) << Lines(report);
    EXPECT_NE(Lines(report).find("--cacert"), std::string::npos) << Lines(report);

    options.caFile = temp / "ca/ca.pem";
    options.full = true;
    // The same report is passed again; the counts below hold only if CheckSite starts it afresh.
    ASSERT_TRUE(publish::CheckSite(options, &report, &error)) << error;
    // Other warnings are allowed here, unlike in the good-site case, as long as none mentions a
    // certificate.
    EXPECT_EQ(report.problems(), 0u) << Lines(report);
    EXPECT_EQ(report.packedFiles, 3u);
    EXPECT_EQ(Lines(report).find("certificate"), std::string::npos) << Lines(report);
}

// The nginx server of docs/nginx-brevarn.conf, as a studio runs it (over
// HTTPS, through scripts/lib/nginx.sh): the check finds nothing to say,
// everything downloaded included.
TEST_F(TSiteCheck, TheDocumentedNginxServerPassesWithoutAWarning) {
    const std::string source = BREVARN_SOURCE_DIR;
    ASSERT_EQ(std::system(("bash '" + source + "/scripts/lib/test_ca.sh' '" + (temp / "ca") + "'").c_str()), 0);
    // One shell runs everything, so the check sees the NGINX_PORT that nginx_start sets. Exit 9
    // tells a server that did not start from the check's own codes, and the trap stops nginx
    // however the check ends.
    WriteFile(temp / "serve.sh", "source '" + source + "/scripts/lib/nginx.sh'\n" + "nginx_start '" + (temp / "nginx") +
                                     "' '" + (temp / "site") + "' '" + (temp / "ca/server.pem") + "' '" +
                                     (temp / "ca/server.key") + "' || exit 9\n" + "trap nginx_stop EXIT\n'" +
                                     PUBLISH_TOOL + "' check --url https://127.0.0.1:$NGINX_PORT/launcher/ --key '" +
                                     DEV_PUB + "' --cacert '" + (temp / "ca/ca.pem") + "' --full\n");
    const TRun run = support::RunCommandLine("bash '" + (temp / "serve.sh") + "'");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("3 packed files, 1 chunk index"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("0 problems, 0 warnings: a launcher installs this site"), std::string::npos) << run.out;
}

// The command line: its exit codes and lines.
TEST_F(TSiteCheck, TheCommandExitsZeroOnlyForASiteThatLaunchersInstall) {
    const std::string url = server->url("/launcher/");
    TRun run = RunProgram(PUBLISH_TOOL, "check --url '" + url + "' --key '" + DEV_PUB + "'");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("0 problems, 0 warnings: a launcher installs this site"), std::string::npos) << run.out;

    // Removes a game data file, hence the assets-current address in the expected line.
    fs::remove(temp / "site" + PackedFiles()[0]);
    run = RunProgram(PUBLISH_TOOL, "check --url '" + url + "' --key '" + DEV_PUB + "' --full");
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("problem: " + url + "assets-current/files/"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("a launcher does not install this site"), std::string::npos) << run.out;

    // A command line that lacks an option exits with 2, apart from the 1 of a faulty site.
    run = RunProgram(PUBLISH_TOOL, "check --key '" + DEV_PUB + "'");
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("check needs --url"), std::string::npos) << run.err;
    // The private key is given where the public one belongs. The site is still damaged and would
    // exit with 1 too, so the text on standard error is what proves the reason.
    run = RunProgram(PUBLISH_TOOL, "check --url '" + url + "' --key '" + DEV_KEY + "'");
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("not a public key of brevarn-publish keygen"), std::string::npos) << run.err;
}

}  // namespace
