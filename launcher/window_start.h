// The window road of the launcher: hand-over to the installed launcher, or
// the Qt application with the backend and the window until the player plays
// or quits, the launcher restarts itself after an update, or the screenshot
// has been taken.
//
// Main thread only, called once by main after start-up (the install folder
// is settled and exists). It is compiled into the launcher program, not the
// launcher library, because it sits above the window (ui/), which itself
// uses the library's backend.
#pragma once

#include <string>

#include "launcher/options.h"

namespace launcher {

// Returns main's exit code: 0 when the installed launcher was started
// instead (no Qt application object was created), otherwise the value of
// the Qt event loop (0 after a quit). With options.screenshot set the window
// is never shown: 4 seconds after start it is rendered into that file (its
// suffix picks the format; a failed save is not reported) and the loop
// quits. `argc` must outlive the call, as QApplication keeps a reference.
int RunWindowRoad(const TLaunchOptions& options, const std::wstring& forwarded, int& argc, char** argv);

}  // namespace launcher
