// TBackend against real runs: releases published with the development key and
// served on 127.0.0.1, the GUI thread's event loop run by the test, every
// change the backend announces recorded.
#include "launcher/backend/backend.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/log.h"
#include "launcher/startup.h"
#include "update/limits.h"
#include "update/testing.h"
#include "platform/disk.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/served_release.h"

namespace {

namespace fs = std::filesystem;
using launcher_test::LogMessages;
using launcher_test::ReadFile;
using launcher_test::SplitLines;
using launcher_test::TServedRelease;
using launcher_test::TTempFolder;

// What the window would have seen at one changed().
struct TSeen {
    std::string status;
    double progress = 0;
    int phase = -1;
};

// A script that writes its working folder and its arguments to `mark`.
std::string MarkingScript(const std::string& mark) {
    return "#!/bin/sh\necho \"$PWD|$*\" > '" + mark + ".part' && mv '" + mark + ".part' '" + mark + "'\n";
}

// Bytes that do not pack smaller, so that a file of them goes to disk
// whole-sized and can be resumed.
std::string Noise(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1103515245 + 12345;
        byte = static_cast<char>(seed >> 16);
    }
    return bytes;
}

class BackendTest : public testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "backend_test";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
        install = scratch.path() + "/install";
        fs::create_directories(install + "/update");
        launcher::SetLogPath(disk::Wide(install) + L"\\update\\launcher.log");
        release.program("Game", MarkingScript(scratch.path() + "/game-mark"), true);
        release.gameData("data/world.pak", std::string(300000, 'w'));
    }
    void TearDown() override {
        update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, update::DOWNLOAD_AHEAD_MEMORY,
                                       update::DOWNLOAD_TO_DISK_ABOVE);
        backend.reset();
        launcher::SetLogPath(std::wstring());
        app.reset();
    }

    // A backend for the served release and the test's install folder, its
    // changes recorded in `seen`.
    TBackend& MakeBackend(bool noInstall = false) {
        launcher::TLaunchOptions options;
        options.url = release.baseUrl();
        options.dir = disk::Wide(install);
        options.noInstall = noInstall;
        backend = std::make_unique<TBackend>(options);
        seen.clear();
        QObject::connect(backend.get(), &TBackend::changed, [this] {
            seen.push_back({backend->status.toStdString(), backend->progress, backend->phase});
        });
        return *backend;
    }

    // Runs the event loop, first calling `action` from it, until `done` holds
    // after a change (true) or the loop was ended by someone else (true) or
    // 30 seconds passed (false).
    bool Loop(const std::function<void()>& action, const std::function<bool()>& done) {
        bool timedOut = false;
        const QMetaObject::Connection watch = QObject::connect(backend.get(), &TBackend::changed, [&] {
            if (done && done()) {
                QCoreApplication::quit();
            }
        });
        // Timers owned by this call, so none fires into a later loop.
        QObject scope;
        QTimer::singleShot(30000, &scope, [&] {
            timedOut = true;
            QCoreApplication::quit();
        });
        QTimer::singleShot(0, &scope, [&] { action(); });
        QCoreApplication::exec();
        QObject::disconnect(watch);
        return !timedOut;
    }

    // start() and the loop until the run has ended.
    void RunToEnd(const std::function<void()>& action) {
        ASSERT_TRUE(Loop(action, [this] { return backend->phase != TBackend::Running; }));
    }

    // A program file "big.bin" of noise published as 1.0, received on disk
    // where it can be resumed, one file at a time so that it is alone on
    // the wire.
    struct TBigFile {
        std::string content;
        std::string address;  // of its packed form, relative to the base URL
        size_t half = 0;      // of its packed form
    };
    TBigFile PublishBigFile(unsigned seed) {
        update::SetDownloadAheadBudget(1, update::DOWNLOAD_AHEAD_MEMORY, 1000);
        TBigFile big;
        big.content = Noise(400000, seed);
        release.program("big.bin", big.content);
        release.publish("1.0", "Game");
        big.address = release.programFileAddress("big.bin");
        big.half = release.published(big.address).size() / 2;
        return big;
    }
    std::vector<std::string> Ranges(const TBigFile& big) { return release.server().ranges("/launcher/" + big.address); }

    // Calls `action` from the event loop a little after the first request
    // for `big` came (its first half is then on disk), watching from now on
    // until `scope` is destroyed.
    void OnceRequested(const TBigFile& big, QObject* scope, std::function<void()> action) {
        auto* poll = new QTimer(scope);
        poll->setInterval(20);
        QObject::connect(poll, &QTimer::timeout, scope, [this, &big, poll, scope, action] {
            if (!Ranges(big).empty()) {
                poll->stop();
                QTimer::singleShot(300, scope, action);
            }
        });
        poll->start();
    }

    std::unique_ptr<QCoreApplication> app;
    TTempFolder scratch;
    std::string install;
    TServedRelease release;
    std::unique_ptr<TBackend> backend;
    std::vector<TSeen> seen;
};

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(BackendTest, RunGoesFromStartingToReady) {
    release.publish("1.0", "Game");
    TBackend& b = MakeBackend();
    EXPECT_EQ(b.status.toStdString(), "Starting...");
    EXPECT_EQ(b.progress, 0.0);
    EXPECT_EQ(b.phase, TBackend::Running);
    EXPECT_EQ(b.program, "Brevarn");
    EXPECT_TRUE(seen.empty()) << "the constructor starts nothing";
    EXPECT_TRUE(b.version.isEmpty());
    RunToEnd([&] {
        b.start();
        // Before any report of the run: the window shows "Starting...".
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].status, "Starting...");
        EXPECT_EQ(seen[0].progress, 0.0);
        EXPECT_EQ(seen[0].phase, TBackend::Running);
        b.play();  // does nothing while the run is in progress
        b.retry();
        EXPECT_EQ(seen.size(), 1u);
    });
    EXPECT_EQ(b.phase, TBackend::Ready);
    EXPECT_EQ(b.progress, 1.0);
    EXPECT_EQ(b.program, "Game");
    // Unknown before the first install, the release's once installed.
    EXPECT_EQ(b.version.toStdString(), "1.0");
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1].status, "Checking for updates...");
    // The end keeps the run's last status line.
    EXPECT_EQ(b.status.toStdString(), seen[seen.size() - 2].status);
    EXPECT_FALSE(fs::exists(scratch.path() + "/game-mark"));
    EXPECT_TRUE(fs::exists(install + "/data/world.pak"));

    // Retry outside Failed does nothing.
    const size_t before = seen.size();
    b.retry();
    EXPECT_EQ(seen.size(), before);
    EXPECT_EQ(b.phase, TBackend::Ready);
}

