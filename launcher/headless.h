// The headless road: one update run on the main thread without any window
// or Qt application object.
//
// Every log line of the run goes to the launcher log and, without time stamp,
// to standard output, which is line-buffered from the start of the road (so
// call it before anything is printed there); during a long download the
// "Updating ..." line is printed again with its grown figure, at most once a
// second (standard output only). A failed run adds "FAILED: <message>" to
// both. With `repair` every file is checked by its SHA-256. Nothing is
// started afterwards, neither the game nor another launcher.
#pragma once

#include "launcher/options.h"

namespace launcher {

// Runs update::RunUpdate with the options' url and dir, the compiled-in
// signing key and the rate limit (launcher::RateLimitOf), after forgetting
// a pause a window kept (launcher::SavePause). Returns the process exit code: 1 when the run failed, 2 when
// it replaced files of the launcher itself, 0 when up to date or offline.
// REQUIRES: options.dir is settled (PrepareInstallFolder ran). Main thread.
int RunHeadless(const TLaunchOptions& options);

}  // namespace launcher
