// The built launcher with its window on a real (virtual) X server, against
// nginx serving a published release: found by its title with xdotool, looked
// at with xwd, clicked like a player would. Label `gui`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QFontMetrics>
#include <QImage>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/disk.h"
#include "platform/folder_lock.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/x_display.h"
#include "tests/support/offscreen_application.h"
#include "ui/skin.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char LAUNCHER_FILE[] = "launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher";
// Generous: the sanitizer build starts slowly and CI machines are shared.
constexpr int WAIT_SECONDS = 60;

const QColor ERROR_COLOUR(240, 72, 72);

bool IsGreen(uint32_t rgb) {
    const QColor c = QColor::fromRgb(rgb);
    return c.green() > c.red() + 30 && c.green() > c.blue() + 30;
}

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Exists("/usr/sbin/nginx")) {
            GTEST_SKIP() << "nginx is not installed (/usr/sbin/nginx)";
        }
        // Launchers started by launchers (hand-over, restart) become this
        // process's children when their parent ends, so they can be waited
        // for and stopped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // The window's layout depends on the skin font's line height, which
        // the test learns from the same font files the launcher uses.
        EnsureOffscreenApplication();
        lineHeight_ = QFontMetrics(ui::SkinFont(11)).height();
        upBorder_ = ui::SkinPixmap("button-grey-up.png").toImage().pixel(0, 0) & 0xffffff;

        tmp_ = MakeTempFolder();
        ASSERT_FALSE(tmp_.empty());
        home_ = tmp_ + "/home";
        install_ = tmp_ + "/install";
        root_ = tmp_ + "/server";
        programSource_ = tmp_ + "/studio/program";
        WriteFile(home_ + "/.keep", "");
        WriteFile(programSource_ + "/Brevarn", "#!/bin/sh\ntouch \"$HOME/started-game\"\n", 0755);
        WriteFile(tmp_ + "/studio/game-data/maps/field.map", MakeContent(200000, 1, 't'));
        WriteFile(tmp_ + "/studio/game-data/sound/theme.ogg", MakeContent(50000, 2, 'b'));
        server_ = std::make_unique<TNginx>(tmp_ + "/nginx", root_);
        std::string error;
        ASSERT_TRUE(xvfb_.start(&error)) << error;
    }

    void TearDown() override {
        launcher_.reset();
        server_.reset();
        xvfb_.stop();
        if (!tmp_.empty()) {
            RemoveTree(tmp_);
        }
    }

    void Publish(const std::string& version) {
        std::string error;
        ASSERT_TRUE(PublishDevRelease({.programSource = programSource_,
                                       .gameDataSource = tmp_ + "/studio/game-data",
                                       .root = root_,
                                       .version = version},
                                      &error))
            << error;
    }

    // Starts the built launcher bundle with its window on the X server, as
    // a player would from a download folder: it installs itself into the
    // install folder, hands over to the installed copy and ends with 0; the
    // installed copy shows the window.
    void StartLauncher(const std::string& url, const std::string& dir) {
        TLauncherProcess first(std::vector<std::string>{"--url", url, "--dir", dir}, home_,
                               std::map<std::string, std::string>{{"DISPLAY", xvfb_.display()}, {"QT_QPA_PLATFORM", "xcb"}},
                               tmp_);
        ASSERT_TRUE(first.waitForExit(WAIT_SECONDS));
        ASSERT_EQ(first.exitCode(), 0) << first.errorOutput();
        const std::string installed = dir + "/" + LAUNCHER_FILE;
        ASSERT_TRUE(Exists(installed)) << ReadFile(dir + "/update/launcher.log");
        window_ = FindLauncherWindow(xvfb_.display(), 0, WAIT_SECONDS);
        ASSERT_FALSE(window_.empty()) << "no window titled Brevarn: " << first.errorOutput();
        const pid_t owner = WindowOwner(xvfb_.display(), window_);
        ASSERT_GT(owner, 0);
        launcher_ = std::make_unique<TLauncherProcess>(owner, tmp_);
        const std::vector<std::string> command = CommandLineOf(owner);
        ASSERT_FALSE(command.empty());
        EXPECT_EQ(fs::weakly_canonical(command[0]), fs::weakly_canonical(installed));
    }

    std::string Log() const { return install_ + "/update/launcher.log"; }

    // The top of the button row in a picture: below a status of one line or
    // of two (a long failure message). Quit is always there and enabled.
    int buttonTop(const TPicture& p) const {
        for (const int lines : {1, 2}) {
            if (p.width == 640 && p.at(402, 333 + lines * lineHeight_) == upBorder_) {
                return 333 + lines * lineHeight_;
            }
        }
        return 333 + lineHeight_;
    }
    // Pixels of the status area in the error colour.
    int RedPixels(const TPicture& p) const {
        int red = 0;
        for (int y = 299; y < buttonTop(p) - 34; ++y) {
            for (int x = 26; x < 614; ++x) {
                red += QColor::fromRgb(p.at(x, y)) == ERROR_COLOUR ? 1 : 0;
            }
        }
        return red;
    }
    // A row through the middle of the progress bar's inside.
    int barRow(const TPicture& p) const { return buttonTop(p) - 23 + 6; }

    // Waits until the window's picture satisfies `ready`; the last picture.
    template <typename TCheck>
    TPicture WaitForPicture(TCheck ready) {
        TPicture picture;
        for (int i = 0; i < WAIT_SECONDS * 5; ++i) {
            picture = TakePicture(xvfb_.display(), window_);
            if (picture.width == 640 && picture.height == 400 && ready(picture)) {
                break;
            }
            usleep(200000);
        }
        return picture;
    }
    TPicture WaitForReady() {
        return WaitForPicture([this](const TPicture& p) {
            return IsGreen(p.at(30, barRow(p))) && p.at(494, buttonTop(p)) == upBorder_;
        });
    }
    // Clicks the middle of a button whose left edge is at `left`, in the
    // button row of the window as it looks now.
    void ClickButton(int left, int width) {
        const TPicture now = TakePicture(xvfb_.display(), window_);
        ClickAt(xvfb_.display(), window_, left + width / 2, buttonTop(now) + 10);
    }
    // Publishes 1.0, serves it and starts the launcher on it; the picture of
    // its window once the run has installed the game and it shows Ready.
    void InstallAndWaitForReady(TPicture* ready) {
        ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        ASSERT_NO_FATAL_FAILURE(StartLauncher(server_->baseUrl(), install_));
        ASSERT_TRUE(WaitForText(Log(), "Brevarn is up to date.", WAIT_SECONDS)) << ReadFile(Log());
        *ready = WaitForReady();
        ASSERT_EQ(ready->width, 640);
    }
    void ClickPlay() { ClickButton(494, 120); }
    void ClickQuit() { ClickButton(402, 86); }
    void ClickRetry() { ClickButton(310, 86); }

    TXvfb xvfb_;
    std::unique_ptr<TNginx> server_;
    std::unique_ptr<TLauncherProcess> launcher_;
    std::string window_;
    int lineHeight_ = 0;
    uint32_t upBorder_ = 0;
    std::string tmp_, home_, install_, root_, programSource_;
};

