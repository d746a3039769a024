// The update run end to end: releases published with the publishing library,
// served on 127.0.0.1 by an in-process server, installed into temporary
// folders through update::RunUpdate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "tests/support/dev_release.h"
#include "tests/support/files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_folder.h"
#include "tools/publish/publish.h"
#include "tools/publish/signing.h"
#include "update/download_ahead.h"
#include "update/http.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/state.h"
#include "update/testing.h"
#include "update/updater.h"

namespace fs = std::filesystem;

namespace {

const std::string UNTOUCHED = "message before the run";
const std::string DEFAULT_EXECUTABLE = "default executable";

const std::string PROGRAM_FOLDER = "brevarn-mac-current/";
const std::string PROGRAM_STAMP = "brevarn-mac-current/package.json.version";
const std::string PROGRAM_LIST = "brevarn-mac-current/package.json";
const std::string PROGRAM_SIG = "brevarn-mac-current/package.json.sig";
const std::string DATA_FOLDER = "assets-current/";
const std::string DATA_STAMP = "assets-current/assets.json.sha256";
const std::string DATA_LIST = "assets-current/assets.json";
const std::string DATA_SIG = "assets-current/assets.json.sig";

using TStrings = std::vector<std::string>;
using TTree = std::map<std::string, std::string>;

using support::ReadFile;
using support::WriteFile;

// Where the server's files are, below its root: the base URL's path.
const std::string BASE_PATH = "/launcher/";

// A path's own file as a server or the line can spoil it.
const support::TScriptedAnswer BROKEN_OFF = support::FromFile(support::TScriptedAnswer::BREAK_OFF);
const support::TScriptedAnswer BROKEN_OFF_ONCE = [] {
    support::TScriptedAnswer answer = BROKEN_OFF;
    answer.once = true;
    return answer;
}();
const support::TScriptedAnswer STALLED = support::FromFile(support::TScriptedAnswer::STALL);
const support::TScriptedAnswer COMPRESSED = [] {
    support::TScriptedAnswer answer = support::FromFile(support::TScriptedAnswer::WHOLE);
    answer.headers.push_back("Content-Encoding: gzip");
    return answer;
}();
// For Range requests: the whole file, or a continuation from a byte later.
const support::TScriptedAnswer IGNORING_RANGE =
    support::FromFile(support::TScriptedAnswer::WHOLE, support::TScriptedAnswer::IGNORED);
const support::TScriptedAnswer WRONG_RANGE =
    support::FromFile(support::TScriptedAnswer::WHOLE, support::TScriptedAnswer::SHIFTED);
// The right continuation with more bytes after it: counted in its length, or
// ending only as the connection closes.
const support::TScriptedAnswer OVERRUN_RANGE =
    support::FromFile(support::TScriptedAnswer::WHOLE, support::TScriptedAnswer::OVERRUN);
const support::TScriptedAnswer OVERRUN_RANGE_UNTIL_CLOSED = [] {
    support::TScriptedAnswer answer = OVERRUN_RANGE;
    answer.noContentLength = true;
    return answer;
}();

// Every file below `folder` with its content, and every folder as "name/".
TTree Tree(const fs::path& folder) {
    TTree tree;
    if (!fs::exists(folder)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        if (entry.is_directory())
            tree[name + "/"] = "";
        else
            tree[name] = ReadFile(entry.path());
    }
    return tree;
}

TTree WithoutFolders(TTree tree) {
    std::erase_if(tree, [](const auto& item) { return item.first.ends_with("/"); });
    return tree;
}

// The status lines with the repeats of a file's "Updating" line (said again
// as its figure grows) left out, so that one line per file remains.
TStrings WithoutRepeats(const TStrings& statuses) {
    TStrings lines;
    for (const std::string& line : statuses) {
        const size_t counter = line.find(" (");
        const bool repeat = line.starts_with("Updating ") && counter != std::string::npos && !lines.empty() &&
                            lines.back().starts_with(line.substr(0, counter + 2));
        if (!repeat) lines.push_back(line);
    }
    return lines;
}

bool Contains(const TStrings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The disk-space line's figures depend on the disk the test runs on; the
// line keeps its place.
TStrings WithoutDiskFigures(TStrings lines) {
    for (std::string& line : lines) {
        if (line.starts_with("disk space: ")) line = "disk space: <figures>";
    }
    return lines;
}

std::vector<unsigned char> HexBytes(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct TKey {
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> exponent;
};

// The key of a ".pub" file.
TKey PubKey(const std::string& path) {
    TKey parsed;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("modulus=")) {
            parsed.modulus = HexBytes(line.substr(8));
        }
        if (line.starts_with("exponent=")) {
            parsed.exponent = HexBytes(line.substr(9));
        }
    }
    return parsed;
}

// The public half of the development key that signs the fixtures.
const TKey& DevKey() {
    static const TKey key = PubKey(support::DEV_PUB);
    return key;
}

// Incompressible bytes, so the packed file arrives in several pieces.
std::string NoiseBytes(size_t size) {
    std::mt19937 generator(20240611);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Everything the run said, in the order it said it.
struct TRunRecord {
    int result = -1;
    std::string message = UNTOUCHED;
    std::string executable = DEFAULT_EXECUTABLE;
    std::string playable = UNTOUCHED;
    TStrings statuses;
    TStrings logs;
    std::vector<std::pair<unsigned long long, unsigned long long>> progress;
    TStrings events;  // "status ...", "log ..." and "progress <done>/<total>"
};

enum class TRefusal { NO_CONNECTION, NOT_FOUND, CLOUDFLARE };

// Which callbacks a run gets; the others stay empty.
enum TCallbacks : unsigned { NO_CALLBACKS = 0, STATUS = 1, PROGRESS = 2, LOG = 4, ALL_CALLBACKS = 7 };

class RunUpdateTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(work_ / "installs"); }

    void TearDown() override { server_.reset(); }

    // A fresh scene for the next row of a table: nothing published, nothing
    // installed.
    void Reset() {
        server_.reset();
        for (const auto& entry : fs::directory_iterator(work_)) fs::remove_all(entry.path());
        fs::create_directories(work_ / "installs");
    }

    // The next row on the same release: a new server, nothing installed.
    void NewScene() {
        fs::remove_all(work_ / "installs");
        fs::create_directories(work_ / "installs");
        StartServer();
    }

    fs::path ProgramSource() const { return work_ / "program"; }
    fs::path DataSource() const { return work_ / "data"; }
    fs::path Root() const { return work_ / "server"; }
    fs::path Install(const std::string& name = "install") const { return work_ / "installs" / name; }
    fs::path State(const std::string& file, const std::string& install = "install") const {
        return Install(install) / "update" / file;
    }
    fs::path Published(const std::string& path) const { return Root() / "launcher" / path; }

    // The game program is runnable, as the publishing tool requires of the
    // file a list names for Play.
    void Program(const std::string& name, const std::string& content) {
        WriteFile(ProgramSource() / name, content);
        if (name == "Brevarn") fs::permissions(ProgramSource() / name, fs::perms::owner_exec, fs::perm_options::add);
    }
    void Data(const std::string& name, const std::string& content) { WriteFile(DataSource() / name, content); }

    // Small files in both channels: "data/map.dat" is large enough to arrive
    // in several pieces, "empty.txt" arrives in none.
    void StandardRelease() {
        Program("Brevarn", "game program 1");
        Program("empty.txt", "");
        Program("lib/engine.dylib", "engine 1");
        Data("data/map.dat", NoiseBytes(65536));
        Data("data/text.txt", "hello");
    }

    void Publish(const std::string& version = "1.0", const std::string& executable = "Brevarn") {
        publish::TReleaseOptions options;
        options.keyPath = support::DEV_KEY;
        options.programSource = ProgramSource().string();
        options.gameDataSource = DataSource().string();
        options.root = Root().string();
        options.version = version;
        options.executable = executable;
        options.preset = 1;
        options.chunkThreshold = chunkThreshold_;
        publish::TChannelReport program;
        publish::TChannelReport gameData;
        std::string error;
        ASSERT_TRUE(publish::PublishRelease(options, &program, &gameData, &error)) << error;
    }

    // Publishes the game data channel again with an "executable" of its own.
    void PublishDataExecutable(const std::string& version, const std::string& executable) {
        publish::TChannelOptions options;
        options.keyPath = support::DEV_KEY;
        options.sourceDir = DataSource().string();
        options.outDir = Published(DATA_FOLDER).string();
        options.listName = "assets.json";
        options.stampName = "assets.json.sha256";
        options.version = version;
        options.executable = executable;
        options.preset = 1;
        publish::TChannelReport report;
        std::string error;
        ASSERT_TRUE(publish::PublishChannel(options, &report, &error)) << error;
    }

    update::TManifest PublishedList(const std::string& path) const {
        update::TManifest manifest;
        std::string error;
        EXPECT_TRUE(update::ParseManifest(ReadFile(Published(path)), &manifest, &error)) << error;
        return manifest;
    }

    // The files of both published lists in the order the run installs them,
    // each with its address relative to the base URL.
    std::vector<std::pair<std::string, update::TFile>> PublishedFiles() const {
        std::vector<std::pair<std::string, update::TFile>> files;
        for (const update::TFile& file : PublishedList(PROGRAM_LIST).files) files.emplace_back(PROGRAM_FOLDER, file);
        for (const update::TFile& file : PublishedList(DATA_LIST).files) files.emplace_back(DATA_FOLDER, file);
        return files;
    }

    // Files at least this large get chunks (the publisher's own default).
    uint64_t chunkThreshold_ = publish::DEFAULT_CHUNK_THRESHOLD;

    void StartServer() {
        server_ = std::make_unique<support::TScriptedServer>(Root().string());
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
    }

    // The server's paths below here are relative to the base URL.
    std::string BaseUrl() const { return server_->url(BASE_PATH); }
    void Answer(const std::string& path, const support::TScriptedAnswer& answer) {
        server_->script(BASE_PATH + path, answer);
    }
    TStrings Requests() const {
        TStrings paths;
        for (const std::string& target : server_->requests())
            paths.push_back(target.starts_with(BASE_PATH) ? target.substr(BASE_PATH.size()) : target);
        return paths;
    }
    TStrings Ranges(const std::string& path) const { return server_->ranges(BASE_PATH + path); }

    void Refuse(TRefusal refusal) {
        if (refusal == TRefusal::NO_CONNECTION) server_->stop();
        for (const std::string& stamp : {PROGRAM_STAMP, DATA_STAMP}) {
            if (refusal == TRefusal::NOT_FOUND) Answer(stamp, support::NotFound());
            if (refusal == TRefusal::CLOUDFLARE) Answer(stamp, support::CloudflareChallenge());
        }
    }

    // The log line of a failed request for the program stamp.
    void ExpectStampFailureLine(const std::string& line, TRefusal refusal) const {
        const std::string url = BaseUrl() + PROGRAM_STAMP;
        switch (refusal) {
            case TRefusal::NO_CONNECTION:
                EXPECT_TRUE(line.starts_with("no connection: no connection to " + url + " (")) << line;
                EXPECT_TRUE(line.ends_with(")")) << line;
                break;
            case TRefusal::NOT_FOUND:
                EXPECT_EQ(line, "no update on the server: the server answered 404: " + url);
                break;
            case TRefusal::CLOUDFLARE:
                EXPECT_EQ(line,
                          "refused by the server's Cloudflare check (let the update files through without a "
                          "challenge): the server answered 403 (a Cloudflare challenge): " +
                              url);
                break;
        }
    }

    // The requests of a run whose program stamp failed. The game data stamp
    // went out with it and may have reached the server; it is left out, and
    // nothing else may follow.
    TStrings RequestsAfterAFailedProgramStamp() const {
        TStrings requests = Requests();
        if (requests.size() > 1 && requests[1] == DATA_STAMP) requests.erase(requests.begin() + 1);
        return requests;
    }

    // The installed files the server was asked for, by their list names.
    TStrings Fetched() const {
        std::map<std::string, std::string> names;
        for (const auto& [folder, file] : PublishedFiles()) names[folder + file.url] = file.localfile;
        TStrings fetched;
        for (const std::string& request : Requests())
            if (auto found = names.find(request); found != names.end()) fetched.push_back(found->second);
        return fetched;
    }

    TRunRecord Run(const std::string& install = "install", unsigned callbacks = ALL_CALLBACKS) const {
        update::TUpdaterConfig config;
        config.baseUrl = baseUrl_.empty() ? BaseUrl() : baseUrl_;
        config.repair = repair_;
        config.pause = pause_;
        config.installFolder = disk::Wide(Install(install).string());
        config.keyModulus = key_.modulus.data();
        config.keyModulusSize = key_.modulus.size();
        config.keyExponent = key_.exponent.data();
        config.keyExponentSize = key_.exponent.size();
        if (!nextKey_.modulus.empty()) {
            config.nextKeyModulus = nextKey_.modulus.data();
            config.nextKeyModulusSize = nextKey_.modulus.size();
            config.nextKeyExponent = nextKey_.exponent.data();
            config.nextKeyExponentSize = nextKey_.exponent.size();
        }
        TRunRecord record;
        update::TUpdaterEvents events;
        if (callbacks & STATUS) {
            events.status = [this, &record](const std::string& line) {
                record.statuses.push_back(line);
                record.events.push_back("status " + line);
                if (onStatus_) onStatus_(line);
            };
        }
        if (callbacks & LOG) {
            events.log = [&record](const std::string& line) {
                record.logs.push_back(line);
                record.events.push_back("log " + line);
            };
        }
        if (callbacks & PROGRESS) {
            events.progress = [&record](unsigned long long done, unsigned long long total) {
                record.progress.emplace_back(done, total);
                record.events.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
            };
        }
        record.result = update::RunUpdate(config, events, &record.message, &record.executable, &record.playable);
        if (record.result == update::RESULT_OFFLINE) {
            // Why the server could not be asked, as the log has it.
            EXPECT_NE(record.message, UNTOUCHED);
            if (callbacks & LOG) {
                EXPECT_NE(std::find(record.logs.begin(), record.logs.end(), record.message), record.logs.end())
                    << record.message;
            }
            EXPECT_EQ(record.playable, UNTOUCHED);
        } else if (record.result != update::RESULT_FAILED) {
            EXPECT_EQ(record.message, UNTOUCHED);
            EXPECT_EQ(record.playable, UNTOUCHED);
        }
        return record;
    }

