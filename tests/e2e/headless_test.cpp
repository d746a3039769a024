// The built launcher, run headless against nginx on 127.0.0.1 with releases
// made by the publishing library: what a player and an operator meet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "tests/e2e/harness.h"
#include "tests/support/scripted_server.h"
#include "tools/publish/publish.h"
#include "update/manifest.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Channel folders, relative to the base URL, which is the server's "launcher/".
constexpr const char PROGRAM_FOLDER[] = "brevarn-mac-current/";
constexpr const char GAME_DATA_FOLDER[] = "assets-current/";
constexpr const char LAUNCHER_FILE[] = "launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher";
constexpr const char AGENT[] = "\"BrevarnLauncher/1.0\"";

// Leaves a trace in HOME when run, so a test can tell that nothing was started.
std::string MarkerScript(const std::string& name) {
    return "#!/bin/sh\ntouch \"$HOME/started-" + name + "\"\n";
}

// The game data of release 1.0: nested folders, an empty file, text that packs
// well and bytes that do not, one file of several pieces on the wire.
const std::map<std::string, std::string>& GameData() {
    static const std::map<std::string, std::string> files = {
        {"maps/area1/field.map", MakeContent(300000, 1, 't')},
        {"maps/area1/cave/cave.map", MakeContent(20000, 2, 't')},
        {"maps/area2/coast.map", MakeContent(15000, 3, 't')},
        {"sound/theme.ogg", MakeContent(120000, 4, 'b')},
        {"sound/steps/stone.ogg", MakeContent(9000, 5, 'b')},
        {"models/hero.mesh", MakeContent(40000, 6, 'b')},
        {"locale/en/strings.txt", MakeContent(5000, 7, 't')},
        {"locale/de/strings.txt", MakeContent(5200, 8, 't')},
        {"ui/empty.txt", ""},
        {"credits.txt", "Brevarn\n"},
    };
    return files;
}

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed (/usr/sbin/nginx)";
        scene_ = std::make_unique<TScene>();
        tmp_ = scene_->folder();
        home_ = scene_->home;
        install_ = scene_->install;
        root_ = scene_->root;
        programSource_ = scene_->programSource;
        gameDataSource_ = scene_->gameDataSource;
        WriteFile(programSource_ + "/Brevarn", MarkerScript("game"), 0755);
        for (const auto& [name, content] : GameData()) WriteFile(gameDataSource_ + "/" + name, content);
        server_ = std::make_unique<TNginx>(tmp_ + "/nginx", root_);
    }

    void TearDown() override {
        server_.reset();
        scene_.reset();
    }

    // `placed`: called as each list, signature and stamp goes in place.
    void Publish(const std::string& version, publish::TPlacedFunction placed = nullptr) {
        std::string error;
        ASSERT_TRUE(scene_->publish(version, &error, std::move(placed))) << error;
    }

    void StartServer() {
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
    }

    // With a `caFile`, the test launcher that trusts that file's authorities.
    TLauncherRun Run(const std::string& url, const std::string& caFile = "") {
        TLauncherRun run = scene_->run(url, caFile);
        // Under the sanitizers the launcher reports its faults here.
        EXPECT_THAT(run.err, Not(HasSubstr("runtime error"))) << run.err;
        EXPECT_THAT(run.err, Not(HasSubstr("Sanitizer"))) << run.err;
        return run;
    }
    TLauncherRun Run() { return Run(server_->baseUrl()); }
    // The shipped launcher on the server with further options ("--repair").
    TLauncherRun RunWith(const std::string& url, std::vector<std::string> options) {
        TLaunch launch;
        launch.url = url;
        launch.options = std::move(options);
        launch.maxSeconds = 120;
        TLauncherRun run = scene_->run(std::move(launch));
        EXPECT_FALSE(run.timedOut);
        return run;
    }

    // Publishes 1.0, serves it and installs it; the access log is cleared.
    void Install() {
        ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
        ASSERT_NO_FATAL_FAILURE(StartServer());
        TLauncherRun run = Run();
        ASSERT_EQ(run.exitCode, 0) << run.out;
        server_->clearRequests();
    }

    update::TManifest ServerList(const std::string& channelFolder, const std::string& name) const {
        update::TManifest manifest;
        std::string error;
        EXPECT_TRUE(update::ParseManifest(ReadFile(ServerPath(channelFolder + name)), &manifest, &error)) << error;
        return manifest;
    }

    // Where a game data file's packed form is, below the base URL.
    std::string PackedPath(const std::string& localfile) const {
        for (const update::TFile& file : ServerList(GAME_DATA_FOLDER, "assets.json").files)
            if (file.localfile == localfile) return std::string(GAME_DATA_FOLDER) + file.url;
        ADD_FAILURE() << localfile << " is not in the game data list";
        return "";
    }

    // The install folder without the log, which every run appends to.
    TTreeSnapshot InstallSnapshot() const {
        TTreeSnapshot snapshot = Snapshot(install_);
        snapshot.erase("update/launcher.log");
        return snapshot;
    }

    void ExpectNothingStarted() const {
        for (const char* name : {"game", "launcher"})
            EXPECT_FALSE(Exists(home_ + "/started-" + name)) << name << " was started";
    }

    // A file below the base URL: its place on the server and its log line.
    std::string ServerPath(const std::string& path) const { return root_ + "/launcher/" + path; }
    static std::string Get(const std::string& path) { return "GET /launcher/" + path + " 200 " + AGENT; }

    std::unique_ptr<TScene> scene_;
    std::string tmp_, home_, install_, root_, programSource_, gameDataSource_;
    std::unique_ptr<TNginx> server_;
};