TEST_F(BackendTest, ProgressIsTheFractionOfTheRunCallback) {
    TBackend& b = MakeBackend();
    struct TCase {
        unsigned long long done;
        unsigned long long total;
        double fraction;
    };
    const TCase cases[] = {{5, 10, 0.5}, {0, 0, 1.0}, {7, 5, 1.4}, {0, 10, 0.0}};
    const update::TUpdaterEvents events = b.runEvents();
    for (const TCase& test : cases) {
        SCOPED_TRACE(std::to_string(test.done) + "/" + std::to_string(test.total));
        seen.clear();
        // Reported from another thread, as a run does: queued to this one.
        std::thread([&] { events.progress(test.done, test.total); }).join();
        EXPECT_TRUE(seen.empty());
        QCoreApplication::sendPostedEvents();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_DOUBLE_EQ(b.progress, test.fraction);
        EXPECT_EQ(b.phase, TBackend::Running);
    }
    std::thread([&] { events.status("Updating \xC3\xA9t\xC3\xA9"); }).join();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(b.status, QString::fromUtf8("Updating \xC3\xA9t\xC3\xA9"));
    // A report made on the backend's own thread is queued as well.
    events.status("same thread");
    EXPECT_EQ(b.status, QString::fromUtf8("Updating \xC3\xA9t\xC3\xA9"));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(b.status.toStdString(), "same thread");
}

