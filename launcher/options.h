// The launcher's command line: the settings it carries (TLaunchOptions) and
// the argument line that a started copy of the launcher must receive again.
//
// Reading never fails and prints nothing: words that are no option, and an
// option that lacks its argument, are skipped. Called once, on the main
// thread, before anything else runs.
#pragma once

#include <QString>

#include <string>

#include "launcher/build_settings.h"

namespace launcher {

struct TLaunchOptions {
    std::string url = install::UPDATE_URL;  // base URL of the update server, UTF-8; ends in "/"
    std::wstring dir;                       // install folder (engine path); empty means the default
    bool headless = false;                  // run one update without a window
    bool noInstall = false;                 // neither install nor relaunch from the install folder
    bool repair = false;                    // check every file by its SHA-256 and install what differs
    QString screenshot;                     // render the window into this file; empty: show it
};

// Reads argv[1..argc-1] (argv[0] is never examined) into `*options`, which
// the caller has default-initialised, and appends to `*forwarded` the pair
// `--url "<value>" ` or `--dir "<value>" ` for every such option, in
// command-line order. Each argument is decoded from UTF-8 with disk::Wide.
// Options are matched whole and case-sensitively; an option that takes a
// value consumes the next argument whatever it is; the last occurrence wins.
// REQUIRES: options and forwarded are not null; argv holds argc strings.
void ParseCommandLine(int argc, const char* const* argv, TLaunchOptions* options,
                      std::wstring* forwarded);

}  // namespace launcher