// The output without the repeats of a file's "Updating" line that a long
// download prints as its figure grows (standard output only, never logged).
std::vector<std::string> WithoutRepeats(const std::vector<std::string>& lines) {
    std::vector<std::string> result;
    for (const std::string& line : lines) {
        const size_t counter = line.find(" (");
        const bool repeat = line.starts_with("Updating ") && counter != std::string::npos && !result.empty() &&
                            result.back().starts_with(line.substr(0, counter + 2));
        if (!repeat) result.push_back(line);
    }
    return result;
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> result;
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) result.push_back(line);
    return result;
}

TEST_F(HeadlessTest, FirstInstallPutsEveryFileInPlaceAndSavesTheState) {
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    ASSERT_NO_FATAL_FAILURE(StartServer());

    TLauncherRun run = Run();

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const size_t count = GameData().size() + 1;
    EXPECT_THAT(run.lines, Contains("Checking for updates..."));
    EXPECT_THAT(run.lines, Contains("Downloading the program list..."));
    EXPECT_THAT(run.lines, Contains("Downloading the game data list..."));
    EXPECT_THAT(run.lines, Contains("program 1.0: 1 of 1 files to update"));
    EXPECT_THAT(run.lines, Contains("game data 1.0: " + std::to_string(GameData().size()) + " of " +
                                    std::to_string(GameData().size()) + " files to update"));
    // "Updating i of n (x MB of y MB)", i counting up from 1.
    const std::vector<std::string> announced = WithPrefix(WithoutRepeats(run.lines), "Updating ");
    ASSERT_EQ(announced.size(), count);
    for (size_t i = 0; i < announced.size(); ++i) {
        unsigned index = 0, of = 0;
        double done = 0, total = 0;
        int end = 0;
        ASSERT_EQ(sscanf(announced[i].c_str(), "Updating %u of %u (%lf MB of %lf MB)%n", &index, &of, &done, &total,
                         &end),
                  4)
            << announced[i];
        EXPECT_EQ(static_cast<size_t>(end), announced[i].size()) << announced[i];
        EXPECT_EQ(index, i + 1);
        EXPECT_EQ(of, count);
    }
    EXPECT_THAT(run.lines, Contains("updated Brevarn"));
    for (const auto& [name, content] : GameData()) EXPECT_THAT(run.lines, Contains("updated " + name));
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "Brevarn is up to date.");

    // Content and mode of every installed file; nothing else but the state folder.
    EXPECT_EQ(ReadFile(install_ + "/Brevarn"), MarkerScript("game"));
    EXPECT_EQ(FileMode(install_ + "/Brevarn"), 0755u);
    for (const auto& [name, content] : GameData()) {
        EXPECT_EQ(ReadFile(install_ + "/" + name), content) << name;
        EXPECT_EQ(FileMode(install_ + "/" + name), 0644u) << name;
    }
    std::set<std::string> files;
    for (const auto& [path, content] : Snapshot(install_))
        if (path.back() != '/') files.insert(path);
    std::set<std::string> expected = {"Brevarn"};
    for (const auto& [name, content] : GameData()) expected.insert(name);
    for (const char* name : {"package.json", "package.json.sig", "package.json.version", "assets.json",
                             "assets.json.sig", "assets.json.sha256", "launcher.log"})
        expected.insert(std::string("update/") + name);
    EXPECT_EQ(files, expected);

    // The state folder holds what the server published; signatures and stamps
    // without their line end.
    struct TStateFile {
        const char* channelFolder;
        const char* name;
        bool trimmed;
    };
    for (const TStateFile& state : {TStateFile{PROGRAM_FOLDER, "package.json", false},
                                    TStateFile{PROGRAM_FOLDER, "package.json.sig", true},
                                    TStateFile{PROGRAM_FOLDER, "package.json.version", true},
                                    TStateFile{GAME_DATA_FOLDER, "assets.json", false},
                                    TStateFile{GAME_DATA_FOLDER, "assets.json.sig", true},
                                    TStateFile{GAME_DATA_FOLDER, "assets.json.sha256", true}}) {
        std::string published = ReadFile(ServerPath(std::string(state.channelFolder) + state.name));
        if (state.trimmed) {
            ASSERT_TRUE(published.ends_with("\n")) << state.name;
            published.pop_back();
        }
        EXPECT_EQ(ReadFile(install_ + "/update/" + state.name), published) << state.name;
    }

    // The log holds the printed lines, each behind a local time stamp.
    const std::string stamp = "0000-00-00 00:00:00 ";  // 0: any digit
    std::vector<std::string> logged;
    std::istringstream log(ReadFile(install_ + "/update/launcher.log"));
    for (std::string line; std::getline(log, line);) {
        bool stamped = line.size() >= stamp.size();
        for (size_t i = 0; stamped && i < stamp.size(); ++i)
            stamped = stamp[i] == '0' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == stamp[i];
        ASSERT_TRUE(stamped) << line;
        logged.push_back(line.substr(stamp.size()));
    }
    EXPECT_EQ(logged, WithoutRepeats(run.lines));

    // Two stamps, two lists with their signatures, every packed file once;
    // each from the launcher and answered with the file.
    const std::vector<std::string> requests = server_->requests();
    EXPECT_EQ(requests.size(), 6 + count);
    for (const std::string& request : requests) EXPECT_THAT(request, HasSubstr(" 200 " + std::string(AGENT)));
    ExpectNothingStarted();
}