// The run says the release in place may be played before it ends (it may
// still fetch a staged rollout's next release ahead): Play is offered then,
// for the program the lists name, and the run's own end changes nothing.
TEST_F(BackendTest, PlayIsOfferedWhenTheRunSaysTheReleaseIsReady) {
    TBackend& b = MakeBackend();
    const update::TUpdaterEvents events = b.runEvents();
    ASSERT_TRUE(events.ready);
    std::thread([&] { events.ready("Game"); }).join();
    EXPECT_EQ(b.phase, TBackend::Running);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(b.phase, TBackend::Ready);
    EXPECT_EQ(b.program, "Game");
    EXPECT_DOUBLE_EQ(b.progress, 1.0);
    // A repair waits for the run's own end, which confirms the phase.
    b.repair();
    EXPECT_EQ(b.phase, TBackend::Ready);
    b.finish(update::RESULT_UP_TO_DATE, "", "Game");
    EXPECT_EQ(b.phase, TBackend::Ready);
}

// A download's line gains speed and time left once they can be measured (a
// second of reports); other lines never carry them.
TEST_F(BackendTest, ADownloadsLineGainsSpeedAndTimeLeftOnceMeasured) {
    TBackend& b = MakeBackend();
    const update::TUpdaterEvents events = b.runEvents();
    const unsigned long long mb = 1000000;
    const std::string line = "Updating 1 of 1 (0.0 MB of 10.0 MB)";
    events.status(line);
    events.progress(1 * mb, 10 * mb);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(b.status.toStdString(), line);
    EXPECT_DOUBLE_EQ(b.progress, 0.1);

    // Sleeping only makes sure that more than a second lies between the two
    // reports; nothing here depends on how much more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    events.progress(3 * mb, 10 * mb);
    QCoreApplication::sendPostedEvents();
    const std::string shown = b.status.toStdString();
    ASSERT_TRUE(shown.starts_with(line + ", ")) << shown;
    double speed = 0;
    char unit[3] = {};
    unsigned long long left = 0;
    char leftUnit[4] = {};
    ASSERT_EQ(sscanf(shown.c_str() + line.size(), ", %lf %2[kM]B/s, about %llu %3s left", &speed, unit, &left,
                     leftUnit),
              4)
        << shown;
    // 2 MB in at least 1.2 s: at most 1.67 MB/s, so 7 MB need at least 4 s.
    EXPECT_LE(std::string(unit) == "MB" ? speed : speed / 1000, 1.7) << shown;
    EXPECT_TRUE(std::string(leftUnit) == "min" || left >= 4) << shown;

    // The next figure keeps them; a line that is no download's drops them.
    events.status("Updating 1 of 1 (3.0 MB of 10.0 MB)");
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(b.status.toStdString(), "Updating 1 of 1 (3.0 MB of 10.0 MB)" + shown.substr(line.size()));
    events.status("Brevarn is up to date.");
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(b.status.toStdString(), "Brevarn is up to date.");
}

// repair() runs the full check outside a run, and mends a file damaged
// without a change of size that an ordinary run leaves alone.
TEST_F(BackendTest, RepairMendsWhatAnOrdinaryRunLeavesAlone) {
    release.publish("1.0", "Game");
    TBackend& b = MakeBackend();
    RunToEnd([&] { b.start(); });
    ASSERT_EQ(b.phase, TBackend::Ready) << b.status.toStdString();
    const std::string pak = install + "/data/world.pak";
    launcher_test::WriteFile(pak, std::string(300000, 'W'));

    b.repair();  // Ready: starts a repairing run at once
    EXPECT_EQ(b.phase, TBackend::Running);
    b.repair();  // Running: nothing
    RunToEnd([] {});
    EXPECT_EQ(b.phase, TBackend::Ready) << b.status.toStdString();
    EXPECT_EQ(ReadFile(pak), std::string(300000, 'w'));
    // The window's last line says what the repair did (the game program and
    // the data file checked).
    EXPECT_EQ(b.status.toStdString(), "Checked 2 files, repaired 1.");
    const std::vector<std::string> log = launcher_test::LogMessages(install);
    EXPECT_NE(std::find(log.begin(), log.end(), "repair: every file is checked by its SHA-256"), log.end());
}