// The player's path: the window appears, the run installs the game and the
// window turns Ready (green bar, Play enabled); Play starts the game and the
// launcher ends with 0.
TEST_F(GuiTest, ReadyThenPlayStartsTheGame) {
    TPicture ready;
    ASSERT_NO_FATAL_FAILURE(InstallAndWaitForReady(&ready));
    EXPECT_TRUE(IsGreen(ready.at(30, barRow(ready))));
    EXPECT_TRUE(IsGreen(ready.at(612, barRow(ready))));
    EXPECT_EQ(ready.at(494, buttonTop(ready)), upBorder_) << "Play is not enabled";
    EXPECT_FALSE(Exists(home_ + "/started-game"));
    // The application's name is the window's class.
    EXPECT_EQ(WindowProperty(xvfb_.display(), window_, "WM_CLASS"),
              "WM_CLASS(STRING) = \"BrevarnLauncher\", \"Brevarn\"\n");

    ClickPlay();
    EXPECT_TRUE(WaitForText(home_ + "/started-game", "", WAIT_SECONDS) && Exists(home_ + "/started-game"));
    ASSERT_TRUE(launcher_->waitForExit(WAIT_SECONDS));
    EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->errorOutput();
    EXPECT_NE(ReadFile(Log()).find("started Brevarn"), std::string::npos);
}