// A game data file damaged without a change of size stays as it is on an
// ordinary run (the stamps vouch for the sizes) and is mended by --repair; a
// program that lost its execute bit is mended by any run.
TEST_F(HeadlessTest, RepairMendsADamagedFileAndEveryRunALostExecuteBit) {
    ASSERT_NO_FATAL_FAILURE(Install());
    const TTreeSnapshot installed = InstallSnapshot();
    const std::string damaged = install_ + "/sound/theme.ogg";
    std::string content = ReadFile(damaged);
    content[content.size() / 2] ^= 0x40;
    WriteFile(damaged, content);
    ASSERT_EQ(chmod((install_ + "/Brevarn").c_str(), 0644), 0);

    TLauncherRun plain = RunWith(server_->baseUrl(), {});
    EXPECT_EQ(plain.exitCode, 0) << plain.out;
    EXPECT_THAT(plain.lines, Contains("updated Brevarn"));
    EXPECT_THAT(plain.lines, Not(Contains("updated sound/theme.ogg")));
    EXPECT_EQ(FileMode(install_ + "/Brevarn"), 0755u);
    EXPECT_EQ(ReadFile(damaged), content);
    server_->clearRequests();

    TLauncherRun repair = RunWith(server_->baseUrl(), {"--repair"});
    EXPECT_EQ(repair.exitCode, 0) << repair.out;
    EXPECT_THAT(repair.lines, Contains("repair: every file is checked by its SHA-256"));
    EXPECT_THAT(repair.lines, Contains("program 1.0: 0 of 1 files to update"));
    EXPECT_THAT(repair.lines, Contains("game data 1.0: 1 of " + std::to_string(GameData().size()) +
                                       " files to update"));
    EXPECT_THAT(repair.lines, Contains("updated sound/theme.ogg"));
    EXPECT_THAT(repair.lines, Contains(UP_TO_DATE));
    // What the repair did comes last: every listed file checked, one mended.
    EXPECT_EQ(repair.lines.back(), "Checked " + std::to_string(1 + GameData().size()) + " files, repaired 1.");
    EXPECT_EQ(InstallSnapshot(), installed);
    // The two stamps and the one packed file: the lists are not fetched again.
    EXPECT_THAT(server_->requests(), ElementsAre(HasSubstr(Get(std::string(PROGRAM_FOLDER) + "package.json.version")),
                                                 HasSubstr(Get(std::string(GAME_DATA_FOLDER) + "assets.json.sha256")),
                                                 HasSubstr(Get(PackedPath("sound/theme.ogg")))));
}

// While a large file is under way, standard output repeats its "Updating"
// line with the packed bytes that have arrived (at most once a second); the
// log keeps one line per file.
TEST_F(HeadlessTest, ALargeFilesLineShowsTheBytesThatHaveArrived) {
    // First of the game data, so its turn comes while the pause holds it.
    const std::string big = "audio/intro.ogg";
    WriteFile(gameDataSource_ + "/" + big, MakeContent(2 << 20, 9, 'b'));
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    std::string error;
    ASSERT_TRUE(scene_->serveScripted(&error)) << error;
    support::TScriptedAnswer paused;
    paused.body = ReadFile(ServerPath(PackedPath(big)));
    paused.pauseMilliseconds = 2500;
    scene_->scripted().script("/launcher/" + PackedPath(big), paused);

    TLauncherRun run = RunWith(scene_->baseUrl(), {});

    ASSERT_EQ(run.exitCode, 0) << run.out;
    const auto updated = std::find(run.lines.begin(), run.lines.end(), "updated " + big);
    ASSERT_NE(updated, run.lines.end());
    // The line announced before the file, then its repeats, then "updated".
    auto first = updated;
    while (first != run.lines.begin() && (first - 1)->starts_with("Updating ")) --first;
    ASSERT_NE(first, updated);
    const std::string counter = first->substr(0, first->find(" (") + 2);
    std::vector<double> figures;
    double total = 0;
    for (auto line = first; line != updated; ++line) {
        ASSERT_TRUE(line->starts_with(counter)) << *line;
        double done = 0;
        int end = 0;
        ASSERT_EQ(sscanf(line->c_str() + counter.size(), "%lf MB of %lf MB)%n", &done, &total, &end), 2) << *line;
        EXPECT_EQ(static_cast<size_t>(end), line->size() - counter.size()) << *line;
        figures.push_back(done);
    }
    ASSERT_GE(figures.size(), 2u) << run.out;
    EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end()));
    EXPECT_GT(figures.back(), figures.front());
    EXPECT_LE(figures.back(), total);
    // At least the half sent before the pause had arrived.
    EXPECT_GE(figures.back() - figures.front(), 0.9);
    const std::string log = ReadFile(install_ + "/update/launcher.log");
    EXPECT_THAT(log, HasSubstr(*first));
    for (size_t i = 1; i < figures.size(); ++i) EXPECT_THAT(log, Not(HasSubstr(*(first + i))));
}

