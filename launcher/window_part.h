// The window part of the launcher: the window road and everything it needs
// (Qt, the backend, the skin), built as a plug-in inside the bundle,
// "Contents/PlugIns/BrevarnLauncherWindow.so" beside "Contents/MacOS", and
// loaded by the program only for a command line that leads to a window.
//
// Main thread only, from main, before anything else runs.
#pragma once

namespace launcher {

// The plug-in's file name and the name of its entry, a function
// `int BrevarnLauncherWindowMain(int argc, char** argv)` that runs the whole
// start-up (launcher::Start) with the window roads and returns the exit code.
inline constexpr char WINDOW_PART_FILE_NAME[] = "BrevarnLauncherWindow.so";
inline constexpr char WINDOW_PART_ENTRY[] = "BrevarnLauncherWindowMain";

// True when Start would take the window road for this line: it parses, asks
// for neither --help nor --version, and has no --headless. Prints nothing.
// REQUIRES: argv holds argc strings.
bool ShowsWindow(int argc, const char* const* argv);

// Loads the plug-in from the running program's bundle and returns what its
// entry returns. A plug-in that cannot be loaded prints "BrevarnLauncher:
// the window cannot be shown: <reason>" on standard error and returns 1,
// having written nothing else.
// REQUIRES: argv holds argc strings and stays valid while the window runs.
int RunWindowPart(int argc, char** argv);

}  // namespace launcher

// The entry, defined in the plug-in (window_main.cpp).
extern "C" int BrevarnLauncherWindowMain(int argc, char** argv);