// Repair without a button: a right click on the window opens the menu, its
// entry runs the full check, and a file damaged without a change of size
// (which the Ready run before left alone) is installed again.
TEST_F(GuiTest, TheRightClickMenuRepairsADamagedFile) {
    TPicture ready;
    ASSERT_NO_FATAL_FAILURE(InstallAndWaitForReady(&ready));
    const std::string map = install_ + "/maps/field.map";
    const std::string good = ReadFile(map);
    std::string damaged = good;
    damaged[damaged.size() / 2] ^= 0x20;
    WriteFile(map, damaged);

    // The menu is a popup of its own: the keys reach it once it is mapped,
    // which the test learns only from what follows, so it tries again.
    bool repaired = false;
    for (int attempt = 0; attempt < 5 && !repaired; ++attempt) {
        Xdotool(xvfb_.display(), "mousemove --window " + window_ + " 300 305 click 3");
        usleep(500000);
        Xdotool(xvfb_.display(), "key --clearmodifiers Down Return");
        repaired = WaitForText(Log(), "repair: every file is checked by its SHA-256", 10);
        if (!repaired) Xdotool(xvfb_.display(), "key --clearmodifiers Escape");
    }
    ASSERT_TRUE(repaired) << ReadFile(Log());
    // The repairing run's own lines: those after its first.
    std::string run;
    for (int i = 0; i < WAIT_SECONDS * 5; ++i) {
        const std::string log = ReadFile(Log());
        run = log.substr(log.find("repair: every file is checked by its SHA-256"));
        if (run.find("Brevarn is up to date.") != std::string::npos || run.find("failed: ") != std::string::npos) {
            break;
        }
        usleep(200000);
    }
    EXPECT_NE(run.find("updated maps/field.map"), std::string::npos) << run;
    EXPECT_EQ(run.find("updated sound/theme.ogg"), std::string::npos) << run;
    ASSERT_NE(run.find("Brevarn is up to date."), std::string::npos) << run;
    ASSERT_EQ(WaitForReady().width, 640);
    EXPECT_EQ(ReadFile(map), good);

    ClickQuit();
    ASSERT_TRUE(launcher_->waitForExit(WAIT_SECONDS));
    EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->errorOutput();
}