    // A first run that installs everything published.
    void InstallRelease(const std::string& install = "install") {
        const TRunRecord record = Run(install);
        ASSERT_EQ(record.result, update::RESULT_UP_TO_DATE) << record.message;
    }

    // Memory-backed when possible: every installed and saved file is flushed
    // to stable storage, which a disk makes slow.
    support::TTempFolder folder_{support::TTempFolder::IN_MEMORY};
    const fs::path work_ = folder_.path();
    std::unique_ptr<support::TScriptedServer> server_;
    // Called with every status line, on the run's thread, after it is recorded.
    std::function<void(const std::string&)> onStatus_;
    // When set, the runs' base URL instead of the server's.
    std::string baseUrl_;
    bool repair_ = false;
    // When set, the runs' pause flag.
    const std::atomic<bool>* pause_ = nullptr;
    // The keys the runs trust; no next key when its modulus is empty.
    TKey key_ = DevKey();
    TKey nextKey_;
};

TEST_F(RunUpdateTest, FirstRunFetchesBothListsThenEveryFileInOrder) {
    StandardRelease();
    Publish();
    StartServer();

    const TRunRecord run = Run();

    EXPECT_EQ(run.result, update::RESULT_UP_TO_DATE);
    EXPECT_EQ(run.executable, "Brevarn");
    const auto files = PublishedFiles();
    ASSERT_EQ(files.size(), 5u);

    TStrings statuses = {"Checking for updates...", "Downloading the program list...", "Checking the program files...",
                         "Downloading the game data list...", "Checking the game data files..."};
    TStrings logs = {"Checking for updates...",
                     "Downloading the program list...",
                     "Checking the program files...",
                     "program 1.0: 3 of 3 files to update",
                     "Downloading the game data list...",
                     "Checking the game data files...",
                     "game data 1.0: 2 of 2 files to update",
                     "disk space: <figures>"};
    // Both stamps at once, then the lists.
    TStrings requests = {PROGRAM_STAMP, DATA_STAMP, PROGRAM_LIST, PROGRAM_SIG, DATA_LIST, DATA_SIG};
    // The packed files add up to 0.06 MB, all but 14 bytes of it the map.
    const TStrings updating = {"Updating 1 of 5 (0.0 MB of 0.1 MB)", "Updating 2 of 5 (0.0 MB of 0.1 MB)",
                               "Updating 3 of 5 (0.0 MB of 0.1 MB)", "Updating 4 of 5 (0.0 MB of 0.1 MB)",
                               "Updating 5 of 5 (0.1 MB of 0.1 MB)"};
    for (size_t i = 0; i < files.size(); ++i) {
        statuses.push_back(updating[i]);
        logs.push_back(updating[i]);
        logs.push_back("updated " + files[i].second.localfile);
        requests.push_back(files[i].first + files[i].second.url);
    }
    statuses.push_back("Brevarn is up to date.");
    logs.push_back("Brevarn is up to date.");
    EXPECT_EQ(WithoutRepeats(run.statuses), statuses);
    ASSERT_GT(run.statuses.size(), 5u);
    EXPECT_TRUE(run.statuses[5].starts_with("Updating 1 of 5 (0.0 MB of ")) << run.statuses[5];
    EXPECT_EQ(WithoutDiskFigures(run.logs), logs);
    EXPECT_EQ(Requests(), requests);

    // The game as published, and the state that vouches for it: lists as
    // served, signatures and stamps without their line ends.
    TTree expected = Tree(ProgramSource());
    expected.merge(Tree(DataSource()));
    TTree installed = WithoutFolders(Tree(Install()));
    for (const std::string& path : {PROGRAM_LIST, DATA_LIST})
        expected["update/" + fs::path(path).filename().string()] = ReadFile(Published(path));
    for (const std::string& path : {PROGRAM_SIG, PROGRAM_STAMP, DATA_SIG, DATA_STAMP}) {
        const std::string published = ReadFile(Published(path));
        ASSERT_TRUE(published.ends_with("\n")) << path;
        expected["update/" + fs::path(path).filename().string()] = published.substr(0, published.size() - 1);
    }
    EXPECT_EQ(installed, WithoutFolders(expected));
}

TEST_F(RunUpdateTest, ProgressCountsPackedBytesFromTheFirstPieceToTheTotal) {
    StandardRelease();
    Publish();
    StartServer();

    const TRunRecord run = Run();

    ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE);
    unsigned long long total = 0;
    for (const auto& [folder, file] : PublishedFiles()) total += file.packedsize;
    ASSERT_FALSE(run.progress.empty());
    EXPECT_EQ(run.progress.back(), std::make_pair(total, total));
    for (size_t i = 0; i < run.progress.size(); ++i) {
        EXPECT_EQ(run.progress[i].second, total) << i;
        if (i > 0) {
            EXPECT_GE(run.progress[i].first, run.progress[i - 1].first) << i;
        }
    }

    // No report before the first file's download has delivered a piece.
    const auto firstUpdating = std::find_if(run.events.begin(), run.events.end(),
                                            [](const std::string& e) { return e.starts_with("status Updating 1 of"); });
    const auto firstProgress = std::find_if(run.events.begin(), run.events.end(),
                                            [](const std::string& e) { return e.starts_with("progress "); });
    EXPECT_LT(firstUpdating, firstProgress);
    EXPECT_GT(run.progress.front().first, 0u);
    EXPECT_LE(run.progress.front().first, PublishedFiles().front().second.packedsize);

    // After each installed file the sum of the packed sizes so far; within the
    // large file, reports from the arriving pieces.
    unsigned long long done = 0;
    bool reportedWithinAFile = false;
    for (const auto& [folder, file] : PublishedFiles()) {
        for (const auto& [reported, all] : run.progress)
            reportedWithinAFile = reportedWithinAFile || (reported > done && reported < done + file.packedsize);
        done += file.packedsize;
        const auto updated = std::find(run.events.begin(), run.events.end(), "log updated " + file.localfile);
        ASSERT_NE(updated, run.events.end()) << file.localfile;
        EXPECT_EQ(*(updated - 1), "progress " + std::to_string(done) + "/" + std::to_string(total));
    }
    EXPECT_TRUE(reportedWithinAFile);
}

TEST_F(RunUpdateTest, UnchangedStampsCostOneRequestEachAndOnlyASizeCheck) {
    StandardRelease();
    Publish();
    StartServer();
    InstallRelease();
    // Same size, other bytes: only the full check would notice.
    WriteFile(Install() / "data/text.txt", "HELLO");
    server_->clearRequests();

    const TRunRecord run = Run();

    EXPECT_EQ(run.result, update::RESULT_UP_TO_DATE);
    EXPECT_EQ(run.executable, "Brevarn");
    EXPECT_EQ(Requests(), (TStrings{PROGRAM_STAMP, DATA_STAMP}));
    EXPECT_EQ(run.statuses, (TStrings{"Checking for updates...", "Checking the program files...",
                                      "Checking the game data files...", "Brevarn is up to date."}));
    EXPECT_EQ(run.logs, (TStrings{"Checking for updates...", "Checking the program files...",
                                  "program 1.0: 0 of 3 files to update", "Checking the game data files...",
                                  "game data 1.0: 0 of 2 files to update", "Brevarn is up to date."}));
    EXPECT_TRUE(run.progress.empty());
    EXPECT_EQ(ReadFile(Install() / "data/text.txt"), "HELLO");
}

TEST_F(RunUpdateTest, StampsAreComparedAfterTrimmingSpacesCrAndLfAtTheEnd) {
    struct TCase {
        const char* savedPrefix;
        const char* savedSuffix;
        const char* servedSuffix;
        bool changed;
        const char* savedSuffixAfter;  // what the saved stamp ends with after the run
    };
    const TCase cases[] = {
        {"", "", "", false, ""},        {"", " \r\n \n", "", false, ""}, {"", "", "\r\n", false, ""},
        {"", "\t", "", true, ""},       {" ", "", "", true, ""},         {"", "", "\t", true, "\t"},
        {"", "\r\n", "\t\n", true, "\t"},
    };
    StandardRelease();
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "saved '" << c.savedPrefix << "'+stamp+'" << c.savedSuffix
                                        << "', served stamp+'" << c.servedSuffix << "'");
        NewScene();
        InstallRelease();
        const std::string stamp = ReadFile(State("package.json.version"));
        ASSERT_FALSE(stamp.empty());
        WriteFile(State("package.json.version"), c.savedPrefix + stamp + c.savedSuffix);
        if (*c.servedSuffix)
            Answer(PROGRAM_STAMP, support::Replaced(stamp + c.servedSuffix));
        WriteFile(Install() / "lib/engine.dylib", "engine X");
        server_->clearRequests();

        const TRunRecord run = Run();

        EXPECT_EQ(run.result, update::RESULT_UP_TO_DATE);
        EXPECT_EQ(Contains(Requests(), PROGRAM_LIST), c.changed);
        EXPECT_EQ(Contains(run.statuses, "Downloading the program list..."), c.changed);
        // A changed channel gets the full check and repairs the file; an
        // unchanged one trusts the size.
        EXPECT_EQ(ReadFile(Install() / "lib/engine.dylib"), c.changed ? "engine 1" : "engine X");
        EXPECT_EQ(Fetched(), c.changed ? TStrings{"lib/engine.dylib"} : TStrings{});
        EXPECT_EQ(ReadFile(State("package.json.version")), stamp + c.savedSuffixAfter);
    }
}

TEST_F(RunUpdateTest, WithoutServerAndWithoutSavedStateTheRunTellsWhy) {
    struct TCase {
        TRefusal refusal;
        const char* message;
    };
    const TCase cases[] = {
        {TRefusal::NO_CONNECTION,
         "Brevarn could not connect to its update server, and the game is not installed yet. Please check your "
         "internet connection."},
        {TRefusal::NOT_FOUND,
         "The update server has no Brevarn files yet, so the game cannot be installed. Please try again later."},
        {TRefusal::CLOUDFLARE,
         "The update server turned the launcher away (a security check on the server), so the game cannot be "
         "installed. Please try again later."},
    };
    StandardRelease();
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.refusal));
        NewScene();
        Refuse(c.refusal);

        const TRunRecord run = Run();

        EXPECT_EQ(run.result, update::RESULT_FAILED);
        EXPECT_EQ(run.message, c.message);
        EXPECT_EQ(run.executable, DEFAULT_EXECUTABLE);
        EXPECT_EQ(run.statuses, TStrings{"Checking for updates..."});
        ASSERT_EQ(run.logs.size(), 2u);
        ExpectStampFailureLine(run.logs[1], c.refusal);
        EXPECT_TRUE(run.progress.empty());
        // Nothing is asked for after the program stamp but the game data
        // stamp that went with it.
        if (c.refusal != TRefusal::NO_CONNECTION) {
            EXPECT_EQ(RequestsAfterAFailedProgramStamp(), TStrings{PROGRAM_STAMP});
        }
        EXPECT_EQ(Tree(Install()), (TTree{{"update/", ""}}));
    }
}

TEST_F(RunUpdateTest, OfflineRunsOnTheSavedListsAndEndsByWhatIsMissing) {
    enum class TDamage { NONE, DELETED, SAME_SIZE };
    struct TCase {
        TRefusal refusal;
        TDamage damage;
        int result;
        const char* message;
    };
    const char* noConnection =
        "Brevarn could not connect to its update server, and some game files are missing. Please check your internet "
        "connection.";
    const char* noFiles =
        "The update server has no Brevarn files yet, and some game files are missing. Please try again later.";
    const char* cloudflare =
        "The update server turned the launcher away (a security check on the server), and some game files are "
        "missing. Please try again later.";
    const TCase cases[] = {
        {TRefusal::NO_CONNECTION, TDamage::NONE, update::RESULT_OFFLINE, nullptr},
        {TRefusal::NO_CONNECTION, TDamage::DELETED, update::RESULT_FAILED, noConnection},
        {TRefusal::NO_CONNECTION, TDamage::SAME_SIZE, update::RESULT_FAILED, noConnection},
        {TRefusal::NOT_FOUND, TDamage::NONE, update::RESULT_OFFLINE, nullptr},
        {TRefusal::NOT_FOUND, TDamage::DELETED, update::RESULT_FAILED, noFiles},
        {TRefusal::CLOUDFLARE, TDamage::NONE, update::RESULT_OFFLINE, nullptr},
        {TRefusal::CLOUDFLARE, TDamage::DELETED, update::RESULT_FAILED, cloudflare},
    };
    StandardRelease();
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.refusal) << "/" << static_cast<int>(c.damage));
        NewScene();
        InstallRelease();
        // A save would drop the line end; an offline run must not save.
        WriteFile(State("package.json.version"), ReadFile(State("package.json.version")) + "\r\n");
        const TTree state = Tree(Install() / "update");
        if (c.damage == TDamage::DELETED) fs::remove(Install() / "data/text.txt");
        if (c.damage == TDamage::SAME_SIZE) WriteFile(Install() / "lib/engine.dylib", "engine X");
        const TTree before = Tree(Install());
        Refuse(c.refusal);
        server_->clearRequests();

        const TRunRecord run = Run();

        EXPECT_EQ(run.result, c.result);
        if (c.message) {
            EXPECT_EQ(run.message, c.message);
        }
        EXPECT_EQ(run.executable, "Brevarn");
        TStrings statuses = {"Checking for updates...", "Checking the program files...",
                             "Checking the game data files..."};
        if (c.result == update::RESULT_OFFLINE) statuses.push_back("Offline: the update could not be checked.");
        EXPECT_EQ(run.statuses, statuses);
        ASSERT_GE(run.logs.size(), 2u);
        ExpectStampFailureLine(run.logs[1], c.refusal);
        TStrings logs = {"Checking for updates...", run.logs[1], "Checking the program files...",
                         std::string("program 1.0: ") + (c.damage == TDamage::SAME_SIZE ? "1" : "0") +
                             " of 3 files to update",
                         "Checking the game data files...",
                         std::string("game data 1.0: ") + (c.damage == TDamage::DELETED ? "1" : "0") +
                             " of 2 files to update"};
        if (c.result == update::RESULT_OFFLINE) logs.push_back("Offline: the update could not be checked.");
        EXPECT_EQ(run.logs, logs);
        EXPECT_TRUE(run.progress.empty());
        if (c.refusal != TRefusal::NO_CONNECTION) {
            EXPECT_EQ(RequestsAfterAFailedProgramStamp(), TStrings{PROGRAM_STAMP});
        }
        EXPECT_EQ(Tree(Install()), before);
        EXPECT_EQ(Tree(Install() / "update"), state);
    }
}

