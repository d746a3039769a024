// start: the launcher's start-up from the command line to its road, shared
// by the program and the test programs built like it, so that they all read
// the line, answer --help and --version, and settle or refuse the install
// folder in one way.
//
// Start reads argv (ParseCommandLine). "--help" prints HelpText() and
// "--version" "BrevarnLauncher <version>" to standard output and return 0,
// whatever else the line holds, before anything is written or installed. On
// the headless road every ignored word is named on standard error
// ("BrevarnLauncher: ignored <word>: not an option"). A faulty line (an
// unknown option among them, on both roads) prints "BrevarnLauncher:
// <fault>" to standard error and returns 1. Then
// PrepareInstallFolder: a refused folder prints "FAILED: <refusal>" to
// standard output and returns 1 on the headless road, or when the caller has
// no refusal window; otherwise the refusal goes to standard error and the
// refusal window's code is returned. A settled folder runs RunHeadless on the
// headless road and the caller's window road otherwise.
// Main thread only, before any other thread exists.
#pragma once

#include <functional>
#include <string>

#include "launcher/options.h"

namespace launcher {

// What a program does past the start-up where it has no headless road.
struct TRoads {
    // The road without --headless once the install folder is settled; its
    // result is the process exit code.
    std::function<int(const TLaunchOptions& options)> window;
    // The window for a refused install folder; empty: the refusal is reported
    // as the headless road reports it.
    std::function<int(const TLaunchOptions& options, const std::string& refusal)> refusedWindow;
};

// Runs the start-up described above and returns the process exit code.
// REQUIRES: argv holds argc strings; roads.window is set.
int Start(int argc, const char* const* argv, const TRoads& roads);

}  // namespace launcher