// --max-rate holds the whole run, every download together, to its limit:
// the bytes nginx sent for the run against the run's own wall time (which
// also holds its start and its checks, so the ratio can only come out
// lower), at two rates, in both forms of the option.
TEST_F(HeadlessTest, MaxRateHoldsTheWholeRunToItsLimit) {
    WriteFile(gameDataSource_ + "/audio/intro.ogg", MakeContent(3000000, 9, 'b'));
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    struct TRow {
        std::vector<std::string> options;
        double rate;
    } rows[] = {
        {{"--max-rate", "300k"}, 300000},
        {{"--max-rate=0.6M"}, 600000},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.options.back());
        RemoveTree(install_);
        server_->clearRequests();
        TLauncherRun run = RunWith(server_->baseUrl(), row.options);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(run.lines.back(), UP_TO_DATE);
        EXPECT_EQ(ReadFile(install_ + "/audio/intro.ogg"), MakeContent(3000000, 9, 'b'));
        unsigned long long bytes = 0;
        for (const TServed& served : server_->served()) {
            bytes += served.bytes;
        }
        ASSERT_GT(bytes, 3000000u);
        const double ratio = static_cast<double>(bytes) / run.seconds / row.rate;
        EXPECT_LE(ratio, 1.10) << bytes << " bytes in " << run.seconds << " s";
        EXPECT_GE(ratio, 0.70) << bytes << " bytes in " << run.seconds << " s";
    }
}

TEST_F(HeadlessTest, UnchangedSecondRunAsksOnlyForTheTwoStamps) {
    ASSERT_NO_FATAL_FAILURE(Install());
    const TTreeSnapshot before = InstallSnapshot();

    TLauncherRun run = Run();

    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_THAT(server_->requests(), ElementsAre(Get(PROGRAM_FOLDER + std::string("package.json.version")),
                                                 Get(GAME_DATA_FOLDER + std::string("assets.json.sha256"))));
    EXPECT_THAT(run.lines, ElementsAre("Checking for updates...", "Checking the program files...",
                                       "program 1.0: 0 of 1 files to update", "Checking the game data files...",
                                       "game data 1.0: 0 of " + std::to_string(GameData().size()) +
                                           " files to update",
                                       "Brevarn is up to date."));
    EXPECT_EQ(InstallSnapshot(), before);
}

TEST_F(HeadlessTest, ChangedReleaseFetchesOnlyChangedFilesAndRemovesDroppedOnes) {
    ASSERT_NO_FATAL_FAILURE(Install());
    // One byte different at the same size (only the hash tells), one file
    // longer, one new file in a new folder, two files dropped, one of them
    // the last of its folder.
    std::string field = GameData().at("maps/area1/field.map");
    field[1000] ^= 0x20;
    const std::map<std::string, std::string> changed = {
        {"maps/area1/field.map", field},
        {"locale/en/strings.txt", GameData().at("locale/en/strings.txt") + "one more line\n"},
        {"dlc/winter/snow.map", MakeContent(7000, 9, 't')},
    };
    for (const auto& [name, content] : changed) WriteFile(gameDataSource_ + "/" + name, content);
    RemoveTree(gameDataSource_ + "/maps/area1/cave");
    RemoveTree(gameDataSource_ + "/sound/theme.ogg");
    ASSERT_NO_FATAL_FAILURE(Publish("1.1"));

    TLauncherRun run = Run();

    ASSERT_EQ(run.exitCode, 0) << run.out;
    // The program channel did not change, so its list, stamp and version
    // stayed: one request for it, and only sizes are compared.
    std::vector<std::string> expectedRequests = {
        Get(PROGRAM_FOLDER + std::string("package.json.version")),
        Get(GAME_DATA_FOLDER + std::string("assets.json.sha256")),
        Get(GAME_DATA_FOLDER + std::string("assets.json")),
        Get(GAME_DATA_FOLDER + std::string("assets.json.sig")),
    };
    for (const update::TFile& file : ServerList(GAME_DATA_FOLDER, "assets.json").files)
        if (changed.count(file.localfile)) expectedRequests.push_back(Get(GAME_DATA_FOLDER + file.url));
    std::vector<std::string> requests = server_->requests();
    std::sort(expectedRequests.begin(), expectedRequests.end());
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, expectedRequests);

    EXPECT_THAT(run.lines, Contains("program 1.0: 0 of 1 files to update"));
    const size_t listed = GameData().size() - 2 + 1;
    EXPECT_THAT(run.lines, Contains("game data 1.1: 3 of " + std::to_string(listed) + " files to update"));
    EXPECT_EQ(WithPrefix(run.lines, "updated ").size(), changed.size());
    for (const auto& [name, content] : changed) {
        EXPECT_THAT(run.lines, Contains("updated " + name));
        EXPECT_EQ(ReadFile(install_ + "/" + name), content) << name;
    }
    EXPECT_THAT(WithPrefix(run.lines, "removed "),
                ::testing::UnorderedElementsAre("removed maps/area1/cave/cave.map (no longer in the update)",
                                                "removed sound/theme.ogg (no longer in the update)"));
    EXPECT_FALSE(Exists(install_ + "/maps/area1/cave"));
    EXPECT_FALSE(Exists(install_ + "/sound/theme.ogg"));
    EXPECT_TRUE(Exists(install_ + "/sound/steps/stone.ogg"));
    EXPECT_EQ(ReadFile(install_ + "/update/assets.json"), ReadFile(ServerPath(GAME_DATA_FOLDER + std::string("assets.json"))));
}