// A server that refuses gives Failed: the message in red and Retry shown.
// Retry once the server is back reaches Ready; Quit then ends with 0 and
// starts nothing.
TEST_F(GuiTest, FailedThenRetryReachesReadyAndQuitEnds) {
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    const int port = server_->port();
    const std::string url = server_->baseUrl();
    server_->stop();
    auto refusing = std::make_unique<TRefusingPort>(port);
    ASSERT_EQ(refusing->port(), port);
    ASSERT_NO_FATAL_FAILURE(StartLauncher(url, install_));

    ASSERT_TRUE(WaitForText(Log(), "failed: ", WAIT_SECONDS)) << ReadFile(Log());
    const TPicture failed = WaitForPicture([this](const TPicture& p) { return p.at(310, buttonTop(p)) == upBorder_; });
    ASSERT_EQ(failed.width, 640);
    EXPECT_EQ(failed.at(310, buttonTop(failed)), upBorder_) << "Retry is not shown";
    EXPECT_GT(RedPixels(failed), 0) << "the status is not in the error colour";
    EXPECT_NE(failed.at(494, buttonTop(failed)), upBorder_) << "Play is enabled";

    refusing.reset();
    ASSERT_TRUE(server_->start(&error, port)) << error;
    ClickRetry();
    ASSERT_TRUE(WaitForText(Log(), "Brevarn is up to date.", WAIT_SECONDS)) << ReadFile(Log());
    const TPicture ready = WaitForReady();
    EXPECT_TRUE(IsGreen(ready.at(30, barRow(ready))));
    EXPECT_NE(ready.at(310, buttonTop(ready)), upBorder_) << "Retry is still shown";

    ClickQuit();
    ASSERT_TRUE(launcher_->waitForExit(WAIT_SECONDS));
    EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->errorOutput();
    EXPECT_FALSE(Exists(home_ + "/started-game"));
}

// Another launcher is updating the install folder (its lock, held here): the
// window shows the text in red with Retry and Play disabled. Once that run has
// ended, Retry reaches Ready, and while the window waits at Ready a headless
// launcher on the same folder is held back by nothing.
TEST_F(GuiTest, AnotherLauncherUpdatingTheFolderGivesFailedWithRetry) {
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    fs::create_directories(install_ + "/update");
    auto other = std::make_unique<disk::TFolderLock>();
    ASSERT_EQ(other->lock(disk::Wide(install_ + "/update/launcher.lock")), disk::TLockResult::HELD);
    ASSERT_NO_FATAL_FAILURE(StartLauncher(server_->baseUrl(), install_));

    const std::string text = "another Brevarn launcher is updating " + install_ + ".";
    ASSERT_TRUE(WaitForText(Log(), "failed: " + text, WAIT_SECONDS)) << ReadFile(Log());
    const TPicture failed = WaitForPicture([this](const TPicture& p) { return p.at(310, buttonTop(p)) == upBorder_; });
    ASSERT_EQ(failed.width, 640);
    EXPECT_EQ(failed.at(310, buttonTop(failed)), upBorder_) << "Retry is not shown";
    EXPECT_GT(RedPixels(failed), 0) << "the status is not in the error colour";
    EXPECT_NE(failed.at(494, buttonTop(failed)), upBorder_) << "Play is enabled";
    EXPECT_FALSE(Exists(install_ + "/update/package.json")) << "the turned-away run saved state";

    other.reset();
    ClickRetry();
    ASSERT_TRUE(WaitForText(Log(), "Brevarn is up to date.", WAIT_SECONDS)) << ReadFile(Log());
    const TPicture ready = WaitForReady();
    EXPECT_EQ(ready.at(494, buttonTop(ready)), upBorder_) << "Play is not enabled";

    const TLauncherRun headless = RunLauncher(server_->baseUrl(), install_, home_, tmp_);
    EXPECT_EQ(headless.exitCode, 0) << headless.out;
    ASSERT_FALSE(headless.lines.empty());
    EXPECT_EQ(headless.lines.back(), UP_TO_DATE);

    ClickQuit();
    ASSERT_TRUE(launcher_->waitForExit(WAIT_SECONDS));
    EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->errorOutput();
}