TEST_F(BackendTest, FailedRunShowsItsMessageUntilRetryReportsAgain) {
    release.publish("1.0", "Game");
    support::TScriptedAnswer forged;
    forged.body = std::string(384, 'x');
    release.script("brevarn-mac-current/package.json.sig", forged);
    TBackend& b = MakeBackend();
    RunToEnd([&] { b.start(); });
    ASSERT_EQ(b.phase, TBackend::Failed);
    const std::string message = b.status.toStdString();
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message, seen[seen.size() - 2].status) << "the status is the run's message";
    EXPECT_TRUE(Has(LogMessages(install), "failed: " + message));
    // The bar keeps the last progress report of the failed run.
    EXPECT_EQ(b.progress, seen[seen.size() - 2].progress);

    // Play does nothing in Failed.
    const size_t before = seen.size();
    b.play();
    EXPECT_EQ(seen.size(), before);
    EXPECT_FALSE(fs::exists(scratch.path() + "/game-mark"));

    release.server().clearScripts();
    RunToEnd([&] {
        b.retry();
        // At once: Running and an empty bar, the error text still shown.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().phase, TBackend::Running);
        EXPECT_EQ(seen.back().progress, 0.0);
        EXPECT_EQ(seen.back().status, message);
    });
    EXPECT_EQ(seen[before + 1].status, "Checking for updates...");
    EXPECT_EQ(b.phase, TBackend::Ready);
}

TEST_F(BackendTest, NoServerWithACompleteInstallIsOffline) {
    release.publish("1.0", "Game");
    MakeBackend();
    RunToEnd([&] { backend->start(); });
    ASSERT_EQ(backend->phase, TBackend::Ready);
    release.server().stop();
    TBackend& b = MakeBackend();
    RunToEnd([&] { b.start(); });
    EXPECT_EQ(b.phase, TBackend::Offline);
    // Offline, the installed release is still named.
    EXPECT_EQ(b.version.toStdString(), "1.0");
    EXPECT_EQ(b.progress, 1.0);
    EXPECT_EQ(b.program, "Game");
    const size_t before = seen.size();
    b.retry();  // nothing in Offline
    EXPECT_EQ(seen.size(), before);
    // The installed game may be played offline.
    ASSERT_TRUE(Loop([&] { b.play(); }, nullptr));
    EXPECT_TRUE(Has(LogMessages(install), "started Game"));
}

// A list the launcher cannot trust is no better than no answer: a complete
// install stays playable, as offline, with a text that says why nothing was
// updated. With nothing installed it is the failure it always was.
TEST_F(BackendTest, AListThatDoesNotVerifyLeavesACompleteInstallPlayable) {
    release.publish("1.0", "Game");
    const std::string signature = "assets-current/assets.json.sig";
    MakeBackend();
    RunToEnd([&] { backend->start(); });
    ASSERT_EQ(backend->phase, TBackend::Ready);
    release.gameData("data/world.pak", std::string(300000, 'x'));
    release.publish("1.1", "Game");
    release.script(signature, support::Replaced(release.published("brevarn-mac-current/package.json.sig")));

    TBackend& b = MakeBackend();
    RunToEnd([&] { b.start(); });
    EXPECT_EQ(b.phase, TBackend::Offline);
    EXPECT_EQ(b.status.toStdString(),
              "The game data list is not signed by Brevarn, so nothing was updated. The installed game can still be "
              "played.");
    EXPECT_EQ(b.progress, 1.0);
    EXPECT_EQ(b.program, "Game");
    EXPECT_EQ(ReadFile(install + "/data/world.pak"), std::string(300000, 'w'));
    EXPECT_TRUE(Has(LogMessages(install), "failed: The game data list is not signed by Brevarn. Nothing was changed."))
        << ReadFile(install + "/update/launcher.log");
    ASSERT_TRUE(Loop([&] { b.play(); }, nullptr));
    EXPECT_TRUE(Has(LogMessages(install), "started Game"));
    const std::string mark = scratch.path() + "/game-mark";
    for (int i = 0; i < 500 && !fs::exists(mark); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(mark));

    fs::remove_all(install);
    fs::create_directories(install + "/update");
    TBackend& fresh = MakeBackend();
    RunToEnd([&] { fresh.start(); });
    EXPECT_EQ(fresh.phase, TBackend::Failed);
    EXPECT_EQ(fresh.status.toStdString(), "The game data list is not signed by Brevarn. Nothing was changed.");
}

