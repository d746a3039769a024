// The launcher's command line: the settings it carries (TLaunchOptions), the
// help text, and the argument line that a started copy of the launcher must
// receive again.
//
// ParseCommandLine prints nothing: it returns false with the reason in its
// error text for an option that lacks its value or a forwarded value that
// could not be passed on intact; words that are no option are collected in
// `ignored` for the caller to mention. Called once, on the main thread,
// before anything else runs.
#pragma once

#include <string>
#include <vector>

#include "launcher/build_settings.h"

namespace launcher {

struct TLaunchOptions {
    std::string url = install::UPDATE_URL;  // base URL of the update server, UTF-8; ends in "/"
    std::wstring dir;                       // install folder (engine path); empty means the default
    bool headless = false;                  // run one update without a window
    bool noInstall = false;                 // neither install nor relaunch from the install folder
    bool repair = false;                    // check every file by its SHA-256 and install what differs
    std::wstring screenshot;                // render the window into this file; empty: show it
    bool help = false;                      // print the options and end
    bool version = false;                   // print the launcher's version and end
    std::vector<std::string> ignored;       // words that are no option, UTF-8, in command-line order
};

// Reads argv[1..argc-1] (argv[0] is never examined) into `*options`, which
// the caller has default-initialised. Each argument is decoded from UTF-8
// with disk::Wide. Options are matched whole and case-sensitively; an option
// that takes a value consumes the next argument whatever it is; the last
// occurrence wins. Every word is read even after a failure. Returns false
// when an option that takes a value is the last word ("--dir needs a
// value"), or when, on the window road only (neither --headless nor
// --no-install nor --screenshot, which start no copy of the launcher), the
// value of "--url" or "--dir" that a started copy would receive again in
// double quotes holds a double quote ("the value of --dir holds a double
// quote (\"), which cannot be passed on"); the first such fault by position
// is in `*error`. Fields read before and after it are set.
// REQUIRES: options and error are not null; argv holds argc strings.
[[nodiscard]] bool ParseCommandLine(int argc, const char* const* argv, TLaunchOptions* options,
                                    std::string* error);

// The argument line that a copy of the launcher started by this one (the
// hand-over, the restart after an update) must receive to work on the same
// install folder with the same server: `--url "<url>" ` when the URL is not
// the built-in one, then `--dir "<dir>" `, then `--repair ` when asked for
// (a repair asked of a launcher that hands over is the installed copy's to do).
// REQUIRES: options.dir is settled (absolute), so the copy, which starts in
// another working folder, finds the same place.
std::wstring ForwardedArguments(const TLaunchOptions& options);

// The text "--help" prints: usage line, every option, the exit codes. Ends
// in a line feed.
std::string HelpText();

}  // namespace launcher
