// The program and its window part: only a line that shows a window loads the
// plug-in and with it Qt; a bundle without the plug-in still runs headless.
#include <gtest/gtest.h>
#include <stdlib.h>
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

TEST(WindowPart, OnlyAWindowLoadsQt) {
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

// A bundle that lost its plug-in: headless runs as ever; a window road says
// why it cannot go on and writes nothing.
TEST(WindowPart, ABundleWithoutItStillRunsHeadless) {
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
    EXPECT_TRUE(window.err.starts_with("BrevarnLauncher: the window cannot be shown: " + home.path() +
                                       "/Copy.app/Contents/PlugIns/BrevarnLauncherWindow.so"))
        << window.err;
    EXPECT_EQ(window.out, "");
    EXPECT_FALSE(fs::exists(dir));

    const launcher_test::TProcessResult headless =
        launcher_test::RunProcess(program, {program, "--headless", "--url", url, "--dir", dir}, home.path().c_str());
    close(refusing);
    EXPECT_EQ(headless.exitCode, 1);
    EXPECT_TRUE(headless.out.starts_with("Checking for updates...\n")) << headless.out;
    EXPECT_TRUE(fs::is_directory(dir + "/update"));
}

}  // namespace