// A server that turns the launcher away, met with nothing installed, with a
// complete install or with one that misses a file: the refusal is said, and
// the run ends offline on a complete install that it leaves as it was, or
// fails with the refusal's text.
TEST_F(HeadlessTest, ARefusingServerEndsOfflineOrFailsByWhatIsInstalled) {
    enum class TRefusal { NO_CONNECTION, NOT_FOUND, CLOUDFLARE };
    struct TCase {
        const char* what;
        TRefusal refusal;
        bool install;
        const char* deleteFile;  // removed after the install, or null
        int exitCode;
        std::string lastLine;
    };
    const std::string noConnection =
        "FAILED: Brevarn could not connect to its update server, and the game is not installed yet. Please check "
        "your internet connection.";
    const TCase cases[] = {
        {"no connection, complete install", TRefusal::NO_CONNECTION, true, nullptr, 0,
         "Offline: the update could not be checked."},
        {"no connection, nothing installed", TRefusal::NO_CONNECTION, false, nullptr, 1, noConnection},
        {"stamps answered 404, nothing installed", TRefusal::NOT_FOUND, false, nullptr, 1,
         "FAILED: The update server has no Brevarn files yet, so the game cannot be installed. Please try again "
         "later."},
        {"challenge, nothing installed", TRefusal::CLOUDFLARE, false, nullptr, 1,
         "FAILED: The update server turned the launcher away (a security check on the server), so the game cannot "
         "be installed. Please try again later."},
        {"challenge, complete install", TRefusal::CLOUDFLARE, true, nullptr, 0,
         "Offline: the update could not be checked."},
        {"challenge, install missing a file", TRefusal::CLOUDFLARE, true, "models/hero.mesh", 1,
         "FAILED: The update server turned the launcher away (a security check on the server), and some game "
         "files are missing. Please try again later."},
    };
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // A site without the launcher's files, for the 404s.
    WriteFile(tmp_ + "/empty-site/index.html", "no launcher files here\n");
    const std::string stamp = std::string(PROGRAM_FOLDER) + "package.json.version";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(install_);
        if (c.install) {
            ASSERT_EQ(Run().exitCode, 0);
        }
        if (c.deleteFile) RemoveTree(install_ + "/" + c.deleteFile);
        const TTreeSnapshot before = InstallSnapshot();
        std::unique_ptr<TRefusingPort> refusing;
        std::unique_ptr<TNginx> refuser;
        std::string url;
        std::string error;
        switch (c.refusal) {
            case TRefusal::NO_CONNECTION:
                refusing = std::make_unique<TRefusingPort>();
                ASSERT_GT(refusing->port(), 0);
                url = "http://127.0.0.1:" + std::to_string(refusing->port()) + "/launcher/";
                break;
            case TRefusal::NOT_FOUND:
                refuser = std::make_unique<TNginx>(tmp_ + "/nginx-empty", tmp_ + "/empty-site");
                break;
            case TRefusal::CLOUDFLARE:
                refuser = std::make_unique<TNginx>(tmp_ + "/nginx-cloudflare", root_, TServeMode::CLOUDFLARE_STAMPS);
                break;
        }
        if (refuser) {
            ASSERT_TRUE(refuser->start(&error)) << error;
            url = refuser->baseUrl();
        }

        TLauncherRun run = Run(url);

        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        switch (c.refusal) {
            case TRefusal::NO_CONNECTION:
                EXPECT_THAT(run.lines, Contains(StartsWith("no connection: no connection to " + url + stamp + " (")));
                break;
            case TRefusal::NOT_FOUND:
                EXPECT_THAT(run.lines, Contains("no update on the server: the server answered 404: " + url + stamp));
                break;
            case TRefusal::CLOUDFLARE:
                EXPECT_THAT(run.lines,
                            Contains("refused by the server's Cloudflare check (let the update files through without "
                                     "a challenge): the server answered 403 (a Cloudflare challenge): " +
                                     url + stamp));
                break;
        }
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), c.lastLine);
        if (c.exitCode == 0) {
            EXPECT_EQ(InstallSnapshot(), before);
        }
        if (!c.install) {
            EXPECT_THAT(InstallSnapshot(), ElementsAre(::testing::Key("update/")));
        }
        if (c.refusal == TRefusal::NOT_FOUND) {
            // Both stamps are asked at once; after the program stamp failed,
            // nothing else may have been asked for.
            const std::vector<std::string> requests = refuser->requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests[0], "GET /launcher/" + stamp + " 404 " + AGENT);
            EXPECT_THAT(std::vector<std::string>(requests.begin() + 1, requests.end()),
                        ::testing::Each("GET /launcher/" + std::string(GAME_DATA_FOLDER) + "assets.json.sha256 404 " +
                                        AGENT));
        }
        if (c.refusal == TRefusal::CLOUDFLARE) {
            for (const std::string& request : refuser->requests()) EXPECT_THAT(request, HasSubstr(" 403 "));
        }
    }
}

TEST_F(HeadlessTest, TamperedListOnTheServerChangesNothing) {
    struct TCase {
        const char* list;  // the list to tamper with, below the base URL
        std::string lastLine;
    };
    const TCase cases[] = {
        {"brevarn-mac-current/package.json",
         "FAILED: The program list is not signed by Brevarn. Nothing was changed."},
        {"assets-current/assets.json",
         "FAILED: The game data list is not signed by Brevarn. Nothing was changed."},
    };
    ASSERT_NO_FATAL_FAILURE(Install());
    WriteFile(programSource_ + "/Brevarn", MarkerScript("game") + "# 1.1\n", 0755);
    WriteFile(gameDataSource_ + "/credits.txt", "Brevarn 1.1\n");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.list);
        ASSERT_NO_FATAL_FAILURE(Publish("1.1"));
        // One byte of the version text: the list stays valid JSON and claims 1.2.
        const std::string path = ServerPath(c.list);
        std::string list = ReadFile(path);
        const size_t at = list.find("1.1");
        ASSERT_NE(at, std::string::npos);
        list[at + 2] = '2';
        WriteFile(path, list);
        const TTreeSnapshot before = InstallSnapshot();

        TLauncherRun run = Run();

        EXPECT_EQ(run.exitCode, 1) << run.out;
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), c.lastLine);
        EXPECT_THAT(run.lines, Not(Contains(StartsWith("updated "))));
        EXPECT_EQ(InstallSnapshot(), before);
        // Undo, so that the next case starts from an honest release.
        list[at + 2] = '1';
        WriteFile(path, list);
    }
}