TEST_F(RunUpdateTest, AFailedGameDataStampEndsOfflineEvenAfterAFreshProgramList) {
    struct TCase {
        const char* engine;  // the program's file in the new release
        int result;
    };
    const TCase cases[] = {{"engine 1", update::RESULT_OFFLINE}, {"engine 2", update::RESULT_FAILED}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.engine);
        Reset();
        StandardRelease();
        Publish();
        StartServer();
        InstallRelease();
        // A channel whose files are unchanged keeps its list; the execute bit
        // makes a new program list even where the content stays the same.
        // The installed file gets it too, or the check would find it missing.
        fs::permissions(Install() / "lib/engine.dylib", fs::perms::owner_exec, fs::perm_options::add);
        const TTree before = Tree(Install());
        Program("lib/engine.dylib", c.engine);
        fs::permissions(ProgramSource() / "lib/engine.dylib", fs::perms::owner_exec, fs::perm_options::add);
        Publish("1.1");
        Answer(DATA_STAMP, support::NotFound());
        server_->clearRequests();

        const TRunRecord run = Run();

        EXPECT_EQ(run.result, c.result);
        if (c.result == update::RESULT_FAILED) {
            EXPECT_EQ(run.message,
                      "The update server has no Brevarn files yet, and some game files are missing. Please try again "
                      "later.");
        }
        EXPECT_EQ(Requests(), (TStrings{PROGRAM_STAMP, DATA_STAMP, PROGRAM_LIST, PROGRAM_SIG}));
        EXPECT_TRUE(Contains(run.statuses, "Downloading the program list..."));
        EXPECT_TRUE(Contains(run.logs, std::string("program 1.1: ") +
                                           (c.result == update::RESULT_FAILED ? "1" : "0") +
                                           " of 3 files to update"));
        EXPECT_TRUE(Contains(run.logs, "game data 1.0: 0 of 2 files to update"));
        // The fresh list is neither installed nor saved.
        EXPECT_EQ(Tree(Install()), before);
    }
}

TEST_F(RunUpdateTest, AListThatFailsBeforeAnyFileLeavesTheInstallFolderEmpty) {
    struct TCase {
        std::string path;
        support::TScriptedAnswer answer;  // Replaced(): its bytes are given below
        std::string servedFrom;  // for Replaced(): the published file whose bytes are served
        std::string appended;    // for Replaced(): added to those bytes
        std::string message;     // "<url>" stands for the base URL + path
        TStrings requests;
        std::string executable;
    };
    const TStrings programAsked = {PROGRAM_STAMP, DATA_STAMP, PROGRAM_LIST, PROGRAM_SIG};
    const TStrings allAsked = {PROGRAM_STAMP, DATA_STAMP, PROGRAM_LIST, PROGRAM_SIG, DATA_LIST, DATA_SIG};
    const TCase cases[] = {
        {PROGRAM_SIG, support::NotFound(), "", "",
         "The update could not be downloaded: the server answered 404: <url>", programAsked, DEFAULT_EXECUTABLE},
        {PROGRAM_LIST, BROKEN_OFF, "", "",
         "The update could not be downloaded: the download broke off: <url>", {PROGRAM_STAMP, DATA_STAMP, PROGRAM_LIST},
         DEFAULT_EXECUTABLE},
        {PROGRAM_SIG, support::Replaced(""), DATA_SIG, "",
         "The program list is not signed by Brevarn. Nothing was changed.", programAsked, DEFAULT_EXECUTABLE},
        {DATA_LIST, support::Replaced(""), DATA_LIST, " ",
         "The game data list is not signed by Brevarn. Nothing was changed.", allAsked, "Brevarn"},
    };
    StandardRelease();
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.message);
        NewScene();
        support::TScriptedAnswer answer = c.answer;
        if (!c.servedFrom.empty()) answer.body = ReadFile(Published(c.servedFrom)) + c.appended;
        Answer(c.path, answer);

        const TRunRecord run = Run();

        EXPECT_EQ(run.result, update::RESULT_FAILED);
        std::string message = c.message;
        if (auto at = message.find("<url>"); at != std::string::npos)
            message.replace(at, 5, BaseUrl() + c.path);
        EXPECT_EQ(run.message, message);
        EXPECT_EQ(Requests(), c.requests);
        EXPECT_EQ(run.executable, c.executable);
        EXPECT_TRUE(run.progress.empty());
        EXPECT_EQ(Tree(Install()), (TTree{{"update/", ""}}));
    }
}

TEST_F(RunUpdateTest, ASavedListIsVerifiedAgainOnEveryRun) {
    struct TCase {
        std::string file;        // in the state folder
        std::string copiedFrom;  // its new content: this state file's ...
        std::string appended;    // ... followed by this
        std::string message;
        TStrings requests;
    };
    const TCase cases[] = {
        {"package.json.sig", "assets.json.sig", "", "The program list is not signed by Brevarn. Nothing was changed.",
         {PROGRAM_STAMP, DATA_STAMP}},
        {"package.json", "package.json", " ", "The program list is not signed by Brevarn. Nothing was changed.",
         {PROGRAM_STAMP, DATA_STAMP}},
        {"assets.json.sig", "package.json.sig", "",
         "The game data list is not signed by Brevarn. Nothing was changed.", {PROGRAM_STAMP, DATA_STAMP}},
    };
    StandardRelease();
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.file);
        NewScene();
        InstallRelease();
        WriteFile(State(c.file), ReadFile(State(c.copiedFrom)) + c.appended);
        server_->clearRequests();

        const TRunRecord run = Run();

        EXPECT_EQ(run.result, update::RESULT_FAILED);
        EXPECT_EQ(run.message, c.message);
        EXPECT_EQ(Requests(), c.requests);
    }
}

// A list or signature from the server that does not verify (another key, a
// tampered list) fails the run with its text, changing nothing; a caller may
// still let the player play when the installed release is complete by its
// saved lists, and only then, with the program those lists name.
TEST_F(RunUpdateTest, AServedListThatDoesNotVerifyLeavesACompleteInstallPlayable) {
    const std::string foreignKey = (work_ / "foreign").string();
    std::string error;
    ASSERT_TRUE(publish::GenerateKey(foreignKey, "", &error)) << error;
    publish::TSigningKey foreign;
    ASSERT_TRUE(publish::LoadSigningKey(foreignKey + ".pem", "", &foreign, &error)) << error;
    const auto signedByAnotherKey = [&foreign](const std::string& list) {
        std::string signature;
        std::string failure;
        EXPECT_TRUE(publish::SignText(foreign, list, &signature, &failure)) << failure;
        return signature;
    };
    enum class TInstall { COMPLETE, FILE_MISSING, NONE, SAVED_LIST_DAMAGED };
    struct TCase {
        const char* name;
        TInstall install;
        std::string path;  // served with other bytes
        bool anotherKey;   // those bytes: the published list signed with another key (else a tampered list)
        std::string message;
        std::string playable;  // UNTOUCHED: not playable
    };
    const std::string programNotSigned = "The program list is not signed by Brevarn. Nothing was changed.";
    const std::string dataNotSigned = "The game data list is not signed by Brevarn. Nothing was changed.";
    const TCase cases[] = {
        {"another key, complete install", TInstall::COMPLETE, PROGRAM_SIG, true, programNotSigned,
         "The program list is not signed by Brevarn, so nothing was updated. The installed game can still be "
         "played."},
        {"tampered game data list, complete install", TInstall::COMPLETE, DATA_LIST, false, dataNotSigned,
         "The game data list is not signed by Brevarn, so nothing was updated. The installed game can still be "
         "played."},
        {"another key, a file missing", TInstall::FILE_MISSING, PROGRAM_SIG, true, programNotSigned, UNTOUCHED},
        {"another key, nothing installed", TInstall::NONE, PROGRAM_SIG, true, programNotSigned, UNTOUCHED},
        {"a saved list that no longer verifies", TInstall::SAVED_LIST_DAMAGED, "", false, dataNotSigned, UNTOUCHED},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        fs::remove_all(ProgramSource());
        fs::remove_all(work_ / "data");
        StandardRelease();
        Publish("1.0", "Brevarn");
        if (c.install != TInstall::NONE) InstallRelease();
        if (c.install == TInstall::FILE_MISSING) fs::remove(Install() / "data/text.txt");
        if (c.install == TInstall::SAVED_LIST_DAMAGED) {
            WriteFile(State("assets.json.sig"), ReadFile(State("package.json.sig")));
        } else {
            Program("Brevarn", "game program 2");
            Data("data/text.txt", "hello again");
            Publish("1.1", "Brevarn");
        }
        if (!c.path.empty()) {
            const std::string list = ReadFile(Published(c.path == PROGRAM_SIG ? PROGRAM_LIST : c.path));
            Answer(c.path, support::Replaced(c.anotherKey ? signedByAnotherKey(list) : list + " "));
        }
        const TTree before = Tree(Install());

        const TRunRecord run = Run();

        EXPECT_EQ(run.result, update::RESULT_FAILED);
        EXPECT_EQ(run.message, c.message);
        EXPECT_EQ(run.playable, c.playable);
        if (c.playable != UNTOUCHED) {
            EXPECT_EQ(run.executable, "Brevarn");
        }
        if (c.install == TInstall::COMPLETE || c.install == TInstall::FILE_MISSING) {
            EXPECT_TRUE(Tree(Install()) == before) << "the install changed";
        }
    }
}

// A list that is correctly signed yet does not parse fails the run with the
// parser's text, whether it was served or saved, before any file is touched.
TEST_F(RunUpdateTest, ASignedListThatDoesNotParseChangesNothing) {
    enum class TSource { SERVED, SAVED };
    struct TCase {
        TSource source;
        std::string list;  // path relative to the base URL
        std::function<std::string(const std::string&)> spoil;  // of the published list's text
        std::string error;
        TStrings requests;
        std::string executable;
    };
    const auto replace = [](std::string from, std::string to) {
        return [from, to](const std::string& text) {
            std::string spoilt = text;
            const size_t at = spoilt.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) spoilt.replace(at, from.size(), to);
            return spoilt;
        };
    };
    const TCase cases[] = {
        {TSource::SERVED, PROGRAM_LIST, [](const std::string&) { return std::string("[]"); },
         "the manifest is not JSON", {PROGRAM_STAMP, DATA_STAMP, PROGRAM_LIST, PROGRAM_SIG}, DEFAULT_EXECUTABLE},
        {TSource::SERVED, PROGRAM_LIST, replace("\"files\"", "\"filez\""), "the manifest has no files",
         {PROGRAM_STAMP, DATA_STAMP, PROGRAM_LIST, PROGRAM_SIG}, DEFAULT_EXECUTABLE},
        // The program list has been verified, parsed and checked by then.
        {TSource::SERVED, DATA_LIST, replace("\"unpackedsize\"", "\"unpackedsiz\""),
         "a file entry of the manifest is incomplete",
         {PROGRAM_STAMP, DATA_STAMP, PROGRAM_LIST, PROGRAM_SIG, DATA_LIST, DATA_SIG}, "Brevarn"},
        {TSource::SAVED, PROGRAM_LIST, [](const std::string&) { return std::string("{\"version\": "); },
         "the manifest is not JSON", {PROGRAM_STAMP, DATA_STAMP}, DEFAULT_EXECUTABLE},
    };
    publish::TSigningKey key;
    std::string error;
    ASSERT_TRUE(publish::LoadSigningKey(support::DEV_KEY, "", &key, &error)) << error;
    StandardRelease();
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.error);
        NewScene();
        const std::string list = c.spoil(ReadFile(Published(c.list)));
        std::string signature;
        ASSERT_TRUE(publish::SignText(key, list, &signature, &error)) << error;
        TTree expected = {{"update/", ""}};
        if (c.source == TSource::SAVED) {
            InstallRelease();
            const std::string name = fs::path(c.list).filename().string();
            WriteFile(State(name), list);
            WriteFile(State(name + ".sig"), signature);
            // Missing and damaged files must stay so: nothing is installed.
            fs::remove(Install() / "Brevarn");
            WriteFile(Install() / "lib/engine.dylib", "engine X");
            expected = Tree(Install());
            server_->clearRequests();
        } else {
            Answer(c.list, support::Replaced(list));
            Answer(c.list + ".sig", support::Replaced(signature));
        }

        const TRunRecord run = Run();

        EXPECT_EQ(run.result, update::RESULT_FAILED);
        EXPECT_EQ(run.message, "The update list cannot be read: " + c.error);
        EXPECT_EQ(Requests(), c.requests);
        EXPECT_EQ(run.executable, c.executable);
        EXPECT_TRUE(run.progress.empty());
        EXPECT_FALSE(std::any_of(run.statuses.begin(), run.statuses.end(),
                                 [](const std::string& line) { return line.starts_with("Updating "); }));
        EXPECT_EQ(Tree(Install()), expected);
    }
}

