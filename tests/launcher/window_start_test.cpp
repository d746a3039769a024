// The launcher program's window road, run as a process on Qt's offscreen
// platform: the screenshot mode, a picture that cannot be saved, and
// "--screenshot" without a path.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/launcher/launcher_test_support.h"
#include "tests/support/loopback_socket.h"

namespace {

namespace fs = std::filesystem;

// A copy of the launcher bundle (the program and its window part) in a
// download folder, outside the install folder: the place from which a
// launcher hands over.
std::string BundledLauncher(const std::string& home) {
    const std::string contents = home + "/Downloads/BrevarnLauncher.app/Contents";
    fs::create_directories(contents + "/MacOS");
    fs::create_directories(contents + "/PlugIns");
    const std::string program = contents + "/MacOS/BrevarnLauncher";
    fs::copy_file(BREVARN_LAUNCHER_PATH, program);
    fs::permissions(program, fs::perms::owner_all);
    fs::copy_file(BREVARN_WINDOW_PART_PATH, contents + "/PlugIns/BrevarnLauncherWindow.so");
    return program;
}

// The base URL of a port that refuses connections while `*fd` is open.
std::string RefusingUrl(int* fd) {
    int port = 0;
    *fd = BindLoopbackSocket(&port);
    return "http://127.0.0.1:" + std::to_string(port) + "/launcher/";
}

class WindowStart : public testing::Test {
protected:
    void SetUp() override { setenv("QT_QPA_PLATFORM", "offscreen", 1); }
};

// "--screenshot shot.png" never installs or hands over, and after about four
// seconds leaves a picture of the whole window and ends with 0.
TEST_F(WindowStart, ScreenshotIsTakenAfterFourSeconds) {
    launcher_test::TTempFolder home;
    const std::string launcher = BundledLauncher(home.path());
    const std::string install = home.path() + "/install";
    const std::string shot = home.path() + "/shot.png";
    int refusing = -1;
    const std::string url = RefusingUrl(&refusing);
    ASSERT_GE(refusing, 0);

    const auto start = std::chrono::steady_clock::now();
    const launcher_test::TProcessResult result = launcher_test::RunProcess(
        launcher, {launcher, "--url", url, "--dir", install, "--screenshot", shot}, home.path().c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(refusing);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Qt's single-shot timer is coarse (it may fire up to 5% early), so the
    // lower bound only tells the four-second wait from no wait at all.
    EXPECT_GE(seconds, 3.5);
    EXPECT_LT(seconds, 60.0);
    const QImage image(QString::fromStdString(shot), "PNG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(640, 400));
    EXPECT_FALSE(fs::exists(install + "/launcher"));
    // The run went on meanwhile: it failed on the refusing port.
    const std::string log = launcher_test::ReadFile(install + "/update/launcher.log");
    EXPECT_NE(log.find("failed: "), std::string::npos) << log;
}

// A folder whose update the player paused in an earlier window: the window
// starts paused and waits for Resume, so no run asks the server anything,
// and the pause stays kept.
TEST_F(WindowStart, APausedFolderStartsPaused) {
    launcher_test::TTempFolder home;
    const std::string launcher = BundledLauncher(home.path());
    const std::string install = home.path() + "/install";
    const std::string shot = home.path() + "/shot.png";
    fs::create_directories(install + "/update");
    launcher_test::WriteFile(install + "/update/paused", "0.4000\n");
    int refusing = -1;
    const std::string url = RefusingUrl(&refusing);
    ASSERT_GE(refusing, 0);
    const launcher_test::TProcessResult result = launcher_test::RunProcess(
        launcher, {launcher, "--url", url, "--dir", install, "--screenshot", shot}, home.path().c_str());
    close(refusing);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(QImage(QString::fromStdString(shot), "PNG").isNull());
    const std::string log = launcher_test::ReadFile(install + "/update/launcher.log");
    EXPECT_EQ(log.find("Checking for updates..."), std::string::npos) << log;
    EXPECT_EQ(launcher_test::ReadFile(install + "/update/paused"), "0.4000\n");
}

// A screenshot that cannot be saved is a failure the caller must see: exit 1
// and a line naming the file.
TEST_F(WindowStart, UnsavableScreenshotEndsWithOneAndNamesTheFile) {
    launcher_test::TTempFolder home;
    int refusing = -1;
    const std::string url = RefusingUrl(&refusing);
    const std::string shot = home.path() + "/no/such/folder/shot.png";
    const launcher_test::TProcessResult result = launcher_test::RunProcess(
        BREVARN_LAUNCHER_PATH,
        {BREVARN_LAUNCHER_PATH, "--url", url, "--dir", home.path() + "/install", "--screenshot", shot},
        home.path().c_str());
    close(refusing);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("BrevarnLauncher: the screenshot could not be saved to " + shot + "\n"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(shot));
}

// "--screenshot" as the last word lacks its path: the launcher ends with 1
// and names the option, before anything is installed, handed over or
// written (it used to fall back to the normal window road and hand over).
TEST_F(WindowStart, ScreenshotWithoutPathIsRefused) {
    launcher_test::TTempFolder home;
    const std::string launcher = BundledLauncher(home.path());
    const std::string install = home.path() + "/install";
    const std::string url = "http://127.0.0.1:9/launcher/";
    const launcher_test::TProcessResult result = launcher_test::RunProcess(
        launcher, {launcher, "--url", url, "--dir", install, "--screenshot"}, home.path().c_str());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "BrevarnLauncher: --screenshot needs a value\n");
    EXPECT_FALSE(fs::exists(install));
}

}  // namespace