TEST_F(HeadlessTest, DamagedPackedFileIsRefusedAndTheOldFileKept) {
    ASSERT_NO_FATAL_FAILURE(Install());
    const std::string name = "models/hero.mesh";
    WriteFile(gameDataSource_ + "/" + name, MakeContent(40000, 60, 'b'));
    ASSERT_NO_FATAL_FAILURE(Publish("1.1"));
    const std::string packed = ServerPath(PackedPath(name));
    std::string bytes = ReadFile(packed);
    ASSERT_GT(bytes.size(), 100u);
    bytes[bytes.size() / 2] ^= 0x01;
    WriteFile(packed, bytes);
    const std::string savedList = ReadFile(install_ + "/update/assets.json");

    TLauncherRun run = Run();

    EXPECT_EQ(run.exitCode, 1) << run.out;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), "FAILED: The update could not be installed: " + name + ": the download is damaged");
    EXPECT_EQ(ReadFile(install_ + "/" + name), GameData().at(name));
    EXPECT_FALSE(Exists(install_ + "/" + name + ".part"));
    // Nothing was saved, so the next run still sees release 1.1 as new.
    EXPECT_EQ(ReadFile(install_ + "/update/assets.json"), savedList);
}

TEST_F(HeadlessTest, UpdatedLauncherFileEndsWithExitCode2AndStartsNothing) {
    WriteFile(programSource_ + "/" + LAUNCHER_FILE, MarkerScript("launcher"), 0755);
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    struct TStep {
        const char* what;
        const char* republish;  // version to publish with a changed launcher, or null
        int exitCode;
    };
    const TStep steps[] = {
        {"first install brings the launcher file", nullptr, 2},
        {"nothing changed", nullptr, 0},
        {"a new launcher file", "1.1", 2},
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.republish) {
            WriteFile(programSource_ + "/" + LAUNCHER_FILE, MarkerScript("launcher") + "# new\n", 0755);
            ASSERT_NO_FATAL_FAILURE(Publish(step.republish));
        }

        TLauncherRun run = Run();

        EXPECT_EQ(run.exitCode, step.exitCode) << run.out;
        EXPECT_EQ(ReadFile(install_ + "/" + LAUNCHER_FILE), ReadFile(programSource_ + "/" + LAUNCHER_FILE));
        EXPECT_EQ(FileMode(install_ + "/" + LAUNCHER_FILE), 0755u);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), "Brevarn is up to date.");
        ExpectNothingStarted();
    }
}

// What a CDN in front of the server needs: stamps, lists and signatures are
// revalidated every time, packed files (a name never changes its content)
// are kept for good, and the publishing tool's bookkeeping is not served.
TEST_F(HeadlessTest, TheServerConfigurationCachesOnlyPackedFilesAndHidesTheBookkeeping) {
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string base = "/launcher/";
    for (const std::string& path :
         {std::string(PROGRAM_FOLDER) + "package.json.version", std::string(PROGRAM_FOLDER) + "package.json",
          std::string(PROGRAM_FOLDER) + "package.json.sig", std::string(GAME_DATA_FOLDER) + "assets.json.sha256",
          std::string(GAME_DATA_FOLDER) + "assets.json", std::string(GAME_DATA_FOLDER) + "assets.json.sig"}) {
        const std::string head = server_->head(base + path);
        EXPECT_THAT(head, StartsWith("HTTP/1.1 200 ")) << path;
        EXPECT_THAT(head, HasSubstr("\r\nCache-Control: no-cache\r\n")) << path << "\n" << head;
    }
    const std::string packed = PackedPath("credits.txt");
    const std::string head = server_->head(base + packed);
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 ")) << packed;
    EXPECT_THAT(head, HasSubstr("\r\nCache-Control: public, max-age=31536000, immutable\r\n")) << head;
    for (const char* folder : {PROGRAM_FOLDER, GAME_DATA_FOLDER}) {
        for (const char* name : {"index", "signing-key.pub"}) {
            const std::string path = std::string(folder) + ".brevarn-publish/" + name;
            ASSERT_TRUE(Exists(ServerPath(path))) << path;
            EXPECT_THAT(server_->head(base + path), StartsWith("HTTP/1.1 404 ")) << path;
        }
    }
}

// A fresh client that asks while a release is being put in place, between
// the game data list and its signature, meets a list its old signature does
// not fit. It fails once without saving anything, and its next run installs
// the new release.
TEST_F(HeadlessTest, AFreshClientCaughtBetweenListAndSignatureRecoversOnItsNextRun) {
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    WriteFile(gameDataSource_ + "/credits.txt", "Brevarn 1.1\n");
    const std::string list = ServerPath(std::string(GAME_DATA_FOLDER) + "assets.json");
    TLauncherRun caught;
    TTreeSnapshot afterCaught;
    ASSERT_NO_FATAL_FAILURE(Publish("1.1", [&](const std::string& placed) {
        if (placed == list) {
            caught = Run();
            afterCaught = Snapshot(install_);
        }
    }));

    EXPECT_EQ(caught.exitCode, 1) << caught.out;
    ASSERT_FALSE(caught.lines.empty());
    EXPECT_EQ(caught.lines.back(), "FAILED: The game data list is not signed by Brevarn. Nothing was changed.");
    std::set<std::string> left;
    for (const auto& [path, content] : afterCaught) left.insert(path);
    EXPECT_EQ(left, (std::set<std::string>{"update/", "update/launcher.log"}));

    TLauncherRun next = Run();

    ASSERT_EQ(next.exitCode, 0) << next.out;
    EXPECT_EQ(ReadFile(install_ + "/credits.txt"), "Brevarn 1.1\n");
    EXPECT_THAT(next.lines, Contains("game data 1.1: " + std::to_string(GameData().size()) + " of " +
                                     std::to_string(GameData().size()) + " files to update"));
}

