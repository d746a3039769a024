// The headless road as a player's script sees it: the real launcher program,
// run against a release that the publishing library signed with the
// development key and that a server on 127.0.0.1 serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/launcher/launcher_test_support.h"
#include "tests/support/dev_release.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/scripted_server.h"

namespace {

namespace fs = std::filesystem;
using launcher_test::ReadFile;
using launcher_test::RunProcess;
using launcher_test::SplitLines;
using launcher_test::TProcessResult;
using launcher_test::TTempFolder;
using launcher_test::WriteFile;

// A port on 127.0.0.1 where nothing listens: bound once, then released.
int RefusedPort() {
    int port = 0;
    const int fd = BindLoopbackSocket(&port);
    if (fd < 0) {
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return port;
}

// The folder served on 127.0.0.1 until the server goes away.
std::unique_ptr<support::TScriptedServer> Serve(const std::string& root) {
    auto server = std::make_unique<support::TScriptedServer>(root);
    std::string error;
    if (!server->start(&error)) {
        throw std::runtime_error(error);
    }
    return server;
}

struct TSourceFile {
    std::string content;
    bool executable = false;
};
using TSource = std::map<std::string, TSourceFile>;

// A script that leaves a mark if anything ever starts it.
TSourceFile MarkingProgram(const std::string& mark) {
    return {"#!/bin/sh\ntouch '" + mark + "'\n", true};
}

// What a first run prints for a release of two program files (the game
// program "Brevarn" first) and one game data file.
std::vector<std::string> FirstInstallLines(const std::string& secondProgramFile,
                                           const std::string& gameDataFile) {
    return {
        "Checking for updates...",
        "Downloading the program list...",
        "Checking the program files...",
        "program 1.0: 2 of 2 files to update",
        "Downloading the game data list...",
        "Checking the game data files...",
        "game data 1.0: 1 of 1 files to update",
        "disk space: <figures>",
        "Updating 1 of 3 (0.0 MB of 0.0 MB)",
        "updated Brevarn",
        "Updating 2 of 3 (0.0 MB of 0.0 MB)",
        "updated " + secondProgramFile,
        "Updating 3 of 3 (0.0 MB of 0.0 MB)",
        "updated " + gameDataFile,
        "Brevarn is up to date.",
    };
}

class HeadlessTest : public ::testing::Test {
protected:
    HeadlessTest()
        : home(top.path() + "/home"), install(top.path() + "/install"), root(top.path() + "/server") {
        fs::create_directories(home);
        fs::create_directories(root);
    }

    void Publish(const TSource& program, const TSource& gameData) {
        const std::string programSource = top.path() + "/source/program";
        const std::string gameDataSource = top.path() + "/source/game data";
        for (const auto& [source, files] : {std::pair{programSource, &program}, {gameDataSource, &gameData}}) {
            fs::create_directories(source);
            for (const auto& [name, file] : *files) {
                WriteFile(source + "/" + name, file.content, file.executable ? 0755 : 0644);
            }
        }
        publish::TReleaseOptions options = support::DevReleaseOptions(programSource, gameDataSource, root);
        options.jobs = 1;
        std::string error;
        ASSERT_TRUE(support::PublishDevRelease(options, &error)) << error;
    }

    static std::string BaseUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/launcher/"; }

    // Runs the launcher headless on the install folder. Every line it prints,
    // a final "FAILED: " line included, must be one that it appended to the
    // launcher log, in the same order, there with a time stamp in front.
    TProcessResult Run(int port, const std::vector<std::string>& extra = {}) {
        const std::string logPath = install + "/update/launcher.log";
        const size_t logged = SplitLines(ReadFile(logPath)).size();
        std::vector<std::string> args = {BREVARN_LAUNCHER_PATH, "--headless", "--url", BaseUrl(port),
                                         "--dir", install};
        args.insert(args.end(), extra.begin(), extra.end());
        TProcessResult result = RunProcess(BREVARN_LAUNCHER_PATH, args, home.c_str());
        EXPECT_EQ(result.err, "");

        const std::vector<std::string> printed = SplitLines(result.out);
        std::vector<std::string> newLines = SplitLines(ReadFile(logPath));
        newLines.erase(newLines.begin(), newLines.begin() + static_cast<long>(std::min(logged, newLines.size())));
        EXPECT_EQ(newLines.size(), printed.size()) << ReadFile(logPath);
        for (size_t i = 0; i < std::min(newLines.size(), printed.size()); ++i) {
            EXPECT_EQ(newLines[i].size(), 20 + printed[i].size()) << newLines[i];
            EXPECT_EQ(newLines[i].substr(std::min<size_t>(20, newLines[i].size())), printed[i]);
        }
        return result;
    }

    // Compares printed lines with the expected ones. An expected line that
    // ends in "(" stands for a line with that beginning that ends in ")":
    // the rest is the HTTP library's own wording. "disk space: <figures>"
    // stands for the disk plan's line, whose figures depend on the machine.
    static void ExpectLines(const std::string& out, const std::vector<std::string>& expected) {
        const std::vector<std::string> lines = SplitLines(out);
        ASSERT_EQ(lines.size(), expected.size()) << out;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (expected[i] == "disk space: <figures>") {
                EXPECT_EQ(lines[i].rfind("disk space: ", 0), 0u) << lines[i];
            } else if (!expected[i].empty() && expected[i].back() == '(') {
                EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
                EXPECT_EQ(lines[i].back(), ')') << lines[i];
            } else {
                EXPECT_EQ(lines[i], expected[i]);
            }
        }
    }

    TTempFolder top;
    const std::string home;
    const std::string install;
    const std::string root;
};

TEST_F(HeadlessTest, FailedRunPrintsFailedAndExitsWithOne) {
    struct TCase {
        const char* what;
        bool serve;  // an empty server folder, else nothing listens
        std::vector<std::string> lines;
    };
    const std::string programStamp = "brevarn-mac-current/package.json.version";
    // The port is not known before the server runs; "@" stands for the base URL.
    const TCase cases[] = {
        {"nothing listens", false,
         {"Checking for updates...", "no connection: no connection to @" + programStamp + " (",
          "FAILED: Brevarn could not connect to its update server, and the game is not installed yet. "
          "Please check your internet connection."}},
        {"the server has no files", true,
         {"Checking for updates...", "no update on the server: the server answered 404: @" + programStamp,
          "FAILED: The update server has no Brevarn files yet, so the game cannot be installed. "
          "Please try again later."}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install);
        // Start-up clears leftovers of an install before the run, whatever
        // the run's outcome.
        // A log of an earlier run: the folder is an install.
        WriteFile(install + "/update/launcher.log", "");
        WriteFile(install + "/data/old/level.dat.old", "x");
        WriteFile(install + "/data/level.dat", "x");
        std::unique_ptr<support::TScriptedServer> server;
        int port = 0;
        if (c.serve) {
            server = Serve(root);
            port = server->port();
        } else {
            port = RefusedPort();
        }
        std::vector<std::string> expected;
        for (std::string line : c.lines) {
            const size_t at = line.find('@');
            if (at != std::string::npos) {
                line.replace(at, 1, BaseUrl(port));
            }
            expected.push_back(line);
        }

        const TProcessResult result = Run(port);

        EXPECT_EQ(result.exitCode, 1);
        ExpectLines(result.out, expected);
        EXPECT_FALSE(fs::exists(install + "/data/old/level.dat.old"));
        EXPECT_TRUE(fs::exists(install + "/data/level.dat"));
    }
}

TEST_F(HeadlessTest, InstallsThenRunsOfflineWithZero) {
    const std::string started = top.path() + "/started";
    Publish({{"Brevarn", MarkingProgram(started)}, {"readme.txt", {"read me\n"}}},
            {{"data/level1.dat", {std::string(3000, 'L')}}});
    const auto server = Serve(root);
    const std::string shot = top.path() + "/shot.png";

    // A screenshot request does not stop the headless road, and draws nothing.
    TProcessResult result = Run(server->port(), {"--screenshot", shot});

    EXPECT_EQ(result.exitCode, 0);
    ExpectLines(result.out, FirstInstallLines("readme.txt", "data/level1.dat"));
    EXPECT_EQ(ReadFile(install + "/readme.txt"), "read me\n");
    EXPECT_EQ(ReadFile(install + "/data/level1.dat"), std::string(3000, 'L'));
    EXPECT_FALSE(fs::exists(shot));

    server->stop();
    result = Run(server->port());

    EXPECT_EQ(result.exitCode, 0);
    ExpectLines(result.out, {
                                "Checking for updates...",
                                "no connection: no connection to " + BaseUrl(server->port()) +
                                    "brevarn-mac-current/package.json.version (",
                                "Checking the program files...",
                                "program 1.0: 0 of 2 files to update",
                                "Checking the game data files...",
                                "game data 1.0: 0 of 1 files to update",
                                "Offline: the update could not be checked.",
                            });
    // The headless road never starts the game.
    EXPECT_FALSE(fs::exists(started));
}

TEST_F(HeadlessTest, UpdatedLauncherExitsWithTwoAndStartsNothing) {
    const std::string started = top.path() + "/started";
    const std::string launcherName = "launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher";
    Publish({{"Brevarn", MarkingProgram(started)}, {launcherName, MarkingProgram(started)}},
            {{"data/level1.dat", {"level"}}});
    const auto server = Serve(root);

    const TProcessResult result = Run(server->port());

    EXPECT_EQ(result.exitCode, 2);
    ExpectLines(result.out, FirstInstallLines(launcherName, "data/level1.dat"));
    EXPECT_TRUE(fs::exists(install + "/" + launcherName));
    EXPECT_FALSE(fs::exists(started));
}

}  // namespace
