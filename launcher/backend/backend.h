// TBackend: the object between the update engine and the window.
//
// It runs update::RunUpdate on a worker thread, turns the run's reports into
// the state the window shows (status, progress, phase: the window's model,
// ui/window_model.h) and announces every change with its one signal,
// changed(). It also carries out Play, Retry and the restart of the
// installed launcher after a run that updated it.
//
// Threads. A TBackend lives on the GUI thread and is used there only: every
// method and every field belongs to that thread, which alone writes them and
// emits changed(). A run's worker thread is a detached standard thread that
// never reads or writes the backend: it works on its own copy of the options
// and hands every report to the GUI thread with QMetaObject::invokeMethod,
// queued, through a TReportLink that the worker and the backend share.
//
// Lifetime (quitting while a run is in progress). A run is paused only at
// the player's request and at the run's own pace, so the event loop may end
// and the backend be destroyed while a worker is still blocked in a
// download:
//   - The worker holds a std::shared_ptr to the link, never a pointer to the
//     backend. ~TBackend clears the link's receiver under the link's mutex, and
//     the worker posts only under that mutex while the receiver is set, so no
//     post can reach a destroyed backend; reports already queued are dropped by
//     Qt when the backend (their receiver) is destroyed.
//   - The process must not run static destructors or atexit handlers under a
//     live worker (the log's lock, libcurl, TLS). The window road therefore
//     ends with `return launcher::LeaveProcess(code);` after destroying the
//     window, the backend and the application: with no run in progress it
//     returns `code`; otherwise it takes the log's lock (so no log line is
//     half written), flushes the C streams and ends the process with
//     _exit(code), which stops the worker where it stands.
//   - Files are never torn: the engine writes every file under a temporary
//     name and renames it into place, so a stopped run leaves at most a
//     temporary file that the next run replaces.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <string>

#include "launcher/options.h"
#include "ui/window_model.h"
#include "update/updater.h"

// The values of `phase` (Running, Ready, Offline, Failed) and the fields
// status, progress, phase and refused are the window model's.
class TBackend : public QObject, public ui::TWindowModel {
    Q_OBJECT

public:
    // Copies the options; status "Starting...", progress 0, phase Running,
    // program "Brevarn", rateLimit the one runs will keep to
    // (launcher::RateLimitOf, which reads the state folder). Starts no run.
    // Created without a parent.
    explicit TBackend(const launcher::TLaunchOptions& options);
    // Detaches a run still in progress: its later reports are dropped.
    ~TBackend() override;
    TBackend(const TBackend&) = delete;
    TBackend& operator=(const TBackend&) = delete;

    // Begins a run: phase Running, progress 0 (status unchanged), a kept
    // pause forgotten, emits changed() once, then starts a detached worker thread running run().
    // With `repair` (or the --repair option) the run checks every file by its
    // SHA-256 whatever the stamps say.
    // REQUIRES: no run in progress (main calls it once, retry() in Failed
    // only, repair() outside Running only).
    void start(bool repair = false);
    // Starts a new run if the phase is Failed and the install folder was not
    // refused; otherwise does nothing.
    void retry() override;
    // Starts a repairing run in any phase but Running, unless the install
    // folder was refused; otherwise does nothing.
    void repair() override;
    // In Running, once: asks the run to pause (TUpdaterConfig::pause), sets
    // `pausing` and the status "Pausing..." (the run's later lines are not
    // shown), emits changed(). The run's end then gives Paused, or whatever
    // it ended as when it was past its last file. Otherwise nothing.
    void pause() override;
    // In Paused: start(), whose run continues the downloads the paused one
    // left. Otherwise nothing.
    void resume() override;
    // Instead of start() for a folder whose update the player paused in an
    // earlier window (launcher::SavedPause): phase Paused, status "Paused",
    // the progress then shown and the installed version; emits changed().
    // Resume starts the run.
    void showPaused(double shownProgress);
    // Unless the command line set the limit (rateLimitFixed): keeps
    // `bytesPerSecond` in the state folder (launcher::SaveRateLimit; logs
    // "could not keep the rate limit" when it cannot), sets rateLimit and
    // emits changed(). A run in progress is paused and, once it has, started
    // again under the new limit, continuing what arrived.
    void limitRate(unsigned long long bytesPerSecond) override;
    // Only for a refused folder and a non-empty `folder`: starts the launcher
    // again (`restart`) with the options' arguments and `--dir folder`, logs
    // "restarted with the install folder <folder>", sets handedOver and quits
    // the application; when it cannot start, logs "could not restart with
    // another folder: <reason>" and the refusal stays. Otherwise nothing.
    void chooseFolder(const QString& folder) override;
    // True once chooseFolder() started the launcher on another folder.
    bool handedOver() const { return handedOver_; }
    // Starts the running launcher program anew with `arguments` (as
    // install::Start takes them); false with `*why` when it cannot. A test
    // may stand in for it.
    std::function<bool(const std::wstring& arguments, std::string* why)> restart;
    // For an install folder that start-up refused: phase Failed with
    // `message` as status, `refused` set (no run ever starts, Retry stays
    // hidden), emits changed(). Called instead of start().
    void refuse(const QString& message);
    // In phase Ready or Offline: starts "<dir>\<program>" with no arguments in
    // the install folder; on success logs "started <program>" and quits the
    // application; when the program cannot run (install::Start failed) logs
    // "could not start <program>: <reason>", sets status "Brevarn could not
    // be started." and phase Failed and emits changed(). In any other phase:
    // nothing.
    void play() override;
    // Handles the end of a run on the GUI thread: `program` becomes the name
    // the run returned; RESULT_LAUNCHER_UPDATED, unless options.noInstall is
    // set, starts the installed launcher with "--updated " followed by
    // launcher::ForwardedArguments(options), logs "restarted the updated
    // launcher" and quits (no change, no signal) or, if that start fails,
    // logs "could not restart the updated launcher: <reason>" and continues
    // as for RESULT_UP_TO_DATE (so does noInstall); RESULT_FAILED gives phase
    // Failed with `message` as status (progress unchanged), unless the run
    // found the installed game playable (`playable` not empty: a list it
    // could not trust): then phase Offline with `playable` as status and
    // progress 1.0, as an offline run leaves it; RESULT_PAUSED gives phase
    // Paused with the status "Paused" (progress unchanged), logs "paused"
    // and keeps the pause for the next window (launcher::SavePause); otherwise Ready (or Offline for RESULT_OFFLINE)
    // with progress 1.0. Clears `pausing`. Emits changed().
    void finish(int result, const std::string& message, const std::string& program,
                const std::string& playable = std::string());

