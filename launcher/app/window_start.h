// The window road of the launcher: hand-over to the installed launcher, or
// the Qt application with the backend and the window until the player plays
// or quits, the launcher restarts itself after an update, or the screenshot
// has been taken. Also the window that tells a player who started the
// launcher from the Finder (and so never sees stderr) that the install folder
// was refused.
//
// Main thread only, called once by main after start-up. It is compiled into
// the launcher program, not the launcher library, because it sits above the
// window (ui/), which itself uses the backend library (launcher/backend/).
#pragma once

#include <string>

#include "launcher/options.h"

namespace launcher {

// Returns main's exit code: 0 when the installed launcher was started
// instead (no Qt application object was created), 0 when a launcher's
// window already showed the install folder and was brought to the front
// instead (launcher/app/one_window.h; logged), otherwise the value of
// the Qt event loop (0 after a quit). With options.screenshot set the window
// is never shown: 4 seconds after start it is rendered into that file (its
// suffix picks the format) and the loop quits; a picture that cannot be
// saved ends the launcher with 1 and "BrevarnLauncher: the screenshot could
// not be saved to <file>" on stderr. `argc` must outlive the call, as
// QApplication keeps a reference.
// REQUIRES: the install folder is settled and exists (PrepareInstallFolder
// succeeded).
int RunWindowRoad(const TLaunchOptions& options, int& argc, char** argv);

// The window for an install folder that PrepareInstallFolder refused: phase
// Failed with `refusal` in red, Quit and "Choose another folder..." to
// press; no run starts and nothing is installed or written. A folder chosen
// starts the launcher again with it as --dir (TBackend::chooseFolder) and
// ends this one with the event loop's value (0). The screenshot mode works
// as above. Returns 1 (the refusal), or 1 from a failed screenshot as well.
int RunRefusedWindow(const TLaunchOptions& options, const std::string& refusal, int& argc, char** argv);

}  // namespace launcher