// One window per install folder: a second start on the folder brings the
// window that shows it to the front (it takes the input focus back from
// another client's window) and ends with 0 showing none of its own; a
// headless run there is not held back by the window.
TEST_F(GuiTest, ASecondStartBringsTheFirstWindowToTheFront) {
    TPicture ready;
    ASSERT_NO_FATAL_FAILURE(InstallAndWaitForReady(&ready));
    TOtherWindow other;
    ASSERT_TRUE(other.start(xvfb_.display(), WAIT_SECONDS)) << "no xlogo window";
    Xdotool(xvfb_.display(), "windowfocus --sync " + other.window());
    ASSERT_EQ(FocusedWindow(xvfb_.display()), other.window());

    const std::string scratch = tmp_ + "/second";
    fs::create_directories(scratch);
    TLauncherProcess second(
        std::vector<std::string>{"--url", server_->baseUrl(), "--dir", install_}, home_,
        std::map<std::string, std::string>{{"DISPLAY", xvfb_.display()}, {"QT_QPA_PLATFORM", "xcb"}}, scratch);
    ASSERT_TRUE(second.waitForExit(WAIT_SECONDS));
    EXPECT_EQ(second.exitCode(), 0) << second.errorOutput();
    // The copy started from the download folder hands over to the installed
    // one, which finds the window and ends.
    ASSERT_TRUE(WaitForText(Log(), "brought the window of the launcher already running to the front", WAIT_SECONDS))
        << ReadFile(Log());
    bool focused = false;
    for (int i = 0; i < WAIT_SECONDS * 10 && !focused; ++i) {
        focused = FocusedWindow(xvfb_.display()) == window_;
        usleep(100000);
    }
    EXPECT_TRUE(focused) << "the focus is on " << FocusedWindow(xvfb_.display());
    bool ok = false;
    const std::string windows = Xdotool(xvfb_.display(), "search --onlyvisible --name '^Brevarn$'", &ok);
    EXPECT_EQ(windows, window_ + "\n") << "one window for the folder";
    EXPECT_EQ(ReadFile(Log()).find("another Brevarn launcher is updating"), std::string::npos);

    // Headless has no window to raise: it runs as before.
    const TLauncherRun headless = RunLauncher(server_->baseUrl(), install_, home_, tmp_);
    EXPECT_EQ(headless.exitCode, 0) << headless.out;

    ClickQuit();
    ASSERT_TRUE(launcher_->waitForExit(WAIT_SECONDS));
    EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->errorOutput();
}

// A release whose program channel carries a changed launcher bundle (the
// launcher program with a few bytes appended, which still runs): the
// installed launcher brings it in, starts it with "--updated" and its own
// server and install folder (not the defaults) and ends; the new one shows
// its window.
TEST_F(GuiTest, LauncherUpdateRestartsTheInstalledLauncher) {
    std::string changed = ReadFile(E2E_LAUNCHER);
    ASSERT_FALSE(changed.empty());
    changed += "\nrelease 1.0 of the launcher\n";
    WriteFile(programSource_ + "/" + LAUNCHER_FILE, changed, 0755);
    ASSERT_NO_FATAL_FAILURE(Publish("1.0"));
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(StartLauncher(server_->baseUrl(), install_));

    // The installed copy updates its own bundle and ends with 0.
    ASSERT_TRUE(launcher_->waitForExit(WAIT_SECONDS)) << ReadFile(Log());
    EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->errorOutput();
    EXPECT_EQ(ReadFile(install_ + "/" + LAUNCHER_FILE), changed);

    // The new launcher, seen in the process list, shows its window.
    window_ = FindLauncherWindow(xvfb_.display(), 0, WAIT_SECONDS);
    ASSERT_FALSE(window_.empty()) << "the restarted launcher shows no window";
    const pid_t restarted = WindowOwner(xvfb_.display(), window_);
    ASSERT_GT(restarted, 0);
    launcher_ = std::make_unique<TLauncherProcess>(restarted, tmp_);
    const std::vector<std::string> command = CommandLineOf(restarted);
    EXPECT_EQ(fs::weakly_canonical(command[0]), fs::weakly_canonical(install_ + "/" + LAUNCHER_FILE));
    EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.end()),
              (std::vector<std::string>{"--updated", "--url", server_->baseUrl(), "--dir", install_}));
    // Nothing went to the default install folder.
    EXPECT_FALSE(fs::exists(home_ + "/Library"));
}

}  // namespace
}  // namespace e2e