TEST_F(BackendTest, PlayStartsTheGameInTheInstallFolderAndQuits) {
    release.publish("1.0", "Game");
    TBackend& b = MakeBackend();
    RunToEnd([&] { b.start(); });
    ASSERT_EQ(b.phase, TBackend::Ready);
    const size_t before = seen.size();
    // play() quits the event loop; nothing else would end it before the limit.
    ASSERT_TRUE(Loop([&] { b.play(); }, nullptr));
    EXPECT_EQ(seen.size(), before);
    EXPECT_TRUE(Has(LogMessages(install), "started Game"));
    const std::string mark = scratch.path() + "/game-mark";
    for (int i = 0; i < 500 && !fs::exists(mark); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ReadFile(mark), install + "|\n");
}

TEST_F(BackendTest, PlayOfAMissingProgramFailsAndRetryRunsAgain) {
    // The publishing tool refuses a list whose program it does not carry, so
    // the program goes missing from the install folder after the run.
    release.program("Missing", "#!/bin/sh\n", true);
    release.publish("1.0", "Missing");
    TBackend& b = MakeBackend();
    RunToEnd([&] { b.start(); });
    ASSERT_EQ(b.phase, TBackend::Ready);
    EXPECT_EQ(b.program, "Missing");
    ASSERT_TRUE(std::filesystem::remove(install + "/Missing"));
    const size_t before = seen.size();
    b.play();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(b.status.toStdString(), "Brevarn could not be started.");
    EXPECT_EQ(b.phase, TBackend::Failed);
    EXPECT_EQ(b.progress, 1.0);
    for (const std::string& line : LogMessages(install)) {
        EXPECT_FALSE(line.starts_with("started ")) << line;
    }
    EXPECT_TRUE(Has(LogMessages(install),
                    "could not start Missing: " + install + "/Missing: " + std::strerror(ENOENT)));
    release.server().clearRequests();
    RunToEnd([&] { b.retry(); });
    EXPECT_EQ(b.phase, TBackend::Ready);
    EXPECT_FALSE(release.server().requests().empty()) << "Retry runs a whole update";
}

