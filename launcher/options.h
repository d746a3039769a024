// The launcher's command line: the settings it carries (TLaunchOptions), the
// help text, and the argument line that a started copy of the launcher must
// receive again.
//
// ParseCommandLine prints nothing: it returns false with the reason in its
// error text for an unknown option, an option that lacks its value, a value
// that is not one, or a forwarded value that could not be passed on intact;
// words that are no option (and do not look like one) are collected in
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
    // The download rate limit in bytes per second over the whole run, 0 for
    // none; `maxRateGiven` says the command line set it (and so that a
    // started copy must receive it again).
    unsigned long long maxRate = 0;
    bool maxRateGiven = false;
    std::vector<std::string> ignored;       // words that are no option, UTF-8, in command-line order
};

// Reads argv[1..argc-1] (argv[0] is never examined) into `*options`, which
// the caller has default-initialised. Each argument is decoded from UTF-8
// with disk::Wide. Options are matched whole and case-sensitively ("-h" is
// "--help"); an option that takes a value (--url, --dir, --screenshot,
// --max-rate) consumes the next argument whatever it is, or takes what
// follows "=" in the same word ("--dir=/games"); the last occurrence wins.
// "--updated" (the restart after an update) and "-psn_..." (the process
// number an older macOS passes) are collected in `ignored`, as is any word
// that does not begin with "-". Every word is read even after a failure.
// Returns false for any other word beginning with "-" ("--fast is not an
// option (--help lists them)"), for a value given to an option that takes
// none ("--headless takes no value"), for a --max-rate value that ParseRate
// refuses ("the value of --max-rate is not a rate of at least 10k: <value>
// (...)"), when an
// option that takes a value is the last word ("--dir needs a
// value"), or when, on the window road only (neither --headless nor
// --no-install nor --screenshot, which start no copy of the launcher), the
// value of "--url" or "--dir" that a started copy would receive again in
// double quotes holds a double quote ("the value of --dir holds a double
// quote (\"), which cannot be passed on"); the first such fault by position
// is in `*error`. Fields read before and after it are set.
// REQUIRES: options and error are not null; argv holds argc strings.
[[nodiscard]] bool ParseCommandLine(int argc, const char* const* argv, TLaunchOptions* options,
                                    std::string* error);

// A rate as --max-rate takes it: a decimal number of bytes per second,
// optionally with a fraction, and optionally followed by "k" (1,000) or "M"
// (1,000,000), as every figure of the launcher counts: "500k", "2M", "1.5M",
// "250000". "0" means no limit. False (with `*rate` untouched) for anything
// else, and for a limit below MIN_MAX_RATE, under which every download would
// break off by the slow-line rule.
[[nodiscard]] bool ParseRate(const std::string& text, unsigned long long* rate);
inline constexpr unsigned long long MIN_MAX_RATE = 10000;

// The rate in the form ParseRate reads and the player reads: "500 kB/s",
// "2.5 MB/s", "800 B/s".
std::string RateText(unsigned long long rate);

// The argument line that a copy of the launcher started by this one (the
// hand-over, the restart after an update) must receive to work on the same
// install folder with the same server: `--url "<url>" ` when the URL is not
// the built-in one, then `--dir "<dir>" `, then `--max-rate <rate> ` when the
// command line gave one, then `--repair ` when asked for
// (a repair asked of a launcher that hands over is the installed copy's to do).
// REQUIRES: options.dir is settled (absolute), so the copy, which starts in
// another working folder, finds the same place.
std::wstring ForwardedArguments(const TLaunchOptions& options);

// The text "--help" prints: usage line, every option, the exit codes. Ends
// in a line feed.
std::string HelpText();

}  // namespace launcher