TEST_F(RunUpdateTest, InstalledLauncherFilesGiveResultTwo) {
    struct TCase {
        const char* localfile;
        int result;
    };
    const TCase cases[] = {
        {"launcher/Brevarn Launcher.app/Contents/MacOS/Brevarn Launcher", update::RESULT_LAUNCHER_UPDATED},
        {"launcher", update::RESULT_UP_TO_DATE},
        {"launchers/notes.txt", update::RESULT_UP_TO_DATE},
        {"Launcher/notes.txt", update::RESULT_UP_TO_DATE},
        {"game/launcher/notes.txt", update::RESULT_UP_TO_DATE},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.localfile);
        Reset();
        StandardRelease();
        Program(c.localfile, "launcher part");
        Publish();
        StartServer();

        const TRunRecord first = Run();
        EXPECT_EQ(first.result, c.result) << first.message;
        EXPECT_TRUE(Contains(first.logs, std::string("updated ") + c.localfile));
        EXPECT_EQ(ReadFile(Install() / c.localfile), "launcher part");

        // Nothing installed, nothing to restart for.
        EXPECT_EQ(Run().result, update::RESULT_UP_TO_DATE);
    }
}

TEST_F(RunUpdateTest, AFileFailingAfterTwoInstalledOnesKeepsThemAndSavesNoStamp) {
    struct TCase {
        bool damage;  // the packed file served with its first byte changed, else broken off
        std::string message;
    };
    const TCase cases[] = {
        {false,
         "The update could not be downloaded: <name>: the download broke off: <url>"},
        {true, "The update could not be installed: <name>: the download is damaged"},
    };
    Program("Brevarn", "game program 1");
    Program("lib/a.dylib", "library a");
    Program("lib/b.dylib", "library b");
    Data("data/text.txt", "hello");
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.message);
        NewScene();
        const auto files = PublishedFiles();
        ASSERT_EQ(files.size(), 4u);
        const std::string third = files[2].first + files[2].second.url;
        std::string packed = ReadFile(Published(third));
        packed[0] = static_cast<char>(packed[0] ^ 0x55);
        Answer(third, c.damage ? support::Replaced(packed) : BROKEN_OFF);

        const TRunRecord run = Run();

        std::string message = c.message;
        if (auto at = message.find("<url>"); at != std::string::npos)
            message.replace(at, 5, BaseUrl() + third);
        if (auto at = message.find("<name>"); at != std::string::npos)
            message.replace(at, 6, files[2].second.localfile);
        EXPECT_EQ(run.result, update::RESULT_FAILED);
        EXPECT_EQ(run.message, message);
        EXPECT_TRUE(run.statuses.back().starts_with("Updating 3 of 4 (")) << run.statuses.back();
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(fs::exists(Install() / files[i].second.localfile), i < 2) << files[i].second.localfile;
        EXPECT_EQ(Tree(Install() / "update"), TTree{});

        // The next run sees both channels as new again and, with the full
        // check, fetches only what is missing.
        server_->clearScripts();
        server_->clearRequests();
        const TRunRecord next = Run();
        EXPECT_EQ(next.result, update::RESULT_UP_TO_DATE) << next.message;
        EXPECT_TRUE(Contains(next.statuses, "Downloading the program list..."));
        EXPECT_EQ(Fetched(), (TStrings{files[2].second.localfile, files[3].second.localfile}));
    }
}

TEST_F(RunUpdateTest, FilesDroppedByTheListsAndLeftoversOfEarlierVersionsAreRemoved) {
    Program("Brevarn", "game program 1");
    Program("old/tool.bin", "tool");
    Program("old/sub/helper.bin", "helper");
    Data("fonts/main.ttf", "font");
    Data("data/text.txt", "hello");
    Publish();
    StartServer();
    InstallRelease();
    const update::TManifest previous = PublishedList(PROGRAM_LIST);
    WriteFile(Install() / "icons.pak", "icons");
    WriteFile(Install() / "things/Brevarn.dat", "things");
    WriteFile(Install() / "fonts/leftover.ttf", "old font");
    WriteFile(Install() / "extra.txt", "the player's own file");
    fs::remove_all(ProgramSource() / "old");
    Publish("1.1");

    const TRunRecord run = Run();

    ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
    TStrings tail;
    for (const update::TFile& file : previous.files) {
        if (file.localfile.starts_with("old/"))
            tail.push_back("removed " + file.localfile + " (no longer in the update)");
    }
    ASSERT_EQ(tail.size(), 2u);
    tail.push_back("removed things/Brevarn.dat (from an earlier version)");
    tail.push_back("removed icons.pak (from an earlier version)");
    tail.push_back("removed fonts/leftover.ttf (from an earlier version)");
    tail.push_back("Brevarn is up to date.");
    ASSERT_GE(run.logs.size(), tail.size());
    EXPECT_EQ(TStrings(run.logs.end() - tail.size(), run.logs.end()), tail);
    TTree game = Tree(Install());
    std::erase_if(game, [](const auto& item) { return item.first.starts_with("update/"); });
    EXPECT_EQ(game, (TTree{{"Brevarn", "game program 1"},
                           {"data/", ""},
                           {"data/text.txt", "hello"},
                           {"extra.txt", "the player's own file"},
                           {"fonts/", ""},
                           {"fonts/main.ttf", "font"}}));
}

// Only a complete saved state names what the new list dropped; without it the
// list is fetched as new and nothing is removed as dropped.
TEST_F(RunUpdateTest, DroppedFilesAreKnownOnlyFromACompleteSavedState) {
    struct TCase {
        const char* missing;  // state file removed before the run, or null
        bool removed;
    };
    const TCase cases[] = {
        {nullptr, true},
        {"package.json.version", false},
        {"package.json.sig", false},
        {"package.json", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.missing ? c.missing : "complete");
        Reset();
        StandardRelease();
        Program("old/tool.bin", "tool");
        Publish();
        StartServer();
        InstallRelease();
        if (c.missing) fs::remove(State(c.missing));
        fs::remove_all(ProgramSource() / "old");
        Publish("1.1");
        server_->clearRequests();

        const TRunRecord run = Run();

        ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
        EXPECT_TRUE(Contains(Requests(), PROGRAM_LIST));
        EXPECT_EQ(Contains(run.logs, "removed old/tool.bin (no longer in the update)"), c.removed);
        EXPECT_EQ(fs::exists(Install() / "old/tool.bin"), !c.removed);
        EXPECT_EQ(ReadFile(State("package.json")), ReadFile(Published(PROGRAM_LIST)));
    }
}

TEST_F(RunUpdateTest, TheLastListThatNamesAnExecutableDecides) {
    struct TCase {
        const char* program;
        const char* gameData;
        std::string expected;
    };
    const TCase cases[] = {
        {"Brevarn", "", "Brevarn"},
        {"Brevarn", "Brevarn Data", "Brevarn Data"},
        {"", "Brevarn Data", "Brevarn Data"},
        {"", "", DEFAULT_EXECUTABLE},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.program << "' '" << c.gameData << "'");
        Reset();
        StandardRelease();
        Publish("1.0", c.program);
        if (*c.gameData) PublishDataExecutable("1.0", c.gameData);
        StartServer();

        const TRunRecord run = Run();

        EXPECT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
        EXPECT_EQ(run.executable, c.expected);
    }
}

TEST_F(RunUpdateTest, EmptyCallbacksChangeNeitherTheResultNorTheFiles) {
    struct TCase {
        const char* name;
        bool breakOff;  // the third file's download breaks off
        int result;
    };
    const TCase cases[] = {
        {"launcher update", false, update::RESULT_LAUNCHER_UPDATED},
        {"broken download", true, update::RESULT_FAILED},
    };
    StandardRelease();
    Program("launcher/Brevarn Launcher.app/Contents/Info.plist", "plist");
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        if (c.breakOff) {
            const auto files = PublishedFiles();
            Answer(files[2].first + files[2].second.url, BROKEN_OFF);
        }
        WriteFile(Install("all") / "icons.pak", "icons");
        const TRunRecord all = Run("all", ALL_CALLBACKS);
        EXPECT_EQ(all.result, c.result);

        for (unsigned callbacks : {NO_CALLBACKS, STATUS, PROGRESS, LOG}) {
            SCOPED_TRACE(callbacks);
            const std::string install = "only " + std::to_string(callbacks);
            WriteFile(Install(install) / "icons.pak", "icons");

            const TRunRecord some = Run(install, callbacks);

            EXPECT_EQ(some.result, all.result);
            EXPECT_EQ(some.message, all.message);
            EXPECT_EQ(some.executable, all.executable);
            EXPECT_EQ(some.statuses, callbacks & STATUS ? all.statuses : TStrings{});
            EXPECT_EQ(WithoutDiskFigures(some.logs), callbacks & LOG ? WithoutDiskFigures(all.logs) : TStrings{});
            EXPECT_EQ(some.progress.empty(), !(callbacks & PROGRESS));
            EXPECT_EQ(Tree(Install(install)), Tree(Install("all")));
        }
    }
}

// The state names are the launcher's own: folders planted at a state file's
// temporary name and at a stamp's name are removed and the state saved, so
// the next run costs only the stamps. (A state that cannot be saved at all,
// on a full disk, is the full-disk test's.)
TEST_F(RunUpdateTest, FoldersAtStateNamesAreRemovedAndTheStateSaved) {
    StandardRelease();
    Publish();
    StartServer();
    fs::create_directories(State("assets.json.sha256.part/deep"));
    fs::create_directories(State("package.json.version/deep"));

    const TRunRecord run = Run();

    EXPECT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
    EXPECT_EQ(ReadFile(Install() / "data/text.txt"), "hello");
    EXPECT_TRUE(fs::is_regular_file(State("package.json.version")));
    EXPECT_TRUE(fs::is_regular_file(State("assets.json.sha256")));
    EXPECT_FALSE(fs::exists(State("assets.json.sha256.part")));

    server_->clearRequests();
    const TRunRecord next = Run();
    EXPECT_EQ(next.result, update::RESULT_UP_TO_DATE) << next.message;
    EXPECT_EQ(Requests(), (TStrings{PROGRAM_STAMP, DATA_STAMP}));
    EXPECT_TRUE(Fetched().empty());
}

// A repair checks every file by its content although both stamps are
// unchanged, and installs only what differs. A program without its execute
// bit needs no repair: every check counts it as out of date.
TEST_F(RunUpdateTest, RepairMendsSameSizeDamageAndEveryCheckALostExecuteBit) {
    struct TCase {
        const char* name;
        const char* file;
        std::function<void(const fs::path&)> damage;
        bool mendedWithoutRepair;
    };
    const TCase cases[] = {
        {"same size, other bytes", "data/text.txt", [](const fs::path& path) { WriteFile(path, "HELLO"); }, false},
        {"lost execute bit", "Brevarn",
         [](const fs::path& path) {
             fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                             fs::perm_options::remove);
         },
         true},
    };
    StandardRelease();
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        InstallRelease();
        const TTree installed = Tree(Install());
        c.damage(Install() / c.file);
        server_->clearRequests();

        repair_ = false;
        const TRunRecord plain = Run();
        ASSERT_EQ(plain.result, update::RESULT_UP_TO_DATE) << plain.message;
        EXPECT_EQ(Fetched(), c.mendedWithoutRepair ? TStrings{c.file} : TStrings{});
        EXPECT_EQ(Tree(Install()) == installed, c.mendedWithoutRepair);

        server_->clearRequests();
        repair_ = true;
        const TRunRecord repair = Run();
        repair_ = false;
        ASSERT_EQ(repair.result, update::RESULT_UP_TO_DATE) << repair.message;
        EXPECT_EQ(Fetched(), c.mendedWithoutRepair ? TStrings{} : TStrings{c.file});
        EXPECT_TRUE(Contains(repair.logs, "repair: every file is checked by its SHA-256"));
        EXPECT_TRUE(Contains(repair.logs, c.mendedWithoutRepair ? "program 1.0: 0 of 3 files to update"
                                                                : "game data 1.0: 1 of 2 files to update"));
        // No list is fetched again: the stamps vouch for the saved ones.
        EXPECT_FALSE(Contains(repair.statuses, "Downloading the program list..."));
        // The player learns what the repair did; an ordinary run says nothing of it.
        ASSERT_FALSE(repair.statuses.empty());
        EXPECT_EQ(repair.statuses.back(),
                  c.mendedWithoutRepair ? "Checked 5 files, repaired 0." : "Checked 5 files, repaired 1.");
        EXPECT_TRUE(Contains(repair.statuses, "Brevarn is up to date."));
        EXPECT_EQ(plain.statuses.back(), "Brevarn is up to date.");
        EXPECT_EQ(Tree(Install()), installed);
        const fs::perms mode = fs::status(Install() / "Brevarn").permissions();
        EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none);
    }
}

// Failures that are not the network's are told as what they are, with the
// folder or address that is at fault.
TEST_F(RunUpdateTest, FoldersAndAddressesAtFaultAreNamed) {
    struct TCase {
        const char* name;
        std::function<void(const fs::path& install)> arrange;
        std::string baseUrl;  // "" for the server's
        std::string message;  // <install> stands for the install folder
    };
    const TCase cases[] = {
        {"install folder is a file", [](const fs::path& install) { WriteFile(install, "a file"); }, "",
         "The install folder <install> is a file, not a folder."},
        {"install folder cannot be created",
         [](const fs::path& install) {
             fs::remove_all(install.parent_path());
             WriteFile(install.parent_path(), "a file where the parent folder belongs");
         },
         "", "The install folder <install> cannot be created."},
        {"a file where a folder of the game belongs",
         [](const fs::path& install) { WriteFile(install / "lib", "a file"); }, "",
         "The update could not be installed: lib/engine.dylib: <install>/lib is a file, not a folder"},
        {"malformed address", [](const fs::path&) {}, "http://[127.0.0.1/launcher/",
         "The update server's address is not valid: http://[127.0.0.1/launcher/"},
        {"not http", [](const fs::path&) {}, "gopher://127.0.0.1/launcher/",
         "The update server's address is not valid: gopher://127.0.0.1/launcher/"},
    };
    StandardRelease();
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        c.arrange(Install());
        baseUrl_ = c.baseUrl;
        const TRunRecord run = Run();
        baseUrl_.clear();
        std::string message = c.message;
        if (const size_t at = message.find("<install>"); at != std::string::npos)
            message.replace(at, 9, Install().string());
        EXPECT_EQ(run.result, update::RESULT_FAILED);
        EXPECT_EQ(run.message, message);
        // Anything but a refused address is found before the first request.
        if (!c.baseUrl.empty()) {
            EXPECT_TRUE(Requests().empty());
        }
        if (fs::is_regular_file(Install().parent_path())) {
            fs::remove(Install().parent_path());
            fs::create_directories(Install().parent_path());
        }
    }
}

