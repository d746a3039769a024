// Downloading ahead against servers and lines that make it hard: every row
// runs twice, with the shipped budget and one file at a time, and both runs
// must end the same way (result, message, log lines in order, installed
// files and saved state). Served over HTTP/2 with TLS on 127.0.0.1 by the
// tests' own server, which shapes the line; the rate rule is scaled down so
// that each row takes seconds.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/h2_server.h"
#include "tests/support/temp_folder.h"
#include "tools/publish/publish.h"
#include "update/download_ahead.h"
#include "update/http.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/testing.h"
#include "update/updater.h"

namespace fs = std::filesystem;

namespace {

using TTree = std::map<std::string, std::string>;
using support::TH2Behaviour;

// The scaled rate rule: every window of two seconds must move 4,000 bytes a
// second on average. Every line below carries several times that.
constexpr unsigned long long RULE_RATE = 4000;
constexpr long RULE_WINDOW_MS = 2000;

using support::ReadFile;
using support::WriteFile;

TTree Tree(const fs::path& folder) {
    TTree tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        tree[entry.is_directory() ? name + "/" : name] = entry.is_directory() ? "" : ReadFile(entry.path());
    }
    return tree;
}

std::string Noise(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::vector<unsigned char> HexBytes(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// What a run left and said, with the server's address taken out so that two
// servers' runs compare.
struct TOutcome {
    int result = -1;
    std::string message;
    std::vector<std::string> logs;
    TTree tree;
};

class AheadRuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = support::MakeTempFolder(support::TTempFolder::IN_MEMORY);
        ASSERT_FALSE(work_.empty());
        fs::create_directories(work_ / "installs");
        const std::string command = "bash '" + std::string(BREVARN_SOURCE_DIR) + "/scripts/lib/test_ca.sh' '" +
                                    (work_ / "ca").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        update::SetCertificateAuthorities((work_ / "ca" / "ca.pem").string());
        update::SetRateRule(RULE_RATE, RULE_WINDOW_MS);
        std::ifstream in(BREVARN_DEV_PUB);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("modulus=")) modulus_ = HexBytes(line.substr(8));
            if (line.starts_with("exponent=")) exponent_ = HexBytes(line.substr(9));
        }
    }

    void TearDown() override {
        update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, update::DOWNLOAD_AHEAD_MEMORY,
                                       update::DOWNLOAD_TO_DISK_ABOVE);
        update::SetRateRule(update::MIN_AVERAGE_BYTES_PER_SECOND, update::RATE_WINDOW_SECONDS * 1000);
        if (mounted_) umount((work_ / "installs").c_str());
        fs::remove_all(work_);
    }

    // The program and `files` as game data, published anew.
    void Publish(const std::map<std::string, std::string>& files) {
        fs::remove_all(work_ / "program");
        fs::remove_all(work_ / "data");
        fs::remove_all(work_ / "server");
        WriteFile(work_ / "program" / "Brevarn", "game program");
        fs::permissions(work_ / "program" / "Brevarn", fs::perms::owner_exec, fs::perm_options::add);
        for (const auto& [name, content] : files) WriteFile(work_ / "data" / name, content);
        publish::TReleaseOptions options;
        options.keyPath = BREVARN_DEV_KEY;
        options.programSource = (work_ / "program").string();
        options.gameDataSource = (work_ / "data").string();
        options.root = (work_ / "server").string();
        options.version = "1.0";
        options.executable = "Brevarn";
        options.preset = 1;
        publish::TChannelReport program;
        publish::TChannelReport gameData;
        std::string error;
        ASSERT_TRUE(publish::PublishRelease(options, &program, &gameData, &error)) << error;
    }

    // One run into a fresh install folder, over a fresh server.
    TOutcome Run(const TH2Behaviour& behaviour, unsigned files) {
        fs::remove_all(work_ / "installs" / "install");
        support::TH2Server server((work_ / "server").string(), (work_ / "ca" / "server.pem").string(),
                                  (work_ / "ca" / "server.key").string(), behaviour);
        std::string error;
        EXPECT_TRUE(server.start(&error)) << error;
        update::SetDownloadAheadBudget(files, update::DOWNLOAD_AHEAD_MEMORY, toDiskAbove_);
        update::TUpdaterConfig config;
        config.baseUrl = server.url("/launcher/");
        config.installFolder = disk::Wide((work_ / "installs" / "install").string());
        config.keyModulus = modulus_.data();
        config.keyModulusSize = modulus_.size();
        config.keyExponent = exponent_.data();
        config.keyExponentSize = exponent_.size();
        TOutcome outcome;
        update::TUpdaterEvents events;
        // The disk plan's line carries the free space of a disk that other
        // tests share; its figures are not the run's to keep the same.
        events.log = [&outcome](const std::string& line) {
            outcome.logs.push_back(line.starts_with("disk space: ") ? "disk space: <figures>" : line);
        };
        std::string executable;
        outcome.result = update::RunUpdate(config, events, &outcome.message, &executable);
        server.stop();
        const std::string address = server.url("");
        for (std::string* text : {&outcome.message}) {
            if (const size_t at = text->find(address); at != std::string::npos) text->replace(at, address.size(), "<server>");
        }
        outcome.tree = Tree(work_ / "installs" / "install");
        return outcome;
    }

    // Both ways, the same outcome; returns the shipped one.
    TOutcome RunBothWays(const TH2Behaviour& behaviour) {
        const TOutcome shipped = Run(behaviour, update::DOWNLOAD_AHEAD_FILES);
        const TOutcome single = Run(behaviour, 1);
        EXPECT_EQ(shipped.result, single.result);
        EXPECT_EQ(shipped.message, single.message);
        EXPECT_EQ(shipped.logs, single.logs);
        EXPECT_TRUE(shipped.tree == single.tree) << "the installed files or the saved state differ";
        return shipped;
    }

    void ExpectComplete(const TOutcome& outcome, const std::map<std::string, std::string>& files) {
        EXPECT_EQ(outcome.result, update::RESULT_UP_TO_DATE) << outcome.message;
        for (const auto& [name, content] : files) {
            const auto found = outcome.tree.find(name);
            EXPECT_TRUE(found != outcome.tree.end() && found->second == content) << name;
        }
        for (const auto& [name, content] : outcome.tree) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }

    fs::path work_;
    std::vector<unsigned char> modulus_;
    std::vector<unsigned char> exponent_;
    unsigned long long toDiskAbove_ = update::DOWNLOAD_TO_DISK_ABOVE;
    bool mounted_ = false;
};

