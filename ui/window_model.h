// ui::TWindowModel: what the launcher window shows and what it asks for, so
// that the window depends on nothing of the launcher's: the launcher's
// backend (launcher/backend/backend.h) is one, a test may be another.
//
// The window reads the fields whenever the model announces a change and
// whenever it paints, calls retry(), play(), pause(), resume(), repair(),
// limitRate() and chooseFolder() from its buttons and menu, and never writes
// a field. GUI thread only: the model writes the
// fields and announces changes there.
#pragma once

#include <QString>

#include <functional>

class QObject;

namespace ui {

class TWindowModel {
public:
    // Values of `phase`.
    enum {
        Running = 0,  // a run is in progress: Play disabled, Retry hidden
        Ready = 1,    // the run ended; the game may be started
        Offline = 2,  // no update check was possible; the installed game may be started
        Failed = 3,   // the run failed, or the game failed to start: Retry shown
        Paused = 4,   // the player paused the run; what arrived is kept: Resume shown
    };

    virtual ~TWindowModel() = default;

    QString status;        // the status line
    double progress = 0;   // fraction; 1.0 is complete, may exceed 1.0
    int phase = Running;   // one of Running, Ready, Offline, Failed, Paused
    bool refused = false;  // the install folder was refused: no run, no Retry
    bool pausing = false;  // Running, and a pause was asked that the run has not yet reached
    QString version;       // the installed release's version, or empty when none is known
    // The runs' download rate limit in bytes per second (0: none), and
    // whether the command line set it, which the window's choice cannot change.
    unsigned long long rateLimit = 0;
    bool rateLimitFixed = false;

    // The Retry button, the Play button and the menu's "Repair the game
    // files". Each may change the fields and announce it.
    virtual void retry() = 0;
    virtual void play() = 0;
    virtual void repair() = 0;
    // The Pause button while Running (it reads Resume while Paused): pause()
    // asks the run to stop, resume() starts a new one that continues what
    // the paused one left.
    virtual void pause() = 0;
    virtual void resume() = 0;
    // The menu's "Limit download speed": `bytesPerSecond` (0: none) from now
    // on, kept for later starts.
    virtual void limitRate(unsigned long long bytesPerSecond) = 0;
    // For a refused install folder, the folder the player chose instead
    // (its path as the folder dialog gives it): the launcher goes on with it
    // as with --dir.
    virtual void chooseFolder(const QString& folder) = 0;

    // From now on calls `refresh` on the GUI thread after every change of
    // the fields, until `receiver` is destroyed.
    // REQUIRES: receiver is not null.
    virtual void whenChanged(QObject* receiver, std::function<void()> refresh) = 0;
};

}  // namespace ui