// An upload in the wrong order, or a cache that keeps the lists longer than
// the stamps, serves the new stamps with the old lists. The run in between
// installs nothing and keeps its state; once the lists arrive, the next run
// installs the new release instead of taking the saved lists for it.
TEST_F(HeadlessTest, NewStampsServedBeforeTheirListsDelayTheUpdateByOneRunOnly) {
    const std::string studio = tmp_ + "/studio/published";
    const auto publishInto = [&](const std::string& version) {
        std::string error;
        ASSERT_TRUE(PublishDevRelease({.programSource = programSource_,
                                       .gameDataSource = gameDataSource_,
                                       .root = studio,
                                       .version = version,
                                       .preset = 1},
                                      &error))
            << error;
    };
    const auto upload = [&](const std::vector<std::string>& paths) {
        for (const std::string& path : paths)
            fs::copy(studio + "/launcher/" + path, ServerPath(path),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    };
    const std::string program = PROGRAM_FOLDER, gameData = GAME_DATA_FOLDER;
    ASSERT_NO_FATAL_FAILURE(publishInto("1.0"));
    fs::create_directories(root_);
    fs::copy(studio, root_, fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(Run().exitCode, 0);
    WriteFile(programSource_ + "/Brevarn", MarkerScript("game") + "# 1.1\n", 0755);
    WriteFile(gameDataSource_ + "/credits.txt", "Brevarn 1.1\n");
    ASSERT_NO_FATAL_FAILURE(publishInto("1.1"));
    upload({program + "files", gameData + "files", program + "package.json.version", gameData + "assets.json.sha256"});
    const TTreeSnapshot before = InstallSnapshot();

    TLauncherRun between = Run();

    ASSERT_EQ(between.exitCode, 0) << between.out;
    const std::string count = std::to_string(GameData().size());
    EXPECT_THAT(between.lines, Contains("program 1.0: 0 of 1 files to update"));
    EXPECT_THAT(between.lines, Contains("game data 1.0: 0 of " + count + " files to update"));
    for (const char* label : {"program", "game data"})
        EXPECT_THAT(between.lines, Contains(std::string("the ") + label +
                                            " stamp on the server names another list than the one served (an "
                                            "outdated copy on the way?); the list is asked for again next time"));
    EXPECT_EQ(between.lines.back(), UP_TO_DATE);
    EXPECT_EQ(InstallSnapshot(), before);

    upload({program + "package.json", program + "package.json.sig", gameData + "assets.json",
            gameData + "assets.json.sig"});
    TLauncherRun after = Run();

    ASSERT_EQ(after.exitCode, 0) << after.out;
    EXPECT_THAT(after.lines, Contains("program 1.1: 1 of 1 files to update"));
    EXPECT_THAT(after.lines, Contains("game data 1.1: 1 of " + count + " files to update"));
    EXPECT_EQ(ReadFile(install_ + "/Brevarn"), MarkerScript("game") + "# 1.1\n");
    EXPECT_EQ(ReadFile(install_ + "/credits.txt"), "Brevarn 1.1\n");
}

// HTTPS as players meet it: nginx with TLS and HTTP/2, certificates of a
// test authority that only the test launcher is told to trust.
class HttpsTest : public HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        if (IsSkipped()) return;
        certificates_ = tmp_ + "/certificates";
        ASSERT_TRUE(MakeTestCertificates(certificates_));
        trusted_ = certificates_ + "/ca.pem";
    }

    // A new server (stopping the previous one) with the named certificate.
    void ServeTls(const std::string& certificate) {
        server_ = std::make_unique<TNginx>(tmp_ + "/nginx-" + std::to_string(++servers_), root_);
        server_->useTls(certificates_ + "/" + certificate + ".pem", certificates_ + "/" + certificate + ".key");
    }

    std::string certificates_, trusted_;
    int servers_ = 0;
};

const char NOT_INSTALLED[] =
    "FAILED: Brevarn could not connect to its update server, and the game is not installed yet. Please check "
    "your internet connection.";

TEST_F(HttpsTest, ReleaseInstallsOverHttp2WithATrustedCertificate) {
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    ServeTls("server");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_THAT(server_->baseUrl(), StartsWith("https://127.0.0.1:"));

    TLauncherRun run = Run(server_->baseUrl(), trusted_);

    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.lines.back(), "Brevarn is up to date.");
    for (const auto& [name, content] : GameData()) EXPECT_EQ(ReadFile(install_ + "/" + name), content) << name;
    const std::vector<std::string> requests = server_->requests();
    EXPECT_EQ(requests.size(), 6 + GameData().size() + 1);
    for (const std::string& request : requests) EXPECT_THAT(request, HasSubstr(" 200 " + std::string(AGENT)));
    // nginx offers HTTP/2 during the TLS handshake; every request used it.
    EXPECT_THAT(server_->protocols(), ::testing::Each(std::string("HTTP/2.0")));
    EXPECT_EQ(server_->protocols().size(), requests.size());
    // One connection for the whole run.
    EXPECT_EQ(server_->connections().size(), 1u);

    server_->clearRequests();
    run = Run(server_->baseUrl(), trusted_);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(server_->requests().size(), 2u);
}