// Files of incompressible bytes named "f<i>", with the given sizes.
std::map<std::string, std::string> Files(const std::vector<size_t>& sizes) {
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < sizes.size(); ++i) files["f" + std::to_string(i)] = Noise(sizes[i], static_cast<unsigned>(i));
    return files;
}

TEST_F(AheadRuleTest, EveryServerAndLineEndsAsOneFileAtATimeDoes) {
    using TOrder = TH2Behaviour::TOrder;
    struct {
        const char* name;
        TH2Behaviour behaviour;
        std::vector<size_t> sizes;
    } rows[] = {
        {"responses in order on a slow line, a large file first",
         {TOrder::IN_ORDER, 100, 24000, 0, 0, 0, false, 0}, {96000, 10000, 10000}},
        {"round robin on a line too slow for all at once",
         {TOrder::ROUND_ROBIN, 100, 12000, 0, 0, 0, false, 0}, {6000, 6000, 6000, 6000, 6000, 6000, 6000, 6000}},
        {"one stream at a time",
         {TOrder::ROUND_ROBIN, 1, 16000, 0, 0, 0, false, 0}, {12000, 12000, 12000, 12000}},
        {"a queued stream reset",
         {TOrder::IN_ORDER, 100, 64000, 0, 0, 0, true, 0}, {16000, 16000, 16000, 16000}},
        {"GOAWAY in the middle of the run",
         {TOrder::ROUND_ROBIN, 100, 0, 0, 0, 0, false, 8}, {16000, 16000, 16000, 16000, 16000, 16000}},
        {"a slow first byte on every response",
         {TOrder::ROUND_ROBIN, 100, 64000, 0, 0, 800, false, 0}, {8000, 8000, 8000, 8000}},
        {"a line that slows down half-way",
         {TOrder::ROUND_ROBIN, 100, 64000, 40000, 12000, 0, false, 0},
         {8000, 8000, 8000, 8000, 8000, 8000, 8000, 8000}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto files = Files(row.sizes);
        ASSERT_NO_FATAL_FAILURE(Publish(files));
        const TOutcome outcome = RunBothWays(row.behaviour);
        ExpectComplete(outcome, files);
    }
}

// A published file spoilt on the server, and the failure text that must follow.
struct TSpoiled {
    const char* name;
    std::function<void(const fs::path& served)> spoil;
    std::string message;
};

// A file that fails fails the same way both ways, with the files before it
// installed and no folder left that was made for it.
TEST_F(AheadRuleTest, FailuresReadTheSameBothWays) {
    const auto files = Files({16000, 16000, 16000, 16000});
    const TSpoiled rows[] = {
        {"a missing file", [](const fs::path& served) { fs::remove(served); },
         "The update could not be downloaded: deep/er/f9: the server answered 404: <server>/launcher/assets-current/"},
        {"other bytes", [](const fs::path& served) { WriteFile(served, std::string(100, 'x')); },
         "The update could not be installed: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, std::string> nested = files;
        nested["deep/er/f9"] = Noise(16000, 9);
        ASSERT_NO_FATAL_FAILURE(Publish(nested));
        // The nested file's packed download on the server.
        update::TManifest list;
        std::string error;
        const fs::path channel = work_ / "server" / "launcher" / "assets-current";
        ASSERT_TRUE(update::ParseManifest(ReadFile(channel / "assets.json"), &list, &error)) << error;
        std::vector<fs::path> served;
        for (const update::TFile& file : list.files)
            if (file.localfile == "deep/er/f9") served.push_back(channel / file.url);
        ASSERT_EQ(served.size(), 1u);
        row.spoil(served[0]);
        const TOutcome outcome = RunBothWays({TH2Behaviour::TOrder::ROUND_ROBIN, 100, 0, 0, 0, 0, false, 0});
        EXPECT_EQ(outcome.result, update::RESULT_FAILED);
        EXPECT_TRUE(outcome.message.starts_with(row.message)) << outcome.message;
        EXPECT_EQ(outcome.tree.count("deep/"), 0u);
        EXPECT_EQ(outcome.tree.count("deep/er/"), 0u);
    }
}

// On a small disk, temporary files ahead of their turn must not take the room
// that one file at a time needs: a 3 MiB file and then a 1 MiB one, both
// received into temporary files, on a file system of 6.5 MiB, where
// receiving the second while the first is unpacked would need 7 MiB.
TEST_F(AheadRuleTest, TemporaryFilesAheadNeverTakeTheRoomOneAtATimeNeeds) {
    fs::create_directories(work_ / "installs");
    // A private mount namespace: the tmpfs is seen by this test's threads
    // (all started after this) and vanishes with the process.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", (work_ / "installs").c_str(), "tmpfs", 0, "size=6656k") != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << ")";
    }
    mounted_ = true;
    toDiskAbove_ = 512 * 1024;
    std::map<std::string, std::string> files = {{"a.bin", Noise(3 << 20, 1)}, {"b.bin", Noise(1 << 20, 2)}};
    ASSERT_NO_FATAL_FAILURE(Publish(files));
    const TOutcome outcome = RunBothWays({TH2Behaviour::TOrder::ROUND_ROBIN, 100, 0, 0, 0, 0, false, 0});
    ExpectComplete(outcome, files);
}

// A large file takes a temporary download only where the disk has room for
// it beside the file's ".part"; otherwise it is streamed straight into its
// ".part", as one file at a time without temporaries would write it, and the run completes on a disk that
// holds little more than the new files. Incompressible files of 1 MiB, above
// a to-disk size of 512 KiB (the launcher's own sizes are the end-to-end
// suite's).
TEST_F(AheadRuleTest, ATightDiskTakesTheRoadWithoutTemporaries) {
    fs::create_directories(work_ / "installs");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no private mount namespace here (" << std::strerror(errno) << ")";
    }
    toDiskAbove_ = 512 * 1024;
    const std::string plainLine = "large files without room for a temporary download (streamed into place, not resumable): ";
    struct {
        const char* name;
        const char* size;  // of the tmpfs
        std::vector<size_t> sizes;
        std::string plain;  // the plan's line on files without a temporary, or empty for none
    } rows[] = {
        // The first keeps its temporary (2 MiB with its .part), the second
        // has no room for one beside the first installed file (3 MiB).
        {"two files on a disk for two and a half", "size=2560k", {1 << 20, 1 << 20}, plainLine + "1"},
        {"one file that fits only without a temporary", "size=1536k", {1 << 20}, plainLine + "1"},
        {"room enough for every temporary", "size=4096k", {1 << 20, 1 << 20}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (mounted_) umount((work_ / "installs").c_str());
        mounted_ = false;
        if (mount("tmpfs", (work_ / "installs").c_str(), "tmpfs", 0, row.size) != 0) {
            GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << ")";
        }
        mounted_ = true;
        const auto files = Files(row.sizes);
        ASSERT_NO_FATAL_FAILURE(Publish(files));
        const TOutcome outcome = RunBothWays({TH2Behaviour::TOrder::ROUND_ROBIN, 100, 0, 0, 0, 0, false, 0});
        ExpectComplete(outcome, files);
        std::vector<std::string> said;
        std::copy_if(outcome.logs.begin(), outcome.logs.end(), std::back_inserter(said),
                     [&plainLine](const std::string& line) { return line.starts_with(plainLine); });
        EXPECT_EQ(said, row.plain.empty() ? std::vector<std::string>() : std::vector<std::string>{row.plain});
    }

    // Such a file goes straight from the line into its .part: a download
    // that fails, or bytes that are not the file, fail it with the texts of
    // any other road and leave neither a .part nor a folder made for it.
    const TSpoiled failures[] = {
        {"a missing file", [](const fs::path& served) { fs::remove(served); },
         "The update could not be downloaded: deep/f0: the server answered 404: <server>/launcher/assets-current/"},
        {"other bytes", [](const fs::path& served) { WriteFile(served, Noise(1 << 20, 7)); },
         "The update could not be installed: deep/f0: the download is damaged"},
        {"half the file", [](const fs::path& served) { WriteFile(served, ReadFile(served).substr(0, 1 << 19)); },
         "The update could not be installed: deep/f0: the download is damaged"},
    };
    umount((work_ / "installs").c_str());
    mounted_ = false;
    ASSERT_EQ(mount("tmpfs", (work_ / "installs").c_str(), "tmpfs", 0, "size=1536k"), 0) << std::strerror(errno);
    mounted_ = true;
    for (const auto& row : failures) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(Publish({{"deep/f0", Noise(1 << 20, 3)}}));
        update::TManifest list;
        std::string error;
        const fs::path channel = work_ / "server" / "launcher" / "assets-current";
        ASSERT_TRUE(update::ParseManifest(ReadFile(channel / "assets.json"), &list, &error)) << error;
        ASSERT_EQ(list.files.size(), 1u);
        row.spoil(channel / list.files[0].url);
        const TOutcome outcome = RunBothWays({TH2Behaviour::TOrder::ROUND_ROBIN, 100, 0, 0, 0, 0, false, 0});
        EXPECT_EQ(outcome.result, update::RESULT_FAILED);
        EXPECT_TRUE(outcome.message.starts_with(row.message)) << outcome.message;
        EXPECT_EQ(outcome.tree.count("deep/"), 0u);
        for (const auto& [name, content] : outcome.tree) EXPECT_FALSE(name.ends_with(".part")) << name;
    }
}

}  // namespace
