// From list entries to files in the install folder, and the file check.
//
// Runs on the update run's thread; no shared state.
#pragma once

#include <string>
#include <vector>

#include "platform/disk.h"
#include "update/manifest.h"

namespace update {

// installFolder + "\" + each component of `localfile` (split at '/' and '\',
// each byte widened unchanged). Empty when the name is refused: empty, starts
// with a separator, contains ':' or a NUL byte, or has an empty, "." or ".."
// component.
std::wstring LocalPath(const std::wstring& installFolder, const std::string& localfile);

// True when a folder between `installFolder` and the last component of
// `path` (a path that LocalPath built, or one joined with '\' below the
// install folder) is a symbolic link. Clean-up never deletes through one: a
// link may lead anywhere, and only the player put it there. The install
// folder itself and the last component are not examined.
bool BehindLink(const std::wstring& installFolder, const std::wstring& path);

// True when a folder entry's name holds '\': legal in a name on this
// platform, but a separator in an engine path, so joining it to its folder
// would name a different place (even one outside the install folder). Every
// walk of the install folder skips such entries.
bool NameHoldsSeparator(const std::wstring& name);

// The entries of `folder` that a walk of the install folder may follow, in
// disk::List's order: neither symbolic links (a link may lead anywhere, and
// only the player put it there) nor names holding '\' (NameHoldsSeparator).
// Empty when the folder cannot be listed. The one place that decides what
// the clean-ups and the launcher's copy of its bundle walk into.
std::vector<disk::TEntry> FollowableEntries(const std::wstring& folder);

// SHA-256 of a file as 64 lowercase hex digits and its size, opened as
// disk::OpenNoFollow opens it (so a link, a FIFO, a folder or a file with a
// second name fails). On failure both outputs are untouched.
[[nodiscard]] bool Sha256File(const std::wstring& path, std::string* hash, unsigned long long* size);

// The entries whose files are missing or different, in list order. With
// `quick` a matching size is enough; otherwise the SHA-256 must match too.
// With `launcherInFull` the launcher's own files (IsLauncherFile) are checked
// by their SHA-256 even when `quick`.
// Either way an entry marked executable whose file lacks the owner's execute
// bit needs installing. Entries with refused names are skipped.
std::vector<TFile> FilesToUpdate(const TManifest& manifest, const std::wstring& installFolder, bool quick,
                                 bool launcherInFull = false);

}  // namespace update