// A file far larger than the download-ahead budget costs the launcher no more
// memory than a small one: it is unpacked straight into its ".part" file.
TEST_F(HeadlessTest, PeakMemoryDoesNotGrowWithAFilesSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "resident memory under a sanitizer says nothing about the launcher's own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "resident memory under a sanitizer says nothing about the launcher's own";
#endif
#endif
    constexpr size_t SIZE = size_t{256} << 20;
    WriteFile(gameDataSource_ + "/movies/intro.bin", std::string(SIZE, '\0'));
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const TLauncherRun run = Run();
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(std::filesystem::file_size(install_ + "/movies/intro.bin"), SIZE);
    EXPECT_LT(run.peakKb, 128 * 1024) << "peak resident memory in KiB";
}

// Plain HTTP keeps its connection alive: each run opens one.
TEST_F(HeadlessTest, EveryRequestOfARunUsesOneConnection) {
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    TLauncherRun run = Run();
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(server_->requests().size(), 6 + GameData().size() + 1);
    EXPECT_EQ(server_->connections().size(), 1u);

    server_->clearRequests();
    run = Run();
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(server_->requests().size(), 2u);
    EXPECT_EQ(server_->connections().size(), 1u);
}

// A certificate the launcher cannot trust is a failed connection: the
// offline course with its texts, and nothing installed or asked for.
TEST_F(HttpsTest, UntrustedCertificatesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    const struct {
        const char* name;
        const char* certificate;
        bool testLauncher;
    } cases[] = {
        {"signed by an authority nobody trusts", "stranger", true},
        {"for another host name", "other-host", true},
        {"of the test authority, seen by the shipped launcher", "server", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(install_);
        ServeTls(c.certificate);
        ASSERT_NO_FATAL_FAILURE(StartServer());

        TLauncherRun run = Run(server_->baseUrl(), c.testLauncher ? trusted_ : "");

        EXPECT_EQ(run.exitCode, 1) << run.out;
        ASSERT_FALSE(run.lines.empty());
        // Told apart from a missing connection: the cure is another one.
        EXPECT_EQ(run.lines.back(),
                  "FAILED: The update server's certificate could not be verified, so the game cannot be installed. "
                  "Please check the computer's date and time, or try another network.");
        const std::string stampUrl = server_->baseUrl() + PROGRAM_FOLDER + "package.json.version";
        EXPECT_THAT(run.lines, Contains(StartsWith("no trusted connection: the server's certificate cannot be "
                                                   "verified: " + stampUrl + " (")));
        EXPECT_THAT(InstallSnapshot(), ElementsAre(::testing::Key("update/")));
        EXPECT_THAT(server_->requests(), ElementsAre());
    }

    // An installed game stays playable when the certificate turns untrusted.
    ServeTls("server");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(Run(server_->baseUrl(), trusted_).exitCode, 0);
    const TTreeSnapshot installed = InstallSnapshot();
    ServeTls("stranger");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    TLauncherRun run = Run(server_->baseUrl(), trusted_);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.lines.back(), "Offline: the update could not be checked.");
    EXPECT_THAT(run.lines, Contains(StartsWith("no trusted connection: the server's certificate cannot be verified: ")));
    EXPECT_EQ(InstallSnapshot(), installed);
}

// A redirect may move a request within HTTPS, never to plain HTTP or to
// another scheme.
TEST_F(HttpsTest, RedirectsLeaveHttpsOnlyForHttps) {
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    const std::string stamp = std::string("/launcher/") + PROGRAM_FOLDER + "package.json.version";
    WriteFile(root_ + "/moved/package.json.version", ReadFile(root_ + stamp));
    TNginx plain(tmp_ + "/nginx-plain", root_);
    std::string error;
    ASSERT_TRUE(plain.start(&error)) << error;
    TRefusingPort refusing;
    ASSERT_GT(refusing.port(), 0);

    const struct {
        const char* name;
        std::string location;
        bool installs;
    } cases[] = {
        {"to another path over HTTPS", "/moved/package.json.version", true},
        {"to plain HTTP", "http://127.0.0.1:" + std::to_string(plain.port()) + stamp, false},
        {"to FTP", "ftp://127.0.0.1:" + std::to_string(refusing.port()) + "/package.json.version", false},
        {"to a local file", "file://" + root_ + stamp, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(install_);
        ServeTls("server");
        server_->redirect(stamp, c.location);
        ASSERT_NO_FATAL_FAILURE(StartServer());
        plain.clearRequests();

        TLauncherRun run = Run(server_->baseUrl(), trusted_);

        if (c.installs) {
            EXPECT_EQ(run.exitCode, 0) << run.out;
            EXPECT_TRUE(Exists(install_ + "/Brevarn"));
            continue;
        }
        EXPECT_EQ(run.exitCode, 1) << run.out;
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), NOT_INSTALLED);
        EXPECT_THAT(run.lines, Contains("no connection: the download broke off: " + server_->baseUrl() +
                                        PROGRAM_FOLDER + "package.json.version"));
        EXPECT_FALSE(Exists(install_ + "/Brevarn"));
        EXPECT_THAT(plain.requests(), ElementsAre());
    }
}

}  // namespace
}  // namespace e2e
