// plugin: a library of the launcher's own bundle loaded while the program
// runs, for a part that only some roads need (the window and its Qt
// libraries, which a headless run never touches and so never loads).
//
// CheckImage reads the library's file without loading it and says whether
// the system could map it whole: a file cut short (an update or a copy
// broken off) would otherwise be mapped anyway and kill the process with
// SIGBUS as soon as a missing page is touched. FindEntry loads the library
// once (later calls find it loaded) and looks up one symbol in it. On
// success `*entry` holds its address; on failure `*error` holds the reason
// ("<path>: <reason>") and `*entry` is untouched. A loaded library stays
// loaded until the process ends. Any thread, though the launcher calls them
// from main only.
#pragma once

#include <string>

namespace plugin {

// True when the file at `path` (engine path) is a regular file holding a
// loadable library of this platform's format and machine whose every part
// that the loader maps lies within the file. Bytes after the last such part
// are allowed (the loader ignores them). On failure `*error` holds
// "<path>: <reason>".
// REQUIRES: error is not null.
[[nodiscard]] bool CheckImage(const std::wstring& path, std::string* error);

// Loads the library at `path` (engine path) with every symbol bound at once,
// so a broken library fails here rather than halfway through its work, and
// kept to itself (its symbols never stand in for the program's).
// REQUIRES: entry and error are not null.
[[nodiscard]] bool FindEntry(const std::wstring& path, const char* name, void** entry, std::string* error);

}  // namespace plugin