// While a large file arrives, its "Updating" line is said again (not logged)
// as the figure grows: packed bytes that arrived, in the same format. Line
// and bar stop short of the total until the last file is installed.
TEST_F(RunUpdateTest, ALargeFilesLineCountsItsBytesAndTheEndComesWithTheLastInstall) {
    Program("Brevarn", "game program 1");
    Data("data/big.dat", NoiseBytes(3 << 20));
    Publish();
    StartServer();

    const TRunRecord run = Run();

    ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
    const auto files = PublishedFiles();
    ASSERT_EQ(files.size(), 2u);
    const unsigned long long total = files[0].second.packedsize + files[1].second.packedsize;
    const std::string counter = "Updating 2 of 2 (";
    // The line's total: the packed bytes in decimal megabytes, one decimal.
    const double shownTotal = std::round(static_cast<double>(total) / 1e5) / 10;
    std::vector<double> figures;
    for (const std::string& line : run.statuses) {
        if (!line.starts_with(counter)) continue;
        double done = 0;
        double all = 0;
        int end = 0;
        ASSERT_EQ(sscanf(line.c_str() + counter.size(), "%lf MB of %lf MB)%n", &done, &all, &end), 2) << line;
        EXPECT_EQ(static_cast<size_t>(end), line.size() - counter.size()) << line;
        EXPECT_EQ(all, shownTotal) << line;
        figures.push_back(done);
    }
    // The announcement, then the figures as bytes arrive (or, for bytes that
    // arrived ahead while the first file was installed, as they are read).
    ASSERT_GE(figures.size(), 2u);
    EXPECT_EQ(figures.front(), 0.0);
    EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end()));
    EXPECT_EQ(std::adjacent_find(figures.begin(), figures.end()), figures.end()) << "a line said twice";
    EXPECT_GE(figures.back(), shownTotal - 0.1);
    // Logged once per file.
    EXPECT_EQ(std::count_if(run.logs.begin(), run.logs.end(),
                            [&counter](const std::string& line) { return line.starts_with(counter); }),
              1);

    // Every report before the last file is installed is short of the total.
    const auto last = std::find(run.events.begin(), run.events.end(), "log updated data/big.dat");
    ASSERT_NE(last, run.events.end());
    const std::string complete = "progress " + std::to_string(total) + "/" + std::to_string(total);
    EXPECT_EQ(*(last - 1), complete);
    EXPECT_EQ(std::count(run.events.begin(), run.events.end(), complete), 1);
}

}  // namespace

namespace {

std::string Without(std::string text, const std::string& member) {
    const size_t at = text.find("  \"" + member + "\": ");
    EXPECT_NE(at, std::string::npos) << member;
    if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
    return text;
}

}  // namespace

// A signed list replayed under a new stamp: an older list of the channel, or
// the other channel's list, is refused before anything changes; so is a list
// that lacks the sequence or channel that the installed list carries.
TEST_F(RunUpdateTest, ReplayedOlderOrForeignListsAreRefused) {
    publish::TSigningKey key;
    std::string error;
    ASSERT_TRUE(publish::LoadSigningKey(support::DEV_KEY, "", &key, &error)) << error;
    const auto sign = [&key](const std::string& list) {
        std::string signature;
        std::string failure;
        EXPECT_TRUE(publish::SignText(key, list, &signature, &failure)) << failure;
        return signature;
    };
    StandardRelease();
    Publish("1.0");
    const std::string programV1 = ReadFile(Published(PROGRAM_LIST));
    Program("Brevarn", "game program 2");
    const uint64_t programV1Sequence = PublishedList(PROGRAM_LIST).sequence;
    const uint64_t dataV1Sequence = PublishedList(DATA_LIST).sequence;
    Publish("1.1");
    const std::string programV2 = ReadFile(Published(PROGRAM_LIST));
    const std::string dataV2 = ReadFile(Published(DATA_LIST));
    // The tool's sequences start at the time of publishing; only their order matters here.
    ASSERT_GT(programV1Sequence, 0u);
    ASSERT_GT(PublishedList(PROGRAM_LIST).sequence, programV1Sequence);
    ASSERT_EQ(PublishedList(PROGRAM_LIST).channel, "brevarn-mac-current");
    ASSERT_EQ(PublishedList(DATA_LIST).sequence, dataV1Sequence);
    ASSERT_EQ(PublishedList(DATA_LIST).channel, "assets-current");

    const std::string older = "The program list is older than the installed one. Nothing was changed.";
    const std::string foreign = "The game data list belongs to another channel. Nothing was changed.";
    struct TCase {
        const char* name;
        std::string stamp;  // the channel's stamp answered with this
        std::string list;   // and its list with this text, signed
        std::string message;  // empty: accepted
    };
    const TCase cases[] = {
        {"older program list", PROGRAM_STAMP, programV1, older},
        {"program list without its sequence", PROGRAM_STAMP, Without(programV2, "sequence"), older},
        {"program list as game data list", DATA_STAMP, programV2, foreign},
        {"game data list without its channel", DATA_STAMP, Without(dataV2, "channel"), foreign},
        {"the same list under a new stamp", PROGRAM_STAMP, programV2, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        InstallRelease();
        const TTree before = Tree(Install());
        const std::string list = c.stamp == PROGRAM_STAMP ? PROGRAM_LIST : DATA_LIST;
        Answer(c.stamp, support::Replaced("replayed\n"));
        Answer(list, support::Replaced(c.list));
        Answer(list + ".sig", support::Replaced(sign(c.list)));

        const TRunRecord run = Run();

        if (c.message.empty()) {
            EXPECT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
            continue;
        }
        EXPECT_EQ(run.result, update::RESULT_FAILED);
        EXPECT_EQ(run.message, c.message);
        EXPECT_EQ(Tree(Install()), before);
    }
}

// A launcher built with two keys accepts lists signed by either, served and
// saved, so a studio can move to a new key without locking players out;
// a list signed by a key it does not hold still fails.
TEST_F(RunUpdateTest, ListsSignedByEitherOfTwoTrustedKeysAreAccepted) {
    support::TTempFolder keys;
    std::string error;
    ASSERT_TRUE(publish::GenerateKey(keys / "studio", "", &error)) << error;
    const TKey studio = PubKey(keys / "studio.pub");
    struct TCase {
        const char* what;
        TKey key;
        TKey nextKey;
        bool accepted;
    };
    // The fixtures are signed with the development key.
    const TCase cases[] = {
        {"signed by the first key", DevKey(), studio, true},
        {"signed by the second key", studio, DevKey(), true},
        {"signed by neither", studio, TKey{}, false},
    };
    StandardRelease();
    Publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        NewScene();
        key_ = c.key;
        nextKey_ = c.nextKey;

        const TRunRecord first = Run();

        if (!c.accepted) {
            EXPECT_EQ(first.result, update::RESULT_FAILED);
            EXPECT_EQ(first.message, "The program list is not signed by Brevarn. Nothing was changed.");
            EXPECT_FALSE(fs::exists(Install() / "Brevarn"));
            continue;
        }
        ASSERT_EQ(first.result, update::RESULT_UP_TO_DATE) << first.message;
        EXPECT_EQ(ReadFile(Install() / "Brevarn"), "game program 1");
        // The saved lists are verified again on the next run.
        server_->clearRequests();
        const TRunRecord again = Run();
        EXPECT_EQ(again.result, update::RESULT_UP_TO_DATE) << again.message;
        EXPECT_EQ(Requests(), (TStrings{PROGRAM_STAMP, DATA_STAMP}));
    }
}

// Lists from before the sequence and channel members pass as long as the
// installed list has neither.
TEST_F(RunUpdateTest, ListsWithoutSequenceOrChannelPassWhileTheInstalledOneHasNone) {
    publish::TSigningKey key;
    std::string error;
    ASSERT_TRUE(publish::LoadSigningKey(support::DEV_KEY, "", &key, &error)) << error;
    StandardRelease();
    Publish();
    StartServer();
    const std::string plain = Without(Without(ReadFile(Published(PROGRAM_LIST)), "sequence"), "channel");
    std::string signature;
    ASSERT_TRUE(publish::SignText(key, plain, &signature, &error)) << error;
    Answer(PROGRAM_LIST, support::Replaced(plain));
    Answer(PROGRAM_LIST + ".sig", support::Replaced(signature));
    InstallRelease();
    EXPECT_EQ(ReadFile(State("package.json")), plain);

    Answer(PROGRAM_STAMP, support::Replaced("another stamp\n"));
    const TRunRecord run = Run();
    EXPECT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
}

// A game data folder that the player moved to another disk and replaced by a
// link keeps being updated through it; clean-up never deletes through it.
TEST_F(RunUpdateTest, AFolderThePlayerMadeALinkKeepsWorking) {
    StandardRelease();
    Publish();
    StartServer();
    const fs::path moved = work_ / "other-disk/data";
    fs::create_directories(moved);
    fs::create_directories(Install());
    fs::create_directory_symlink(moved, Install() / "data");

    InstallRelease();
    EXPECT_EQ(ReadFile(moved / "text.txt"), "hello");
    EXPECT_EQ(ReadFile(moved / "map.dat"), NoiseBytes(65536));

    Data("data/text.txt", "hello again");
    fs::remove(DataSource() / "data/map.dat");
    Publish("1.1");
    const TRunRecord run = Run();
    ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
    EXPECT_TRUE(fs::is_symlink(Install() / "data"));
    EXPECT_EQ(ReadFile(moved / "text.txt"), "hello again");
    EXPECT_TRUE(fs::exists(moved / "map.dat"));
}

// A file that moves from the program list to the game data list in one
// release is still named by a current list: it stays, and the next run finds
// nothing to do.
TEST_F(RunUpdateTest, AFileMovedBetweenChannelsStays) {
    StandardRelease();
    Program("shared/moved.dat", "moving");
    Publish();
    StartServer();
    InstallRelease();
    fs::remove(ProgramSource() / "shared/moved.dat");
    Data("shared/moved.dat", "moving");
    Publish("1.1");

    const TRunRecord run = Run();

    ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
    EXPECT_FALSE(Contains(run.logs, "removed shared/moved.dat (no longer in the update)"));
    EXPECT_EQ(ReadFile(Install() / "shared/moved.dat"), "moving");
    const TRunRecord again = Run();
    ASSERT_EQ(again.result, update::RESULT_UP_TO_DATE) << again.message;
    EXPECT_FALSE(std::any_of(again.statuses.begin(), again.statuses.end(),
                             [](const std::string& line) { return line.starts_with("Updating "); }));
}

// The run with a saved list that no longer verifies still fails, but forgets
// that channel's stamp, so the next run fetches list and signature again and
// heals.
TEST_F(RunUpdateTest, ASavedListThatNoLongerVerifiesHealsOnTheNextRun) {
    StandardRelease();
    Publish();
    StartServer();
    InstallRelease();
    WriteFile(State("assets.json.sig"), ReadFile(State("package.json.sig")));

    const TRunRecord failed = Run();
    EXPECT_EQ(failed.result, update::RESULT_FAILED);
    EXPECT_EQ(failed.message, "The game data list is not signed by Brevarn. Nothing was changed.");
    EXPECT_FALSE(fs::exists(State("assets.json.sha256")));
    EXPECT_TRUE(fs::exists(State("package.json.version")));

    server_->clearRequests();
    const TRunRecord healed = Run();
    ASSERT_EQ(healed.result, update::RESULT_UP_TO_DATE) << healed.message;
    EXPECT_EQ(Requests(), (TStrings{PROGRAM_STAMP, DATA_STAMP, DATA_LIST, DATA_SIG}));
    EXPECT_EQ(ReadFile(State("assets.json.sig")) + "\n", ReadFile(Published(DATA_SIG)));
}

