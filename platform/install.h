// install: where things live on this platform and how another program is
// started.
//
// Free functions on engine paths (see disk.h); they keep no state and write
// no log. Called on the GUI thread, or the main thread before the GUI exists;
// Start may fork while a worker thread runs.
#pragma once

#include <string>
#include <vector>

namespace install {

// The player's home folder: $HOME, or "/tmp" when HOME is unset. Examines and
// creates nothing.
std::wstring HomeFolder();

// HomeFolder() followed by "/Library/Application Support/Brevarn". Examines
// and creates nothing.
std::wstring DefaultInstallDir();

// `dir` followed by "\launcher\BrevarnLauncher.app\Contents\MacOS\BrevarnLauncher"
// (LauncherBundle in install_layout.h and the executable in it); no separator
// added or removed.
std::wstring LauncherPath(const std::wstring& dir);

// The text before the last '\' or '/'; "." when there is none, "/" when it is
// the first character. A path ending in a separator loses only that separator.
std::wstring FolderOf(const std::wstring& path);

// FolderOf applied three times (X.app/Contents/MacOS/name gives X.app) when
// that is at least 5 characters long and ends in ".app" (case-sensitive);
// otherwise empty: the program does not run from inside a bundle.
std::wstring BundleOf(const std::wstring& path);

// Absolute path of the running executable with links, "." and ".." resolved
// (unresolved if resolving fails); empty when the system cannot say.
std::wstring ProgramPath();

// Hook for shortcuts to the launcher executable; does nothing on this platform.
void MakeShortcuts(const std::wstring& launcher);

// Starts `program` detached (in its own session) with `folder` as working
// folder and the words of `arguments` as its arguments. Words are separated
// by blanks only; double quotes group and are never kept; "" is one empty
// word; an unclosed quote runs to the end. The environment is inherited. A
// relative `program` is taken against the current working folder, before the
// child changes into `folder`. Returns true once the program runs (its execv
// succeeded); false, with nothing left running, when it is not executable
// for this process, no process can be created, the child cannot enter
// `folder`, or the system refuses to run the program (a wrong architecture,
// a bad interpreter). The child reports those last two through a
// close-on-exec pipe and makes only async-signal-safe calls. On failure
// `*error` (when not null) holds "<program>: <reason>" with the system's
// text for the cause.
[[nodiscard]] bool Start(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                         std::string* error = nullptr);

// Replaces the running program with `program` started with `argv` (argv[0]
// included, ending in a null pointer) and the environment variable `mark` set
// to "1": the same process (its id, parent and standard streams stay) runs
// the program afresh, so that libraries it loads are read again from disk.
// Returns only on failure, with the environment as it was and `*error`
// holding "<program>: <reason>".
// REQUIRES: mark names a variable of the launcher's own; error is not null.
void StartAgainInPlace(const std::wstring& program, char** argv, const char* mark, std::string* error);

// True when the environment holds `mark` (a process that StartAgainInPlace
// started); removes it either way, so that programs this one starts do not
// inherit it.
bool TakeMark(const char* mark);

// Test seam: the words Start passes after the program path, split from the
// UTF-8 of `arguments` as described at Start.
std::vector<std::string> SplitWords(const std::wstring& arguments);

}  // namespace install
