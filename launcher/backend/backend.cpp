#include "launcher/backend/backend.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "launcher/build_settings.h"
#include "launcher/log.h"
#include "launcher/rate_meter.h"
#include "launcher/startup.h"
#include "platform/disk.h"
#include "platform/install.h"
#include "update/state.h"
#include "update/updater.h"

struct TBackend::TReportLink {
    std::mutex mutex;
    TBackend* receiver = nullptr;  // null once the backend is gone; guarded by mutex
    // The run's pause flag: set by the backend, read by the run's engine.
    std::atomic<bool> pause{false};
};

namespace {

// Worker threads that have not finished their run. Trivially destructible, so
// it stays usable while the process ends.
std::atomic<int> runsInProgress{0};

// Queues `report` to run on the backend's thread, unless the backend is gone.
// The receiver is read and the report posted under the link's lock, which
// ~TBackend takes to clear the receiver: a post never races the destructor,
// and Qt drops what is queued for a receiver when it is destroyed.
void Post(const std::shared_ptr<TBackend::TReportLink>& link, std::function<void(TBackend*)> report) {
    const std::lock_guard<std::mutex> hold(link->mutex);
    TBackend* receiver = link->receiver;
    if (receiver == nullptr) {
        return;
    }
    // Always queued, even from the backend's own thread: a direct call here
    // would run the report while this lock is held.
    QMetaObject::invokeMethod(
        receiver,
        [link, receiver, report = std::move(report)] {
            // Taking the lock the worker posted under orders everything the
            // worker built for this report before its use here by the
            // standard library alone, not by Qt's queue; ThreadSanitizer,
            // which cannot see inside an uninstrumented Qt, then checks the
            // hand-over as well.
            { const std::lock_guard<std::mutex> handedOver(link->mutex); }
            report(receiver);
        },
        Qt::QueuedConnection);
}

// The run's callbacks: status and progress become posted reports, the log
// goes straight to the launcher log. Each progress report carries the speed
// and time left measured so far in the run, on the run's own thread.
update::TUpdaterEvents Events(const std::shared_ptr<TBackend::TReportLink>& link) {
    update::TUpdaterEvents events;
    events.status = [link](const std::string& line) {
        const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
        Post(link, [text](TBackend* backend) { backend->reportStatus(text); });
    };
    auto meter = std::make_shared<launcher::TRateMeter>();
    const auto started = std::chrono::steady_clock::now();
    events.progress = [link, meter, started](unsigned long long done, unsigned long long total) {
        const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        meter->add(elapsed.count(), done, total);
        const QString rate = QString::fromStdString(meter->text());
        Post(link, [fraction, rate](TBackend* backend) { backend->reportProgress(fraction, rate); });
    };
    events.log = launcher::WriteLog;
    // Play as soon as the release is complete; the run may still fetch what
    // a staged rollout offers ahead, and its end then only confirms this.
    events.ready = [link](const std::string& executable) {
        Post(link, [executable](TBackend* backend) { backend->offerPlay(executable); });
    };
    return events;
}

}  // namespace

TBackend::TBackend(const launcher::TLaunchOptions& options)
    : options(options),
      program("Brevarn"),
      link_(std::make_shared<TReportLink>()),
      reported_(QStringLiteral("Starting...")) {
    status = reported_;
    rateLimit = launcher::RateLimitOf(options);
    rateLimitFixed = options.maxRateGiven;
    restart = [](const std::wstring& arguments, std::string* why) {
        const std::wstring program = install::ProgramPath();
        return install::Start(program, arguments, install::FolderOf(program), why);
    };
    link_->receiver = this;
}

TBackend::~TBackend() {
    const std::lock_guard<std::mutex> hold(link_->mutex);
    link_->receiver = nullptr;
}

void TBackend::whenChanged(QObject* receiver, std::function<void()> refresh) {
    connect(this, &TBackend::changed, receiver, std::move(refresh));
}

void TBackend::reportStatus(const QString& line) {
    reported_ = line;
    showStatus();
}

void TBackend::reportVersion(const QString& installed) {
    if (installed != version) {
        version = installed;
        emit changed();
    }
}

void TBackend::reportProgress(double fraction, const QString& rate) {
    progress = fraction;
    rate_ = rate;
    showStatus();
}

void TBackend::showStatus() {
    if (pausing) {
        // The run's last lines would read as if it went on.
        emit changed();
        return;
    }
    // Speed and time left belong to the downloads, so only to their lines.
    const bool download = reported_.startsWith(QStringLiteral("Updating "));
    status = download && !rate_.isEmpty() ? reported_ + QStringLiteral(", ") + rate_ : reported_;
    emit changed();
}

void TBackend::start(bool repair) {
    phase = Running;
    progress = 0;
    // The shown text (an error after a failure) stays until the run speaks.
    reported_ = status;
    rate_.clear();
    pausing = false;
    link_->pause = false;
    if (!launcher::SavePause(options.dir, false)) {
        launcher::WriteLog("could not forget the pause");
    }
    emit changed();
    ++runsInProgress;
    launcher::TLaunchOptions copy = options;
    copy.repair = copy.repair || repair;
    std::thread([link = link_, copy = std::move(copy)]() mutable {
        run(std::move(link), std::move(copy));
        --runsInProgress;
    }).detach();
}

void TBackend::retry() {
    if (phase == Failed && !refused) {
        start();
    }
}

void TBackend::refuse(const QString& message) {
    refused = true;
    phase = Failed;
    status = message;
    emit changed();
}

void TBackend::repair() {
    // A run that offered Play early may still fetch a rollout's files ahead.
    if (phase != Running && !refused && !playOffered_) {
        start(true);
    }
}