// A cache that serves the new stamps with the old lists: the run installs
// nothing and keeps the state that names the old lists, so that the next run
// asks for the lists again and installs the new release once the server
// serves it. Stamps of any other form are saved as they came.
TEST_F(RunUpdateTest, AStaleListBehindAFreshStampIsAskedForAgain) {
    struct TCase {
        const char* name;
        // The program stamp served over the old lists; empty for the new
        // release's own stamp.
        std::function<std::string(const std::string& oldList)> stamp;
        bool heals;  // the next run asks for the list again
    };
    const auto sha256 = [](const std::string& text) { return update::Sha256Hex(text.data(), text.size()); };
    const TCase cases[] = {
        {"the publishing tool's new stamp", nullptr, true},
        {"a SHA-256 of the list alone", [&](const std::string& oldList) { return sha256(oldList); }, false},
        {"a SHA-256 in capitals", [&](const std::string&) { return std::string(64, 'A'); }, false},
        {"a version text", [](const std::string&) { return std::string("release 1.1"); }, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        StandardRelease();
        Publish();
        StartServer();
        InstallRelease();
        std::map<std::string, std::string> old;
        for (const std::string& path : {PROGRAM_LIST, PROGRAM_SIG, DATA_LIST, DATA_SIG}) old[path] = ReadFile(Published(path));
        const TTree before = Tree(Install());
        Program("lib/engine.dylib", "engine 2");
        Data("data/text.txt", "hello 2");
        Publish("1.1");
        for (const auto& [path, text] : old) Answer(path, support::Replaced(text));
        if (c.stamp) Answer(PROGRAM_STAMP, support::Replaced(c.stamp(old[PROGRAM_LIST])));

        const TRunRecord stale = Run();

        ASSERT_EQ(stale.result, update::RESULT_UP_TO_DATE) << stale.message;
        EXPECT_TRUE(Contains(stale.logs, "program 1.0: 0 of 3 files to update"));
        EXPECT_TRUE(Contains(stale.logs, "game data 1.0: 0 of 2 files to update"));
        EXPECT_EQ(Contains(stale.logs,
                           "the program stamp on the server names another list than the one served (an outdated "
                           "copy on the way?); the list is asked for again next time"),
                  c.heals);
        if (c.heals) {
            // The state names the old lists, as before: nothing changed.
            EXPECT_EQ(Tree(Install()), before);
        } else {
            EXPECT_EQ(ReadFile(State("package.json.version")), c.stamp(old[PROGRAM_LIST]));
        }

        // The server consistent again; a stamp of another form stays as it
        // was, and keeps the saved list as it always did.
        server_->clearScripts();
        if (c.stamp) Answer(PROGRAM_STAMP, support::Replaced(c.stamp(old[PROGRAM_LIST])));
        server_->clearRequests();
        const TRunRecord next = Run();

        ASSERT_EQ(next.result, update::RESULT_UP_TO_DATE) << next.message;
        EXPECT_EQ(Contains(Requests(), PROGRAM_LIST), c.heals);
        EXPECT_TRUE(Contains(Requests(), DATA_LIST));  // its stamp was always the publishing tool's
        EXPECT_EQ(ReadFile(Install() / "lib/engine.dylib"), c.heals ? "engine 2" : "engine 1");
        EXPECT_EQ(ReadFile(Install() / "data/text.txt"), "hello 2");
    }
}

// An unchanged run leaves the saved state alone: the same files, not even
// replaced by copies of themselves; a saved text that is not byte for byte
// what the run would save is written again.
TEST_F(RunUpdateTest, AnUnchangedRunRewritesNoStateFile) {
    StandardRelease();
    Publish();
    StartServer();
    InstallRelease();
    // The saved signature with a line end the run trims away.
    const std::string signature = ReadFile(State("assets.json.sig"));
    WriteFile(State("assets.json.sig"), signature + "\r\n");
    const auto identities = [this] {
        std::map<std::string, std::pair<ino_t, std::string>> files;
        for (const char* name : {"package.json", "package.json.sig", "package.json.version", "assets.json",
                                 "assets.json.sig", "assets.json.sha256"}) {
            struct stat info {};
            EXPECT_EQ(stat(State(name).c_str(), &info), 0) << name;
            files[name] = {info.st_ino, ReadFile(State(name))};
        }
        return files;
    };
    const auto before = identities();

    const TRunRecord run = Run();

    ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
    const auto after = identities();
    for (const auto& [name, identity] : before) {
        SCOPED_TRACE(name);
        const bool rewritten = name == std::string("assets.json.sig") || name == std::string("assets.json") ||
                               name == std::string("assets.json.sha256");
        EXPECT_EQ(after.at(name).first != identity.first, rewritten);
        EXPECT_EQ(after.at(name).second, name == std::string("assets.json.sig") ? signature : identity.second);
    }
}

// Bodies longer than they may be: a packed file beyond its signed size is the
// damaged download it is; a stamp beyond its limit is no answer at all.
TEST_F(RunUpdateTest, BodiesBeyondTheirLimitsAreRefused) {
    StandardRelease();
    Publish();
    StartServer();
    const auto files = PublishedFiles();
    const std::string first = files[0].first + files[0].second.url;
    Answer(first, support::Replaced(ReadFile(Published(first)) + std::string(1 << 20, 'x')));
    const TRunRecord run = Run();
    EXPECT_EQ(run.result, update::RESULT_FAILED);
    EXPECT_EQ(run.message,
              "The update could not be installed: " + files[0].second.localfile + ": the download is damaged");
    for (const auto& [done, total] : run.progress) EXPECT_LE(done, files[0].second.packedsize);

    server_->clearScripts();
    Answer(PROGRAM_STAMP, support::Replaced(std::string(update::MAX_STAMP_BYTES + 1, 's')));
    const TRunRecord stamp = Run();
    EXPECT_EQ(stamp.result, update::RESULT_FAILED);
    EXPECT_EQ(stamp.message,
              "Brevarn could not connect to its update server, and the game is not installed yet. Please check "
              "your internet connection.");
    EXPECT_TRUE(Contains(stamp.logs, "no connection: the download is too large: " + BaseUrl() + PROGRAM_STAMP));
}

// Download-ahead: the next files download while one is installed, within the
// budget; what the run shows stays in list order.
class DownloadAheadTest : public RunUpdateTest {
protected:
    void TearDown() override {
        update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, update::DOWNLOAD_AHEAD_MEMORY,
                                       update::DOWNLOAD_TO_DISK_ABOVE);
        update::SetRateRule(update::MIN_AVERAGE_BYTES_PER_SECOND, update::RATE_WINDOW_SECONDS * 1000);
        RunUpdateTest::TearDown();
    }

    // The program and twelve data files of incompressible bytes, "data/f00"
    // to "data/f11", published and served.
    void TwelveFiles(size_t size) {
        Program("Brevarn", "game program 1");
        for (int i = 0; i < 12; ++i) Data("data/f" + std::string(i < 10 ? "0" : "") + std::to_string(i), Noise(size, i));
        Publish();
        StartServer();
        files_ = PublishedFiles();
        ASSERT_EQ(files_.size(), 13u);
    }

    static std::string Noise(size_t size, unsigned seed) {
        std::mt19937 generator(seed);
        std::string bytes(size, '\0');
        for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
        return bytes;
    }

    // Files of the release the server has been asked for so far.
    size_t FilesRequested() const { return Fetched().size(); }

    // Waits (a few seconds at most) until `count` files were requested, then a
    // little longer so that one request too many would show.
    size_t SettledRequests(size_t count) const {
        for (int i = 0; i < 500 && FilesRequested() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return FilesRequested();
    }

    std::vector<std::string> Temporaries() const {
        std::vector<std::string> names;
        if (!fs::is_directory(State(""))) return names;
        for (const auto& entry : fs::directory_iterator(State("")))
            if (const std::string name = entry.path().filename(); name.starts_with("download-") && name.ends_with(".tmp"))
                names.push_back(name);
        return names;
    }

    std::vector<std::pair<std::string, update::TFile>> files_;
};

// While the first file's turn has come but nothing is installed yet, the
// downloads run ahead until the budget is used: files, memory (the signed
// sizes of files held in memory), and temporary files for the large ones.
TEST_F(DownloadAheadTest, FilesAreRequestedAheadUpToTheBudget) {
    ASSERT_NO_FATAL_FAILURE(TwelveFiles(20000));
    // The program and the first three data files.
    const unsigned long long four =
        files_[0].second.packedsize + files_[1].second.packedsize + files_[2].second.packedsize + files_[3].second.packedsize;
    const unsigned long long data = files_[1].second.packedsize;
    struct {
        const char* name;
        unsigned files;
        unsigned long long memory;
        unsigned long long toDiskAbove;
        size_t requested;
        size_t temporaries;
    } cases[] = {
        {"the file count", 8, 1 << 30, 1 << 30, 8, 0},
        {"memory fits the program and three data files exactly", 8, four, 1 << 30, 4, 0},
        {"memory one byte short of that", 8, four - 1, 1 << 30, 3, 0},
        {"download-ahead off", 1, 1 << 30, 1 << 30, 1, 0},
        {"two temporary files at once", 8, 1 << 30, data / 2, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        update::SetDownloadAheadBudget(c.files, c.memory, c.toDiskAbove);
        size_t requested = 0;
        std::vector<std::string> temporaries;
        onStatus_ = [&](const std::string& line) {
            if (!line.starts_with("Updating 1 of")) return;
            requested = SettledRequests(c.requested);
            temporaries = Temporaries();
        };
        const TRunRecord run = Run();
        onStatus_ = nullptr;
        ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
        EXPECT_EQ(requested, c.requested);
        EXPECT_EQ(temporaries.size(), c.temporaries);
        // Every file requested once, in list order, and installed in it.
        TStrings order;
        for (const auto& [folder, file] : files_) order.push_back(file.localfile);
        EXPECT_EQ(Fetched(), order);
        TStrings updated;
        for (const std::string& line : run.logs)
            if (line.starts_with("updated ")) updated.push_back(line.substr(8));
        EXPECT_EQ(updated, order);
        for (int i = 0; i < 12; ++i) {
            const std::string name = "data/f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
            EXPECT_EQ(ReadFile(Install() / name), Noise(20000, i)) << name;
        }
        EXPECT_TRUE(Temporaries().empty());
    }
}

// A download that fails for one file in the middle: the files before it are
// installed, its failure is reported, nothing after it is installed and no
// state is saved; the next run completes.
TEST_F(DownloadAheadTest, AFailureInTheMiddleKeepsTheFilesBeforeIt) {
    ASSERT_NO_FATAL_FAILURE(TwelveFiles(20000));
    const size_t failing = 5;
    const std::string url = files_[failing].first + files_[failing].second.url;
    const std::string localfile = files_[failing].second.localfile;
    struct {
        const char* name;
        support::TScriptedAnswer answer;
        unsigned long long toDiskAbove;
        std::string message;
    } cases[] = {
        {"not found", support::NotFound(), 1 << 30,
         "The update could not be downloaded: " + localfile + ": the server answered 404: <url>"},
        {"broken off", BROKEN_OFF, 1 << 30,
         "The update could not be downloaded: " + localfile + ": the download broke off: <url>"},
        {"other bytes", support::Replaced(std::string(100, 'x')), 1 << 30,
         "The update could not be installed: " + localfile + ": the download is damaged"},
        {"other bytes into a temporary file", support::Replaced(std::string(100, 'x')), 10,
         "The update could not be installed: " + localfile + ": the download is damaged"},
        {"too many bytes", support::Replaced(std::string(30000, 'x')), 1 << 30,
         "The update could not be installed: " + localfile + ": the download is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, update::DOWNLOAD_AHEAD_MEMORY, c.toDiskAbove);
        Answer(url, c.answer);
        const TRunRecord run = Run();
        EXPECT_EQ(run.result, update::RESULT_FAILED);
        std::string message = c.message;
        if (const size_t at = message.find("<url>"); at != std::string::npos)
            message.replace(at, 5, BaseUrl() + url);
        EXPECT_EQ(run.message, message);
        unsigned long long before = 0;
        for (size_t i = 0; i < files_.size(); ++i) {
            const bool installed = fs::exists(Install() / files_[i].second.localfile);
            EXPECT_EQ(installed, i < failing) << files_[i].second.localfile;
            EXPECT_EQ(Contains(run.logs, "updated " + files_[i].second.localfile), i < failing);
            if (i < failing) before += files_[i].second.packedsize;
        }
        ASSERT_FALSE(run.progress.empty());
        EXPECT_LE(run.progress.back().first, before + files_[failing].second.packedsize);
        EXPECT_FALSE(fs::exists(State("assets.json.sha256")));
        // Downloads of later files that arrived ahead may stay for the next
        // run; nothing of the failed file or of those before it does.
        for (size_t i = 0; i <= failing; ++i)
            EXPECT_FALSE(fs::exists(State("download-" + files_[i].second.packedhash + ".tmp")))
                << files_[i].second.localfile;
        for (const std::string& name : Temporaries()) {
            const bool later = std::any_of(files_.begin() + static_cast<long>(failing) + 1, files_.end(),
                                           [&name](const auto& entry) {
                                               return name == "download-" + entry.second.packedhash + ".tmp";
                                           });
            EXPECT_TRUE(later) << name;
        }

        server_->clearScripts();
        const TRunRecord again = Run();
        EXPECT_EQ(again.result, update::RESULT_UP_TO_DATE) << again.message;
    }
}

// One download stalls among several: it breaks off by the rate rule in its
// turn, the files before it are installed, the run does not hang.
TEST_F(DownloadAheadTest, AStalledTransferAmongSeveralFailsInItsTurn) {
    ASSERT_NO_FATAL_FAILURE(TwelveFiles(20000));
    update::SetRateRule(20 * 1000, 300);
    const size_t stalled = 3;
    const std::string url = files_[stalled].first + files_[stalled].second.url;
    Answer(url, STALLED);
    const TRunRecord run = Run();
    EXPECT_EQ(run.result, update::RESULT_FAILED);
    EXPECT_EQ(run.message, "The update could not be downloaded: " + files_[stalled].second.localfile +
                               ": the download broke off: " + BaseUrl() + url);
    for (size_t i = 0; i < files_.size(); ++i)
        EXPECT_EQ(fs::exists(Install() / files_[i].second.localfile), i < stalled) << files_[i].second.localfile;
    // Within the stalled file, the bar showed the half that arrived.
    unsigned long long before = 0;
    for (size_t i = 0; i < stalled; ++i) before += files_[i].second.packedsize;
    ASSERT_FALSE(run.progress.empty());
    EXPECT_GT(run.progress.back().first, before);
    EXPECT_LT(run.progress.back().first, before + files_[stalled].second.packedsize);
}

// Requests fetched together beside the downloads each get their own outcome,
// whatever the others' (an answer, a refusal, a body over the limit), and
// the downloads still come in list order.
TEST_F(DownloadAheadTest, RequestsFetchedTogetherEachGetTheirOwnOutcome) {
    ASSERT_NO_FATAL_FAILURE(TwelveFiles(64 * 1024));
    Answer("side/a", support::Replaced("first"));
    Answer("side/b", support::NotFound());
    Answer("side/c", support::Replaced(std::string(200, 'c')));
    Answer("side/d", support::Replaced("fourth"));
    std::vector<update::TDownloadRequest> downloads;
    for (const auto& [folder, file] : files_)
        downloads.push_back({BaseUrl() + folder + file.url, file.packedhash, file.packedsize, file.unpackedsize});
    fs::create_directories(work_ / "ahead");
    update::THttpSession session;
    update::TDownloadAhead ahead(session, downloads, disk::Wide((work_ / "ahead").string()));
    std::vector<update::TRequest> requests(4);
    for (size_t i = 0; i < requests.size(); ++i) requests[i].url = BaseUrl() + "side/" + std::string(1, 'a' + i);
    ahead.fetchAll(&requests, 100);
    EXPECT_TRUE(requests[0].ok) << requests[0].failure.text;
    EXPECT_EQ(requests[0].body, "first");
    EXPECT_FALSE(requests[1].ok);
    EXPECT_TRUE(requests[1].failure.serverRefused()) << requests[1].failure.text;
    EXPECT_FALSE(requests[2].ok);
    EXPECT_EQ(requests[2].failure.kind, update::TFailureKind::TOO_LARGE) << requests[2].failure.text;
    EXPECT_EQ(requests[2].body, "");
    EXPECT_TRUE(requests[3].ok) << requests[3].failure.text;
    EXPECT_EQ(requests[3].body, "fourth");
    for (size_t i = 0; i < downloads.size(); ++i) {
        const update::TPacked* packed = nullptr;
        update::TFailure failure;
        ASSERT_EQ(ahead.next({}, &packed, &failure), update::TNextResult::READY) << i << ": " << failure.text;
        ahead.installed();
    }
}

// Large files arrive in temporary files beside the state, which never outlive
// the run; a temporary file a killed run left behind is removed by the next.
TEST_F(DownloadAheadTest, TemporaryFilesDoNotOutliveTheRun) {
    ASSERT_NO_FATAL_FAILURE(TwelveFiles(20000));
    fs::create_directories(State(""));
    WriteFile(State("download-3.tmp"), "left by a killed run");
    WriteFile(State("download-99.tmp"), "left by a killed run");
    update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, 64 * 1024, 1000);
    const TRunRecord run = Run();
    ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "data/f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        EXPECT_EQ(ReadFile(Install() / name), Noise(20000, i)) << name;
    }
    EXPECT_TRUE(Temporaries().empty());
    EXPECT_FALSE(Contains(run.logs, "removed update/download-3.tmp"));
}

// A server that compresses what was asked for plainly is named as the fault,
// whatever it compressed and however long the compressed body: a stamp (on a
// first install, and over a complete one, which must not hide the fault by
// ending offline, though the window keeps Play), a list, a signature, and a packed file held in memory or
// received into a temporary file, longer than its signed size as gzip makes
// incompressible bytes. Nothing of the compressed bytes is installed, and
// the next run completes.
TEST_F(DownloadAheadTest, CompressedAnswersAreNamedAsSuch) {
    ASSERT_NO_FATAL_FAILURE(TwelveFiles(20000));
    const std::string packed = files_[5].first + files_[5].second.url;
    const std::string localfile = files_[5].second.localfile;
    support::TScriptedAnswer longer = support::Replaced(ReadFile(Published(packed)) + std::string(65536, 'z'));
    longer.headers.push_back("Content-Encoding: gzip");
    struct {
        const char* name;
        std::string path;
        support::TScriptedAnswer answer;
        bool installed;  // over a complete install of the release
        unsigned long long toDiskAbove;
        std::string file;  // the file the text names, if any
    } cases[] = {
        {"the program stamp on a first install", PROGRAM_STAMP, COMPRESSED, false, 1 << 30, ""},
        {"the game data stamp over a complete install", DATA_STAMP, COMPRESSED, true, 1 << 30, ""},
        {"the program list", PROGRAM_LIST, COMPRESSED, false, 1 << 30, ""},
        {"the game data signature", DATA_SIG, COMPRESSED, false, 1 << 30, ""},
        {"a packed file held in memory", packed, longer, false, 1 << 30, localfile},
        {"a packed file received into a temporary file", packed, longer, false, 1000, localfile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, update::DOWNLOAD_AHEAD_MEMORY, c.toDiskAbove);
        if (c.installed) {
            ASSERT_NO_FATAL_FAILURE(InstallRelease());
        }
        const TTree before = WithoutFolders(Tree(Install()));
        Answer(c.path, c.answer);
        const TRunRecord run = Run();
        EXPECT_EQ(run.result, update::RESULT_FAILED);
        EXPECT_EQ(run.message, "The update could not be downloaded: " + (c.file.empty() ? "" : c.file + ": ") +
                                   "the server sent " + BaseUrl() + c.path + " compressed without being asked");
        // The window still lets a complete install be played.
        EXPECT_EQ(run.playable, c.installed ? "The update server sent its files compressed without being asked, so "
                                              "nothing was updated. The installed game can still be played."
                                            : UNTOUCHED);
        if (c.file.empty()) {
            EXPECT_EQ(WithoutFolders(Tree(Install())), before);
        } else {
            EXPECT_FALSE(fs::exists(Install() / c.file));
            EXPECT_FALSE(fs::exists(State("download-" + files_[5].second.packedhash + ".tmp")));
        }

        server_->clearScripts();
        const TRunRecord again = Run();
        ASSERT_EQ(again.result, update::RESULT_UP_TO_DATE) << again.message;
        EXPECT_EQ(ReadFile(Install() / localfile), Noise(20000, 4));
    }
}

// Large downloads go on where an earlier attempt stopped: the bytes on disk
// are continued with a Range request only as far as their record says they
// were flushed, only a continuation that starts there is accepted, and any
// other answer or bytes that do not make the signed file end in one whole
// download, never in a failure of their own.
class ResumeTest : public DownloadAheadTest {
protected:
    void SetUp() override {
        DownloadAheadTest::SetUp();
        // Every data file goes to disk, where a download can be resumed.
        update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, update::DOWNLOAD_AHEAD_MEMORY, 1000);
    }

    // The partial download of `file` an earlier run left: `bytes` on disk and,
    // when `recorded` is set, its record of the flushed length.
    void LeavePartial(const update::TFile& file, const std::string& bytes, std::optional<unsigned long long> recorded) {
        fs::create_directories(State(""));
        WriteFile(State("download-" + file.packedhash + ".tmp"), bytes);
        if (recorded) WriteFile(State("download-" + file.packedhash + ".length"), std::to_string(*recorded) + "\n\n");
    }

    std::vector<std::string> StateLeftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(State("")))
            if (entry.path().filename().string().starts_with("download-")) names.push_back(entry.path().filename());
        return names;
    }

    // Twelve files of 40,000 bytes, and the one the tests leave a partial
    // download of: its list entry, its address and its packed bytes.
    void TwelveFilesOneResumed() {
        ASSERT_NO_FATAL_FAILURE(TwelveFiles(40000));
        resumed_ = files_[4].second;
        resumedUrl_ = files_[4].first + resumed_.url;
        resumedPacked_ = ReadFile(Published(resumedUrl_));
    }

    void ExpectInstalled() const {
        for (int i = 0; i < 12; ++i) {
            const std::string name = "data/f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
            EXPECT_EQ(ReadFile(Install() / name), Noise(40000, i)) << name;
        }
    }

    size_t Half() const { return resumedPacked_.size() / 2; }

    update::TFile resumed_;
    std::string resumedUrl_;
    std::string resumedPacked_;
};