    // The run said the release in place is complete while it goes on to
    // fetch a staged rollout's files ahead: Play as finish() with
    // RESULT_UP_TO_DATE gives it; a repair waits for the run's own end.
    void offerPlay(const std::string& program);

    // Shared by a backend and the workers of its runs; see the lifetime notes.
    struct TReportLink;

    // The body of a worker thread: one update run with `options`, its status
    // and progress reports, the installed version before and after it, and
    // its end report posted through `link`; logs
    // "failed: <message>" when the run fails. Touches no backend directly.
    // Any thread; start() runs it on a fresh detached thread.
    static void run(std::shared_ptr<TReportLink> link, launcher::TLaunchOptions options);

    // Test seam: the callbacks a run of this backend hands to update::RunUpdate
    // (status and progress post reports to this backend; log is WriteLog).
    // Callable on any thread while the backend exists.
    update::TUpdaterEvents runEvents() const;

    // Connects changed() to `refresh`, with `receiver` as its context.
    void whenChanged(QObject* receiver, std::function<void()> refresh) override;

    // The window reads status, progress, phase and refused on the GUI thread
    // when changed() arrives. `status` is the run's last line; while a file
    // downloads, the window's line adds the speed and time left once known
    // ("Updating 3 of 17 (12.5 MB of 40.0 MB), 4.1 MB/s, about 10 s left").
    const launcher::TLaunchOptions options;  // never changed after construction
    std::string program;                     // game program's file name in the install folder, UTF-8

    // The run's reports, handled on the GUI thread. A status report makes
    // `line` the status; a progress report sets `progress` and the speed and
    // time left (`rate`, empty while unknown), which follow the line while
    // it is a download's ("Updating ..."). Both emit changed().
    void reportStatus(const QString& line);
    // The installed release's version (update::SavedVersion), read by the
    // worker before and after its run; emits changed() when it differs.
    void reportVersion(const QString& installed);
    void reportProgress(double fraction, const QString& rate);

signals:
    void changed();

private:
    void showStatus();

    std::shared_ptr<TReportLink> link_;
    bool restartWhenPaused_ = false;  // limitRate() paused the run to start it again
    bool handedOver_ = false;
    QString reported_;  // the run's last status line, as it said it
    QString rate_;      // the run's speed and time left, or empty
    bool playOffered_ = false;  // offerPlay() came, the run's finish() not yet
};

namespace launcher {

// How the window road ends the process; see the lifetime notes above.
// Returns `code` when no run is in progress; otherwise never returns: it ends
// the process with _exit(code) holding the log's lock, after flushing the C
// streams. Main thread, after the backend and the application are destroyed.
int LeaveProcess(int code);

// True while any worker thread of any backend has not yet finished its run.
bool RunInProgress();

}  // namespace launcher
