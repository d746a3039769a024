// plugin: a library of the launcher's own bundle loaded while the program
// runs, for a part that only some roads need (the window and its Qt
// libraries, which a headless run never touches and so never loads).
//
// FindEntry loads the library once (later calls find it loaded) and looks up
// one function in it. On success `*entry` holds its address; on failure
// `*error` holds the system's reason ("<path>: <reason>") and `*entry` is
// untouched. A loaded library stays loaded until the process ends. Any
// thread, though the launcher calls it once from main.
#pragma once

#include <string>

namespace plugin {

// Loads the library at `path` (engine path) with every symbol bound at once,
// so a broken library fails here rather than halfway through its work, and
// kept to itself (its symbols never stand in for the program's).
// REQUIRES: entry and error are not null.
[[nodiscard]] bool FindEntry(const std::wstring& path, const char* name, void** entry, std::string* error);

}  // namespace plugin