TEST_F(BackendTest, LauncherUpdateRestartsTheInstalledLauncherWithUpdated) {
    const std::string mark = scratch.path() + "/launcher-mark";
    release.program("launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher", MarkingScript(mark), true);
    release.publish("1.0", "Game");
    TBackend& b = MakeBackend();
    // The restart quits the event loop; the phase never leaves Running.
    ASSERT_TRUE(Loop([&] { b.start(); }, nullptr));
    EXPECT_EQ(b.phase, TBackend::Running);
    EXPECT_EQ(b.program, "Game");
    for (int i = 0; i < 500 && !fs::exists(mark); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The same folder and server: the restarted launcher must not fall back
    // to the default install and the built-in server.
    EXPECT_EQ(ReadFile(mark), install + "/launcher/BrevarnLauncher.app/Contents/MacOS|--updated --url " +
                                  release.baseUrl() + " --dir " + install + "\n");
    EXPECT_TRUE(Has(LogMessages(install), "restarted the updated launcher"));
}

// A launcher told to stay where it was started (--no-install, also implied
// by --screenshot) never hands over, not even after updating the installed
// launcher's files: the run ends Ready.
TEST_F(BackendTest, LauncherUpdateWithNoInstallDoesNotRestart) {
    const std::string mark = scratch.path() + "/launcher-mark";
    release.program("launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher", MarkingScript(mark), true);
    release.publish("1.0", "Game");
    TBackend& b = MakeBackend(true);
    // A restart quits the loop with the phase still Running.
    RunToEnd([&] { b.start(); });
    EXPECT_EQ(b.phase, TBackend::Ready);
    EXPECT_EQ(b.progress, 1.0);
    EXPECT_TRUE(fs::exists(install + "/launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher"));
    for (const std::string& line : LogMessages(install)) {
        EXPECT_EQ(line.find("restart"), std::string::npos) << line;
    }
}

// A game program the system cannot run: Play says so instead of quitting as
// if the game had started, and the log tells why.
TEST_F(BackendTest, PlayOfAProgramThatCannotRunFails) {
    struct TCase {
        const char* content;
        int error;
    };
    const TCase cases[] = {
        {"neither a script nor a program", ENOEXEC},
        {"#!/no/such/interpreter\n", ENOENT},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string name = "Game" + std::to_string(c.error);
        release.program(name, c.content, true);
        release.publish("1." + std::to_string(c.error), name);
        TBackend& b = MakeBackend();
        RunToEnd([&] { b.start(); });
        ASSERT_EQ(b.phase, TBackend::Ready);
        ASSERT_EQ(b.program, name);
        b.play();
        EXPECT_EQ(b.status.toStdString(), "Brevarn could not be started.");
        EXPECT_EQ(b.phase, TBackend::Failed);
        const std::vector<std::string> log = LogMessages(install);
        EXPECT_TRUE(Has(log, "could not start " + name + ": " + install + "/" + name + ": " + std::strerror(c.error)));
        EXPECT_FALSE(Has(log, "started " + name));
    }
}

TEST_F(BackendTest, LauncherUpdateWithAFailedRestartEndsReady) {
    // Launcher files, but no launcher executable that could be started.
    release.program("launcher/BrevarnLauncher.app/Contents/Info.plist", "plist");
    release.publish("1.0", "Game");
    TBackend& b = MakeBackend();
    RunToEnd([&] { b.start(); });
    EXPECT_EQ(b.phase, TBackend::Ready);
    EXPECT_EQ(b.progress, 1.0);
    EXPECT_TRUE(fs::exists(install + "/launcher/BrevarnLauncher.app/Contents/Info.plist"));
}

// Pause in each phase of a run: the run ends Paused with what arrived of a
// resumable download kept and recorded, Quit then has no run to stop, and
// Resume continues the download with a range. Outside a run Pause does
// nothing.
TEST_F(BackendTest, PauseKeepsWhatArrivedAndResumeContinuesIt) {
    const TBigFile big = PublishBigFile(7);
    const auto ranges = [&] { return Ranges(big); };
    const std::string address = big.address;
    const size_t half = big.half;
    const std::string& noise = big.content;

    struct {
        const char* name;
        bool atStart;                      // paused as the run starts, else once half the big file arrived
        std::vector<std::string> resumed;  // the next run's requests for it
    } cases[] = {
        {"while checking for updates", true, {""}},
        {"in a download", false, {"bytes=" + std::to_string(half) + "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::create_directories(install + "/update");
        release.server().clearRequests();
        // Half of the file, then silence: only the pause ends the run soon.
        release.script(address, support::FromFile(support::TScriptedAnswer::STALL));
        TBackend& b = MakeBackend();
        QObject scope;
        RunToEnd([&] {
            b.start();
            if (c.atStart) {
                b.pause();
                EXPECT_TRUE(b.pausing);
                EXPECT_EQ(b.status.toStdString(), "Pausing...");
                EXPECT_EQ(b.phase, TBackend::Running);
                b.pause();  // asked once
            } else {
                OnceRequested(big, &scope, [&] { b.pause(); });
            }
        });
        EXPECT_EQ(b.phase, TBackend::Paused) << b.status.toStdString();
        EXPECT_EQ(b.status.toStdString(), "Paused");
        EXPECT_FALSE(b.pausing);
        EXPECT_TRUE(Has(LogMessages(install), "paused"));
        EXPECT_FALSE(fs::exists(install + "/big.bin"));
        // Quit while paused stops no run: nothing is cut off.
        EXPECT_FALSE(launcher::RunInProgress());
        EXPECT_EQ(launcher::LeaveProcess(0), 0);
        if (c.atStart) {
            EXPECT_TRUE(ranges().empty());
        } else {
            // What arrived is on disk and its record names it, for the next run.
            std::vector<std::string> records;
            for (const auto& entry : fs::directory_iterator(install + "/update")) {
                if (entry.path().extension() == ".length") {
                    records.push_back(entry.path().string());
                }
            }
            ASSERT_EQ(records.size(), 1u);
            const std::vector<std::string> lines = SplitLines(ReadFile(records[0]));
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], std::to_string(half));
        }
        // The pause is kept with the progress shown: a window started on
        // the folder later stays paused until Resume.
        double kept = -1;
        ASSERT_TRUE(launcher::SavedPause(disk::Wide(install), &kept));
        EXPECT_NEAR(kept, b.progress, 0.0001);
        {
            launcher::TLaunchOptions options = b.options;
            TBackend later(options);
            later.showPaused(kept);
            EXPECT_EQ(later.phase, TBackend::Paused);
            EXPECT_EQ(later.status.toStdString(), "Paused");
            EXPECT_DOUBLE_EQ(later.progress, kept);
        }
        // Pause and Retry do nothing while paused; Resume runs on.
        const size_t before = seen.size();
        b.pause();
        b.retry();
        EXPECT_EQ(seen.size(), before);

        release.server().clearScripts();
        release.server().clearRequests();
        RunToEnd([&] {
            b.resume();
            EXPECT_EQ(b.phase, TBackend::Running);
            EXPECT_FALSE(fs::exists(install + "/update/paused")) << "the pause is over";
        });
        EXPECT_EQ(b.phase, TBackend::Ready) << b.status.toStdString();
        EXPECT_EQ(ranges(), c.resumed);
        EXPECT_EQ(ReadFile(install + "/big.bin"), noise);
        // After the run, Pause and Resume do nothing.
        const size_t after = seen.size();
        b.pause();
        b.resume();
        EXPECT_EQ(seen.size(), after);
        EXPECT_EQ(b.phase, TBackend::Ready);
    }
}

// A new limit in the middle of a download: the run is paused and started
// again under it at once, continuing what arrived; the limit is kept.
TEST_F(BackendTest, ANewRateLimitRestartsTheRunWhereItStood) {
    const TBigFile big = PublishBigFile(11);
    // Half of the file, then silence, for the first request only.
    support::TScriptedAnswer stalled = support::FromFile(support::TScriptedAnswer::STALL);
    stalled.once = true;
    release.script(big.address, stalled);
    TBackend& b = MakeBackend();
    EXPECT_EQ(b.rateLimit, 0u);
    QObject scope;
    RunToEnd([&] {
        b.start();
        OnceRequested(big, &scope, [&] { b.limitRate(10000000); });
    });
    EXPECT_EQ(b.phase, TBackend::Ready) << b.status.toStdString();
    EXPECT_EQ(b.rateLimit, 10000000u);
    EXPECT_EQ(ReadFile(install + "/update/rate-limit"), "10000000\n");
    EXPECT_EQ(Ranges(big), (std::vector<std::string>{"", "bytes=" + std::to_string(big.half) + "-"}));
    EXPECT_EQ(ReadFile(install + "/big.bin"), big.content);
    EXPECT_FALSE(Has(LogMessages(install), "paused")) << "never left paused";
}

TEST_F(BackendTest, ReportsOfADestroyedBackendAreDropped) {
    // A report still queued when the backend goes is never delivered, and a
    // worker's later reports find no receiver.
    release.publish("1.0", "Game");
    MakeBackend();
    const update::TUpdaterEvents events = backend->runEvents();
    std::thread([&] { events.status("queued"); }).join();
    backend.reset();
    std::thread([&] {
        events.status("after");
        events.progress(1, 2);
    }).join();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(seen.empty());
}

}  // namespace
