// Start-up of the launcher, shared by both roads: the install folder, the
// launcher log, and the removal of files that earlier versions left behind.
//
// Main thread only, before any other thread exists. Nothing here reports a
// failure: a folder that cannot be made shows later as an unwritten log and
// as the update run's own failure.
#pragma once

#include <string>

#include "launcher/options.h"

namespace launcher {

// Settles options->dir (install::DefaultInstallDir() when empty), creates it
// and its "update" folder (one level each, parents never), points the log at
// "<dir>\update\launcher.log" and then calls RemoveOldFiles(dir).
// REQUIRES: options is not null.
void PrepareInstallFolder(TLaunchOptions* options);

// Walks the folder tree and removes every file whose name is longer than
// ".old" and ends in ".old" (case-sensitive). Folders stay whatever their
// name; symbolic links are neither removed nor followed.
void RemoveOldFiles(const std::wstring& folder);

}  // namespace launcher
