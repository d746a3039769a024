// The window part of the launcher: the window road and everything it needs
// (Qt, the backend, the skin), built as a plug-in inside the bundle,
// "Contents/PlugIns/BrevarnLauncherWindow.so" beside "Contents/MacOS", and
// loaded by the program only for a command line that leads to a window.
//
// The program never maps a part it cannot trust to work: a part that is
// missing, cut short, not a library of this system, of another interface
// version, or (for the launcher installed in an install folder) different
// from what the saved, verified program list names, is damaged. A damaged
// part sends the program down the update road it links itself: one run with
// the launcher's own files checked by their SHA-256, after which the mended
// launcher starts again. Nothing here needs Qt.
//
// Main thread only, from main, before anything else runs.
#pragma once

#include <string>

namespace launcher {

// The plug-in's file name and the names of what it exports: a function
// `int BrevarnLauncherWindowMain(int argc, char** argv)` that runs the whole
// start-up (launcher::Start) with the window roads and returns the exit code,
// and `const int BrevarnLauncherWindowInterface`, which must equal
// WINDOW_PART_INTERFACE. Raise that number whenever the entry's contract
// changes, so that a program and a part of different builds never meet.
inline constexpr char WINDOW_PART_FILE_NAME[] = "BrevarnLauncherWindow.so";
inline constexpr char WINDOW_PART_ENTRY[] = "BrevarnLauncherWindowMain";
inline constexpr char WINDOW_PART_INTERFACE_NAME[] = "BrevarnLauncherWindowInterface";
inline constexpr int WINDOW_PART_INTERFACE = 1;

// True when Start would take the window road for this line: it parses, asks
// for neither --help nor --version, and has no --headless. Prints nothing.
// REQUIRES: argv holds argc strings.
bool ShowsWindow(int argc, const char* const* argv);

// The window part beside `program` (X.app/Contents/MacOS/name gives
// X.app/Contents/PlugIns/BrevarnLauncherWindow.so). Pure path arithmetic.
std::wstring WindowPartPath(const std::wstring& program);

// The checks made before the part is mapped: when `program` is the launcher
// of an install folder (install::LauncherPath of it) whose saved program list
// verifies and names the part, the part's size and SHA-256 must be the
// listed ones; and the part must pass plugin::CheckImage. On failure
// `*damage` says what is wrong ("<path>: ..."). Loads nothing.
// REQUIRES: damage is not null.
[[nodiscard]] bool CheckWindowPart(const std::wstring& program, std::string* damage);

// Runs the window road from the program: the part of the running program's
// bundle is checked, loaded, and its entry's result returned. A damaged part
// is mended as described above, and then:
//   - the launcher of the install folder starts itself again in place
//     (install::StartAgainInPlace: the same process, so a script waiting for
//     a screenshot sees one exit code), at most once per start;
//   - a launcher elsewhere hands over to the install folder's launcher, as
//     self-installation does, unless --no-install or --screenshot keeps it
//     where it is;
// and returns 0 when something was started. When it cannot be mended (no
// server, a failed run, a part still damaged after the mend, or a launcher
// outside the install folder that may not hand over), it prints
// "BrevarnLauncher: <why>" on standard error and returns 1; without a
// server nothing is changed or removed.
// REQUIRES: argv holds argc strings followed by a null pointer and stays
// valid while the window runs.
int RunWindowPart(int argc, char** argv);

}  // namespace launcher

// The entry, defined in the plug-in (window_main.cpp).
extern "C" int BrevarnLauncherWindowMain(int argc, char** argv);
