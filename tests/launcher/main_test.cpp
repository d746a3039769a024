// The launcher program's start-up, common to both roads, and which of its parts a line loads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/launcher/launcher_test_support.h"
#include "tests/support/loopback_socket.h"

#if defined(__SANITIZE_THREAD__)
constexpr bool UNDER_THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool UNDER_THREAD_SANITIZER = true;
#else
constexpr bool UNDER_THREAD_SANITIZER = false;
#endif
#else
constexpr bool UNDER_THREAD_SANITIZER = false;
#endif

namespace {

namespace fs = std::filesystem;

// Without --dir the install folder is the default one under HOME.
TEST(LauncherProgram, DefaultInstallFolderUnderHome) {
    launcher_test::TTempFolder home;
    const std::string support = home.path() + "/Library/Application Support";
    fs::create_directories(support);
    // Headless against a port that refuses: the run fails, start-up has
    // made the folder all the same.
    int port = 0;
    const int refusing = BindLoopbackSocket(&port);
    ASSERT_GE(refusing, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/launcher/";
    const launcher_test::TProcessResult result = launcher_test::RunProcess(
        BREVARN_LAUNCHER_PATH, {BREVARN_LAUNCHER_PATH, "--headless", "--url", url}, home.path().c_str());
    close(refusing);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(fs::is_directory(support + "/Brevarn/update"));
}

// The home folder as install folder: refused before anything is removed or
// written, on both roads. The window road shows the refusal in the window
// (rendered here, as no display is at hand) and ends with 1.
TEST(LauncherProgram, TheHomeFolderIsRefusedAsInstallFolder) {
    for (const bool headless : {true, false}) {
        SCOPED_TRACE(headless ? "headless" : "window");
        if (!headless && UNDER_THREAD_SANITIZER) {
            // The window paints in Qt's own threads, which are not built with
            // ThreadSanitizer and only give it false reports.
            continue;
        }
        launcher_test::TTempFolder home;
        launcher_test::WriteFile(home.path() + "/letter.old", "the player's");
        const std::string shot = home.path() + "/refused.png";
        std::vector<std::string> args = {BREVARN_LAUNCHER_PATH, "--dir", home.path()};
        if (headless) {
            args.push_back("--headless");
        } else {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            args.insert(args.end(), {"--screenshot", shot});
        }
        const launcher_test::TProcessResult result =
            launcher_test::RunProcess(BREVARN_LAUNCHER_PATH, args, home.path().c_str());
        unsetenv("QT_QPA_PLATFORM");
        const std::string refusal =
            home.path() + " cannot be the install folder (it holds more than Brevarn). Choose a folder of its own.";
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, headless ? "FAILED: " + refusal + "\n" : "");
        // Qt may add its own notes on the window road.
        EXPECT_TRUE(headless ? result.err.empty() : result.err.starts_with("BrevarnLauncher: " + refusal + "\n"))
            << result.err;
        EXPECT_TRUE(fs::exists(home.path() + "/letter.old"));
        EXPECT_FALSE(fs::exists(home.path() + "/update"));
        EXPECT_EQ(fs::exists(shot), !headless);
    }
}

// What the command line alone decides: help and version print and end with
// 0; a missing value or a quoted forwarded value ends with 1 and a line
// naming the option, as does a word that looks like an option and is none;
// none of them writes anything. Words that are no option are ignored, and
// headless names each on stderr.
TEST(LauncherProgram, CommandLineRows) {
    struct TCase {
        std::vector<std::string> args;
        int exitCode;
        std::string outStart;  // standard output starts with this
        std::string err;
        bool writes;  // the install folder is made
    };
    int port = 0;
    const int refusing = BindLoopbackSocket(&port);
    ASSERT_GE(refusing, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/launcher/";
    const std::string version = std::string("BrevarnLauncher ") + BREVARN_VERSION + "\n";
    const TCase cases[] = {
        {{"--help"}, 0, "Usage: BrevarnLauncher [options]\n", "", false},
        {{"--headless", "--dir", "x", "--help", "--url"}, 0, "Usage: BrevarnLauncher [options]\n", "", false},
        {{"--version"}, 0, version, "", false},
        {{"--version", "--headless"}, 0, version, "", false},
        {{"--dir"}, 1, "", "BrevarnLauncher: --dir needs a value\n", false},
        {{"--headless", "--url"}, 1, "", "BrevarnLauncher: --url needs a value\n", false},
        {{"--screenshot"}, 1, "", "BrevarnLauncher: --screenshot needs a value\n", false},
        {{"--dir", "in\"stall"},
         1,
         "",
         "BrevarnLauncher: the value of --dir holds a double quote (\"), which cannot be passed on\n",
         false},
        // Headless forwards nothing: the folder is taken as it is (and the
        // refusing server leaves it offline with nothing installed).
        {{"--headless", "--url", url, "--dir", "in\"stall"}, 1, "Checking for updates...\n", "", false},
        {{"--url", "http://h/\" --dir \"/elsewhere"},
         1,
         "",
         "BrevarnLauncher: the value of --url holds a double quote (\"), which cannot be passed on\n",
         false},
        {{"--headless", "--url", url, "-psn_0_12345", "--fast"},
         1,
         "",
         "BrevarnLauncher: ignored -psn_0_12345: not an option\n"
         "BrevarnLauncher: --fast is not an option (--help lists them)\n",
         false},
        {{"--headless", "--url", url, "-psn_0_12345"},
         1,
         "Checking for updates...\n",
         "BrevarnLauncher: ignored -psn_0_12345: not an option\n",
         true},
        {{"-h"}, 0, "Usage: BrevarnLauncher [options]\n", "", false},
        {{"--dir=install", "-h"}, 0, "Usage: BrevarnLauncher [options]\n", "", false},
        // A mistyped option ends both roads before anything is written.
        {{"--fast"}, 1, "", "BrevarnLauncher: --fast is not an option (--help lists them)\n", false},
        {{"--dri", "elsewhere"}, 1, "", "BrevarnLauncher: --dri is not an option (--help lists them)\n", false},
        {{"--headless", "--max-rate=fast"},
         1,
         "",
         "BrevarnLauncher: the value of --max-rate is not a rate of at least 10k: fast (bytes per second, for "
         "example 500k or 2M; 0 for no limit)\n",
         false},
        // "--dir=" names the folder: the default one stays unwritten.
        {{"--headless", "--url=" + url, "--dir=install", "--max-rate=1M"}, 1, "Checking for updates...\n", "", false},
    };
    for (const TCase& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) {
            shown += "[" + arg + "] ";
        }
        SCOPED_TRACE(shown);
        launcher_test::TTempFolder home;
        std::vector<std::string> args = {BREVARN_LAUNCHER_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // No display: a window road that went on would fail, not wait.
        const launcher_test::TProcessResult result =
            launcher_test::RunProcess(BREVARN_LAUNCHER_PATH, args, home.path().c_str());
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_TRUE(result.out.starts_with(c.outStart)) << result.out;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(fs::exists(home.path() + "/Library"), c.writes);
    }
    close(refusing);
}

// Headless output reaches a pipe line by line: a script that kills a hung
// run still has what was printed. The server here accepts the connection
// (the kernel does, into the backlog) and never answers, so the run hangs
// after its first line; with block buffering that line would never arrive.
TEST(LauncherProgram, HeadlessOutputIsLineBuffered) {
    launcher_test::TTempFolder home;
    int port = 0;
    const int silent = BindLoopbackSocket(&port);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(listen(silent, 4), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/launcher/";
    const std::string dir = home.path() + "/install";
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> words = {BREVARN_LAUNCHER_PATH, "--headless", "--url", url, "--dir", dir};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, BREVARN_LAUNCHER_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    // A bound on a wait for output, not a measure of speed: the run hangs
    // for at least 30 seconds before its stall rule ends it.
    std::string received;
    pollfd readable = {out[0], POLLIN, 0};
    while (received.find('\n') == std::string::npos && poll(&readable, 1, 25000) == 1) {
        char buffer[256];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<size_t>(got));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(out[0]);
    close(silent);
    EXPECT_EQ(received, "Checking for updates...\n");
}

// Runs the program with the dynamic loader naming every library it loads on
// standard error.
launcher_test::TProcessResult RunNamingLibraries(const std::string& program, const std::vector<std::string>& words,
                                                 const std::string& home) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), words.begin(), words.end());
    setenv("LD_DEBUG", "files", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    launcher_test::TProcessResult result = launcher_test::RunProcess(program, args, home.c_str());
    unsetenv("LD_DEBUG");
    unsetenv("QT_QPA_PLATFORM");
    return result;
}

bool LoadedQt(const launcher_test::TProcessResult& result) {
    return result.err.find("file=libQt6Core") != std::string::npos;
}

// Only a line that shows a window loads the window part, and with it Qt.
TEST(LauncherProgram, OnlyAWindowLoadsQt) {
    int port = 0;
    const int refusing = BindLoopbackSocket(&port);
    ASSERT_GE(refusing, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/launcher/";
    struct TCase {
        std::vector<std::string> words;
        int exitCode;
        bool qt;
    };
    launcher_test::TTempFolder home;
    const std::string dir = home.path() + "/install";
    const std::string shot = home.path() + "/window.png";
    const TCase cases[] = {
        {{"--headless", "--url", url, "--dir", dir}, 1, false},
        {{"--headless", "--screenshot", shot, "--url", url, "--dir", dir}, 1, false},
        {{"--version"}, 0, false},
        {{"--help", "--screenshot", shot}, 0, false},
        {{"--screenshot"}, 1, false},
        {{"--no-install", "--screenshot", shot, "--url", url, "--dir", dir}, 0, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.words.front() + " ... (" + std::to_string(c.words.size()) + " words)");
        if (c.qt && UNDER_THREAD_SANITIZER) {
            // The window paints in Qt's own threads, which are not built with
            // ThreadSanitizer and only give it false reports.
            continue;
        }
        const launcher_test::TProcessResult result = RunNamingLibraries(BREVARN_LAUNCHER_PATH, c.words, home.path());
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(LoadedQt(result), c.qt);
        EXPECT_EQ(fs::exists(shot), c.qt);
    }
    close(refusing);
}

// A bundle that lost its window part (the plug-in): headless runs as ever; a window road
// without its server says why it cannot go on and installs nothing.
TEST(LauncherProgram, ABundleWithoutItStillRunsHeadless) {
    launcher_test::TTempFolder home;
    const std::string program = home.path() + "/Copy.app/Contents/MacOS/BrevarnLauncher";
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(BREVARN_LAUNCHER_PATH, program);
    int port = 0;
    const int refusing = BindLoopbackSocket(&port);
    ASSERT_GE(refusing, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/launcher/";
    const std::string dir = home.path() + "/install";

    const launcher_test::TProcessResult window =
        launcher_test::RunProcess(program, {program, "--no-install", "--url", url, "--dir", dir}, home.path().c_str());
    EXPECT_EQ(window.exitCode, 1);
    EXPECT_TRUE(
        window.err.starts_with("BrevarnLauncher: the launcher's window is damaged, and the launcher needs "
                               "its update server once to mend it: "))
        << window.err;
    EXPECT_EQ(window.out, "");
    EXPECT_FALSE(fs::exists(dir + "/launcher"));
    const std::string log = launcher_test::ReadFile(dir + "/update/launcher.log");
    EXPECT_NE(log.find("the launcher's window cannot be shown (" + home.path() +
                       "/Copy.app/Contents/PlugIns/BrevarnLauncherWindow.so"),
              std::string::npos)
        << log;

    const launcher_test::TProcessResult headless =
        launcher_test::RunProcess(program, {program, "--headless", "--url", url, "--dir", dir}, home.path().c_str());
    close(refusing);
    EXPECT_EQ(headless.exitCode, 1);
    EXPECT_TRUE(headless.out.starts_with("Checking for updates...\n")) << headless.out;
    EXPECT_TRUE(fs::is_directory(dir + "/update"));
}

}  // namespace