void TBackend::pause() {
    if (phase != Running || pausing) {
        return;
    }
    link_->pause = true;
    pausing = true;
    status = QStringLiteral("Pausing...");
    emit changed();
}

void TBackend::showPaused(double shownProgress) {
    phase = Paused;
    status = QStringLiteral("Paused");
    progress = shownProgress;
    version = QString::fromStdString(update::SavedVersion(options.dir));
    emit changed();
}

void TBackend::resume() {
    if (phase == Paused) {
        start();
    }
}

void TBackend::limitRate(unsigned long long bytesPerSecond) {
    if (rateLimitFixed) {
        return;
    }
    if (!launcher::SaveRateLimit(options.dir, bytesPerSecond)) {
        launcher::WriteLog("could not keep the rate limit");
    }
    rateLimit = bytesPerSecond;
    emit changed();
    // The session's limit is fixed for its run; the next run takes the new
    // one and continues what this one received.
    if (phase == Running && !pausing) {
        restartWhenPaused_ = true;
        pause();
    }
}

void TBackend::chooseFolder(const QString& folder) {
    if (!refused || folder.isEmpty()) {
        return;
    }
    launcher::TLaunchOptions chosen = options;
    chosen.dir = disk::Wide(folder.toStdString());
    std::string why;
    if (!restart(launcher::ForwardedArguments(chosen), &why)) {
        launcher::WriteLog("could not restart with another folder: " + why);
        return;
    }
    launcher::WriteLog("restarted with the install folder " + folder.toStdString());
    handedOver_ = true;
    QCoreApplication::quit();
}

void TBackend::play() {
    if (phase != Ready && phase != Offline) {
        return;
    }
    const std::wstring path = options.dir + L"\\" + disk::Wide(program);
    std::string why;
    if (install::Start(path, std::wstring(), options.dir, &why)) {
        launcher::WriteLog("started " + program);
        QCoreApplication::quit();
        return;
    }
    launcher::WriteLog("could not start " + program + ": " + why);
    status = QStringLiteral("Brevarn could not be started.");
    phase = Failed;
    emit changed();
}

void TBackend::offerPlay(const std::string& name) {
    finish(update::RESULT_UP_TO_DATE, std::string(), name);
    playOffered_ = true;
}

void TBackend::finish(int result, const std::string& message, const std::string& name, const std::string& playable) {
    playOffered_ = false;
    program = name;
    pausing = false;
    // A launcher asked to stay where it was started (--no-install, which
    // --screenshot implies) never hands over to the installed one.
    if (result == update::RESULT_LAUNCHER_UPDATED && !options.noInstall) {
        const std::wstring launcherPath = install::LauncherPath(options.dir);
        // The same folder and server: without them the restarted launcher
        // would fall back to the default install and the built-in server.
        std::string why;
        if (install::Start(launcherPath, L"--updated " + launcher::ForwardedArguments(options),
                           install::FolderOf(launcherPath), &why)) {
            launcher::WriteLog("restarted the updated launcher");
            QCoreApplication::quit();
            return;
        }
        launcher::WriteLog("could not restart the updated launcher: " + why);
        // The launcher that runs is complete as well; the player plays with it.
    }
    if (result == update::RESULT_PAUSED && restartWhenPaused_) {
        restartWhenPaused_ = false;
        start();
        return;
    }
    restartWhenPaused_ = false;
    if (result == update::RESULT_PAUSED) {
        launcher::WriteLog("paused");
        // A window started later on this folder stays paused as well.
        if (!launcher::SavePause(options.dir, true, progress)) {
            launcher::WriteLog("could not keep the pause");
        }
        phase = Paused;
        status = QStringLiteral("Paused");
    } else if (result == update::RESULT_FAILED && !playable.empty()) {
        // Nothing the server sent could be trusted: no better than no answer,
        // and with no answer the installed game may be played.
        phase = Offline;
        status = QString::fromUtf8(playable.data(), static_cast<qsizetype>(playable.size()));
        progress = 1.0;
    } else if (result == update::RESULT_FAILED) {
        phase = Failed;
        status = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
    } else {
        phase = result == update::RESULT_OFFLINE ? Offline : Ready;
        progress = 1.0;
    }
    emit changed();
}

update::TUpdaterEvents TBackend::runEvents() const { return Events(link_); }

void TBackend::run(std::shared_ptr<TReportLink> link, launcher::TLaunchOptions options) {
    const update::TUpdaterEvents events = Events(link);

    update::TUpdaterConfig config = launcher::UpdaterConfig(options);
    // The link outlives the run: this thread holds it.
    config.pause = &link->pause;
    config.maxBytesPerSecond = launcher::RateLimitOf(options);
    const auto postVersion = [&link, &config] {
        const QString installed = QString::fromStdString(update::SavedVersion(config.installFolder));
        Post(link, [installed](TBackend* backend) { backend->reportVersion(installed); });
    };
    postVersion();
    std::string message;
    std::string executable = "Brevarn";
    std::string playable;
    const int result = update::RunUpdate(config, events, &message, &executable, &playable);
    postVersion();
    if (result == update::RESULT_FAILED) {
        launcher::WriteLog("failed: " + message);
    }
    Post(link,
         [result, message = std::move(message), executable = std::move(executable), playable = std::move(playable)](
             TBackend* backend) { backend->finish(result, message, executable, playable); });
}

namespace launcher {

bool RunInProgress() { return runsInProgress.load() > 0; }

int LeaveProcess(int code) {
    if (!RunInProgress()) {
        return code;
    }
    // A worker is still in its run: static destructors and atexit handlers
    // must not run under it, and no log line may be cut in half.
    StopLog();
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace launcher