TEST_F(ResumeTest, APartialIsContinuedOrReplacedWhole) {
    ASSERT_NO_FATAL_FAILURE(TwelveFiles(40000));
    const update::TFile file = files_[4].second;
    const std::string url = files_[4].first + file.url;
    const std::string packed = ReadFile(Published(url));
    const size_t half = packed.size() / 2;
    const std::string from = "bytes=" + std::to_string(half) + "-";
    const std::string other = Noise(packed.size(), 99);
    struct {
        const char* name;
        std::string partial;
        std::optional<unsigned long long> recorded;
        std::optional<support::TScriptedAnswer> answer;
        TStrings ranges;
    } cases[] = {
        {"continued", packed.substr(0, half), half, std::nullopt, {from}},
        {"a torn tail beyond the record is cut", packed.substr(0, half) + std::string(5000, 'x'), half, std::nullopt,
         {from}},
        {"without a record, from zero", packed.substr(0, half), std::nullopt, std::nullopt, {""}},
        {"a record beyond the signed size, from zero", packed, packed.size() + 1, std::nullopt, {""}},
        {"complete: the server confirms the end", packed, packed.size(), std::nullopt,
         {"bytes=" + std::to_string(packed.size()) + "-"}},
        {"the server ignores ranges", packed.substr(0, half), half, IGNORING_RANGE, {from}},
        {"a continuation from elsewhere, then whole", packed.substr(0, half), half, WRONG_RANGE,
         {from, ""}},
        {"other bytes under the same address, then whole", other.substr(0, half), half, std::nullopt, {from, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, update::DOWNLOAD_AHEAD_MEMORY, 1000);
        LeavePartial(file, c.partial, c.recorded);
        // A download no list wants any more goes at the start of the run.
        WriteFile(State("download-" + std::string(64, 'a') + ".tmp"), "an old release's");
        WriteFile(State("download-" + std::string(64, 'a') + ".length"), "16\n\n");
        server_->clearScripts();
        if (c.answer) Answer(url, *c.answer);
        server_->clearRequests();
        const TRunRecord run = Run();
        ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
        EXPECT_EQ(Ranges(url), c.ranges);
        ExpectInstalled();
        EXPECT_EQ(StateLeftovers(), TStrings{});
        for (size_t i = 1; i < run.progress.size(); ++i) EXPECT_GE(run.progress[i].first, run.progress[i - 1].first);
    }
}

// A continuation with the right Content-Range whose body runs past the range
// is refused like any other wrong answer to it: the file is downloaded whole
// in the same run, with no text of its own, whether the try is the file's
// own (the one file of the run, which it waits for from the start) or one
// among other downloads.
TEST_F(ResumeTest, AContinuationRunningPastItsRangeGivesWayToTheWholeFile) {
    ASSERT_NO_FATAL_FAILURE(TwelveFilesOneResumed());
    struct {
        const char* name;
        support::TScriptedAnswer answer;
        bool alone;  // the only file of the run
    } cases[] = {
        {"counted in its length", OVERRUN_RANGE, true},
        {"until the connection closes", OVERRUN_RANGE_UNTIL_CLOSED, true},
        {"counted in its length, among other downloads", OVERRUN_RANGE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, update::DOWNLOAD_AHEAD_MEMORY, 1000);
        if (c.alone) {
            ASSERT_NO_FATAL_FAILURE(InstallRelease());
            fs::remove(Install() / resumed_.localfile);
        }
        LeavePartial(resumed_, resumedPacked_.substr(0, Half()), Half());
        Answer(resumedUrl_, c.answer);
        server_->clearRequests();
        const TRunRecord run = Run();
        ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
        EXPECT_EQ(Ranges(resumedUrl_), (TStrings{"bytes=" + std::to_string(Half()) + "-", ""}));
        ExpectInstalled();
        EXPECT_EQ(StateLeftovers(), TStrings{});
        for (size_t i = 1; i < run.progress.size(); ++i) {
            EXPECT_GE(run.progress[i].first, run.progress[i - 1].first);
        }
    }
}

// The tag of the saved record goes on the wire as If-Range only when it is a
// valid strong entity tag; any other text (a record anyone may have written)
// is left off and the range is asked without it, so no text of a record ever
// becomes a header of its own. Every run continues the bytes and completes.
TEST_F(ResumeTest, OnlyAValidStrongTagOfTheRecordIsSentAsIfRange) {
    ASSERT_NO_FATAL_FAILURE(TwelveFilesOneResumed());
    struct {
        const char* name;
        std::string tag;      // in the record
        std::string ifRange;  // sent with the range ("" for none)
    } cases[] = {
        {"a strong tag", "\"v1-abc\"", "\"v1-abc\""},
        {"an empty strong tag", "\"\"", "\"\""},
        {"bytes from 0x80", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
        {"a CR, then a header of its own", "\"v1\"\rX-Injected: 1", ""},
        {"a CR inside the quotes", "\"v1\rX-Injected: 1\"", ""},
        {"cut short by a line end", "\"v1\nX-Injected: 1\"", ""},
        {"a control byte", "\"v\x01z\"", ""},
        {"DEL", "\"v\x7f\"", ""},
        {"a tab", "\"v\t1\"", ""},
        {"a space", "\"v 1\"", ""},
        {"a quote inside", "\"v\"1\"", ""},
        {"a weak tag", "W/\"v1\"", ""},
        {"unquoted", "v1", ""},
        {"a lone quote", "\"", ""},
        {"longer than a tag may be", "\"" + std::string(300, 'v') + "\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, update::DOWNLOAD_AHEAD_MEMORY, 1000);
        LeavePartial(resumed_, resumedPacked_.substr(0, Half()), std::nullopt);
        WriteFile(State("download-" + resumed_.packedhash + ".length"), std::to_string(Half()) + "\n" + c.tag + "\n");
        server_->clearRequests();
        const TRunRecord run = Run();
        ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
        EXPECT_EQ(Ranges(resumedUrl_), TStrings{"bytes=" + std::to_string(Half()) + "-"});
        EXPECT_EQ(server_->headers(BASE_PATH + resumedUrl_, "If-Range"), TStrings{c.ifRange});
        EXPECT_EQ(server_->headers(BASE_PATH + resumedUrl_, "X-Injected"), TStrings{""});
        ExpectInstalled();
    }
}

// A tag from the server is kept in the record for the continuation only when
// it is a valid strong one: a download broken off under any other tag is
// continued without If-Range.
TEST_F(ResumeTest, OnlyAValidStrongTagOfTheServerIsKept) {
    ASSERT_NO_FATAL_FAILURE(TwelveFilesOneResumed());
    // One download at a time, so that every try is the file's own.
    update::SetDownloadAheadBudget(1, update::DOWNLOAD_AHEAD_MEMORY, 1000);
    struct {
        std::string tag;      // the server's ETag
        std::string ifRange;  // sent with the continuation ("" for none)
    } cases[] = {
        {"\"v2\"", "\"v2\""},
        {"\"v2\"\rX-Injected: 1", ""},
        {"W/\"v2\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        NewScene();
        support::TScriptedAnswer answer = BROKEN_OFF_ONCE;
        answer.headers.push_back("ETag: " + c.tag);
        Answer(resumedUrl_, answer);
        const TRunRecord run = Run();
        ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
        EXPECT_EQ(Ranges(resumedUrl_), (TStrings{"", "bytes=" + std::to_string(resumed_.packedsize / 2) + "-"}));
        EXPECT_EQ(server_->headers(BASE_PATH + resumedUrl_, "If-Range"), (TStrings{"", c.ifRange}));
        EXPECT_EQ(server_->headers(BASE_PATH + resumedUrl_, "X-Injected"), (TStrings{"", ""}));
        ExpectInstalled();
    }
}

// Compressed bytes are refused as for any download; nothing of them stays.
TEST_F(ResumeTest, ACompressedContinuationFailsAsCompressedDownloadsDo) {
    ASSERT_NO_FATAL_FAILURE(TwelveFiles(40000));
    const update::TFile file = files_[4].second;
    const std::string url = files_[4].first + file.url;
    const std::string packed = ReadFile(Published(url));
    LeavePartial(file, packed.substr(0, 1000), 1000);
    Answer(url, COMPRESSED);
    const TRunRecord run = Run();
    EXPECT_EQ(run.result, update::RESULT_FAILED);
    EXPECT_EQ(run.message, "The update could not be downloaded: " + file.localfile + ": the server sent " +
                               BaseUrl() + url + " compressed without being asked");
    // A try ahead of the file's turn is tried once more, whole and alone.
    const TStrings ranges = Ranges(url);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), "bytes=1000-");
    EXPECT_LE(ranges.size(), 2u);
    EXPECT_FALSE(fs::exists(State("download-" + file.packedhash + ".tmp")));
}

// A download that breaks off is continued in the same run from what arrived;
// one that keeps breaking off fails with the usual text after three tries,
// and what arrived is continued by the next run.
TEST_F(ResumeTest, ABrokenOffDownloadIsContinued) {
    ASSERT_NO_FATAL_FAILURE(TwelveFiles(40000));
    const update::TFile file = files_[4].second;
    const std::string url = files_[4].first + file.url;
    const unsigned long long size = file.packedsize;
    // One download at a time, so that every try is the file's own.
    update::SetDownloadAheadBudget(1, update::DOWNLOAD_AHEAD_MEMORY, 1000);

    Answer(url, BROKEN_OFF_ONCE);
    const TRunRecord once = Run();
    ASSERT_EQ(once.result, update::RESULT_UP_TO_DATE) << once.message;
    EXPECT_EQ(Ranges(url), (TStrings{"", "bytes=" + std::to_string(size / 2) + "-"}));
    ExpectInstalled();

    NewScene();
    Answer(url, BROKEN_OFF);
    server_->clearRequests();
    const TRunRecord failed = Run();
    EXPECT_EQ(failed.result, update::RESULT_FAILED);
    EXPECT_EQ(failed.message, "The update could not be downloaded: " + file.localfile +
                                  ": the download broke off: " + BaseUrl() + url);
    // Each try gets half of what it asks for and the next continues there:
    // three tries after the first, and one more when the first began ahead
    // of the file's turn (which is tried again alone).
    const TStrings ranges = Ranges(url);
    ASSERT_GE(ranges.size(), 4u);
    EXPECT_LE(ranges.size(), 5u);
    EXPECT_EQ(ranges.front(), "");
    unsigned long long arrived = 0;
    for (size_t i = 1; i < ranges.size(); ++i) {
        arrived += (size - arrived) / 2;
        EXPECT_EQ(ranges[i], "bytes=" + std::to_string(arrived) + "-");
    }
    arrived += (size - arrived) / 2;
    for (size_t i = 1; i < failed.progress.size(); ++i)
        EXPECT_GE(failed.progress[i].first, failed.progress[i - 1].first);

    server_->clearScripts();
    server_->clearRequests();
    const TRunRecord again = Run();
    ASSERT_EQ(again.result, update::RESULT_UP_TO_DATE) << again.message;
    EXPECT_EQ(Ranges(url), TStrings{"bytes=" + std::to_string(arrived) + "-"});
    ExpectInstalled();
    EXPECT_EQ(StateLeftovers(), TStrings{});
}

// A paused run ends at once with its own result, before the next file or
// in the middle of a download; what arrived of that download stays, recorded,
// and the next run continues it with a range.
TEST_F(ResumeTest, APausedRunKeepsWhatArrivedForTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(TwelveFilesOneResumed());
    const std::string half = "bytes=" + std::to_string(Half()) + "-";
    const std::string record = State("download-" + resumed_.packedhash + ".length");
    struct {
        const char* name;
        bool fromTheStart;  // else once the file's first half has arrived
        TStrings ranges;    // the next run's requests for the file
    } cases[] = {
        {"before any file", true, {""}},
        {"in a download", false, {half}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewScene();
        update::SetDownloadAheadBudget(1, update::DOWNLOAD_AHEAD_MEMORY, 1000);
        // The file's first half, then silence: only a pause ends the run soon.
        Answer(resumedUrl_, STALLED);
        std::atomic<bool> pause{c.fromTheStart};
        pause_ = &pause;
        std::thread pauser;
        onStatus_ = [&](const std::string& line) {
            if (line.starts_with("Updating ") && !pauser.joinable()) {
                pauser = std::thread([&] {
                    for (int i = 0; i < 1000 && Ranges(resumedUrl_).empty(); ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    // The half goes on the wire at once; a little longer lets
                    // it arrive whole.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    pause = true;
                });
            }
        };
        const TRunRecord paused = Run();
        if (pauser.joinable()) {
            pauser.join();
        }
        onStatus_ = nullptr;
        pause_ = nullptr;
        EXPECT_EQ(paused.result, update::RESULT_PAUSED) << paused.message;
        EXPECT_FALSE(fs::exists(Install() / resumed_.localfile));
        if (c.fromTheStart) {
            EXPECT_FALSE(fs::exists(Install() / "data")) << "no file is installed";
            EXPECT_TRUE(Ranges(resumedUrl_).empty());
        } else {
            EXPECT_EQ(ReadFile(record), std::to_string(Half()) + "\n\n");
        }

        server_->clearScripts();
        server_->clearRequests();
        const TRunRecord resumed = Run();
        ASSERT_EQ(resumed.result, update::RESULT_UP_TO_DATE) << resumed.message;
        EXPECT_EQ(Ranges(resumedUrl_), c.ranges);
        ExpectInstalled();
        EXPECT_EQ(StateLeftovers(), TStrings{});
    }
}

// A large file whose older version is installed is rebuilt from its chunks:
// only the changed chunks travel. Any failure on that road leaves the whole
// packed file to download, with no text of its own.
class ChunkRoadTest : public DownloadAheadTest {
protected:
    static constexpr size_t SIZE = 3 << 20;

    // Release 1.0 installed, then 1.1 published with one byte of the large
    // file changed.
    void InstallThenChangeOneByte() {
        chunkThreshold_ = 1 << 20;
        Program("Brevarn", "game program 1");
        old_ = Noise(SIZE, 5);
        Data("data/big.pak", old_);
        Data("data/small.txt", "small 1");
        Publish("1.0");
        StartServer();
        ASSERT_EQ(Run().result, update::RESULT_UP_TO_DATE);
        new_ = old_;
        new_[SIZE / 2] ^= 0x55;
        Data("data/big.pak", new_);
        Data("data/small.txt", "small 2");
        Publish("1.1");
        for (const auto& [folder, file] : PublishedFiles())
            if (file.localfile == "data/big.pak") {
                big_ = file;
                bigUrl_ = folder + file.url;
                // The index the launcher fetches first: the tree.
                indexUrl_ = folder + file.chunkTree.index;
                folder_ = folder;
            }
        ASSERT_TRUE(big_.hasChunks);
        server_->clearRequests();
    }

    TStrings Chunks() const {
        TStrings chunks;
        for (const std::string& request : Requests())
            if (request.starts_with(folder_ + "chunks/")) chunks.push_back(request);
        return chunks;
    }

    std::string old_, new_;
    update::TFile big_;
    std::string bigUrl_, indexUrl_, folder_;
};

TEST_F(ChunkRoadTest, OnlyTheChangedChunksTravel) {
    ASSERT_NO_FATAL_FAILURE(InstallThenChangeOneByte());
    const TRunRecord run = Run();
    ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
    EXPECT_EQ(ReadFile(Install() / "data/big.pak"), new_);
    EXPECT_EQ(Fetched(), TStrings{"data/small.txt"});
    const TStrings chunks = Chunks();
    EXPECT_GE(chunks.size(), 1u);
    EXPECT_LE(chunks.size(), 2u);
    EXPECT_TRUE(Contains(Requests(), indexUrl_));
    const auto fetched = std::find_if(run.logs.begin(), run.logs.end(),
                                      [](const std::string& line) { return line.starts_with("fetched "); });
    ASSERT_NE(fetched, run.logs.end());
    EXPECT_TRUE(fetched->ends_with(" MB for data/big.pak")) << *fetched;
    EXPECT_TRUE(Contains(run.logs, "updated data/big.pak"));
    EXPECT_FALSE(fs::exists(State("chunks")));
    for (size_t i = 1; i < run.progress.size(); ++i) EXPECT_GE(run.progress[i].first, run.progress[i - 1].first);

    // The bar and the line end at the bytes that travelled: the small file
    // whole, the large one's index and chunks, not its whole packed file.
    unsigned long long travelled = 0;
    for (const std::string& request : Requests()) {
        if (request.starts_with(folder_) && !request.ends_with(".json") && !request.ends_with(".sig") &&
            !request.ends_with(".sha256")) {
            travelled += fs::file_size(Published(request));
        }
    }
    ASSERT_FALSE(run.progress.empty());
    EXPECT_EQ(run.progress.back(), std::make_pair(travelled, travelled));
    EXPECT_LT(travelled, big_.packedsize / 4);
    char last[128];
    std::snprintf(last, sizeof last, " of %.1f MB)", static_cast<double>(travelled) / 1e6);
    const auto updating = std::find_if(run.statuses.rbegin(), run.statuses.rend(),
                                       [](const std::string& line) { return line.starts_with("Updating 2 of 2 ("); });
    ASSERT_NE(updating, run.statuses.rend());
    EXPECT_TRUE(updating->ends_with(last)) << *updating << " (travelled " << travelled << " bytes)";
}

TEST_F(ChunkRoadTest, AnyFailureOnTheRoadFallsBackToTheWholeFile) {
    struct {
        const char* name;
        std::string path;  // "" for the first chunk the run asks for
        support::TScriptedAnswer answer;
    } cases[] = {
        {"no index", "index", support::NotFound()},
        {"another index", "index", support::Replaced(std::string(64, 'x'))},
        {"a chunk missing", "", support::NotFound()},
        {"a chunk of other bytes", "", support::Replaced(std::string(100, 'x'))},
        {"a chunk broken off", "", BROKEN_OFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        ASSERT_NO_FATAL_FAILURE(InstallThenChangeOneByte());
        // Which chunk the run asks for: the one a clean rebuild fetched.
        std::string path = c.path == "index" ? indexUrl_ : c.path;
        if (path.empty()) {
            const fs::path copy = work_ / "probe";
            fs::copy(Install(), copy, fs::copy_options::recursive);
            ASSERT_EQ(Run().result, update::RESULT_UP_TO_DATE);
            path = Chunks().at(0);
            fs::remove_all(Install());
            fs::rename(copy, Install());
            server_->clearRequests();
        }
        Answer(path, c.answer);
        const TRunRecord run = Run();
        ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
        EXPECT_EQ(ReadFile(Install() / "data/big.pak"), new_);
        // The whole file is asked for only once its road failed: after
        // the small file, which went ahead.
        EXPECT_EQ(Fetched(), (TStrings{"data/small.txt", "data/big.pak"}));
        EXPECT_FALSE(std::any_of(run.logs.begin(), run.logs.end(),
                                 [](const std::string& line) { return line.starts_with("fetched "); }));
        EXPECT_FALSE(fs::exists(State("chunks")));
        // The bar ends full, at what travelled: the whole file on top of
        // what the failed road fetched.
        ASSERT_FALSE(run.progress.empty());
        EXPECT_EQ(run.progress.back().first, run.progress.back().second);
        EXPECT_GT(run.progress.back().second, big_.packedsize);
        for (size_t i = 1; i < run.progress.size(); ++i) {
            EXPECT_GE(run.progress[i].first, run.progress[i - 1].first);
        }
    }
}

// A first install has no chunks of its own: the whole file, no index.
TEST_F(ChunkRoadTest, AFirstInstallTakesTheWholeFile) {
    ASSERT_NO_FATAL_FAILURE(InstallThenChangeOneByte());
    fs::remove_all(Install());
    const TRunRecord run = Run();
    ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
    EXPECT_EQ(ReadFile(Install() / "data/big.pak"), new_);
    EXPECT_FALSE(Contains(Requests(), indexUrl_));
    EXPECT_TRUE(Chunks().empty());
}

// A rebuild cut off keeps the chunks it fetched: the next run asks only for
// the others.
TEST_F(ChunkRoadTest, ARebuildCutOffKeepsItsChunks) {
    chunkThreshold_ = 1 << 20;
    Program("Brevarn", "game program 1");
    old_ = Noise(SIZE, 5);
    Data("data/big.pak", old_);
    Publish("1.0");
    StartServer();
    ASSERT_EQ(Run().result, update::RESULT_UP_TO_DATE);
    new_ = old_;
    for (size_t at = 0; at < SIZE; at += SIZE / 4) new_[at + 100] ^= 0x55;  // four chunks apart
    Data("data/big.pak", new_);
    Publish("1.1");
    for (const auto& [folder, file] : PublishedFiles())
        if (file.localfile == "data/big.pak") {
            big_ = file;
            bigUrl_ = folder + file.url;
            folder_ = folder;
        }
    const fs::path copy = work_ / "probe";
    fs::copy(Install(), copy, fs::copy_options::recursive);
    server_->clearRequests();
    ASSERT_EQ(Run().result, update::RESULT_UP_TO_DATE);
    const TStrings all = Chunks();
    ASSERT_GE(all.size(), 4u);
    fs::remove_all(Install());
    fs::rename(copy, Install());

    // The last chunk and the whole file fail: the run fails, two or more
    // chunks stay kept.
    Answer(all.back(), support::NotFound());
    Answer(bigUrl_, support::NotFound());
    EXPECT_EQ(Run().result, update::RESULT_FAILED);
    EXPECT_TRUE(fs::exists(State("chunks")));
    server_->clearScripts();
    server_->clearRequests();
    const TRunRecord run = Run();
    ASSERT_EQ(run.result, update::RESULT_UP_TO_DATE) << run.message;
    EXPECT_EQ(ReadFile(Install() / "data/big.pak"), new_);
    EXPECT_EQ(Chunks(), TStrings{all.back()});
    EXPECT_FALSE(fs::exists(State("chunks")));
}
