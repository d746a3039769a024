// Start-up of the launcher, shared by both roads: the install folder, the
// launcher log, and the removal of files that earlier versions left behind.
//
// Main thread only, before any other thread exists. Only a refused install
// folder is reported: a folder that cannot be made shows later as an
// unwritten log and as the update run's own failure.
#pragma once

#include <string>

#include "launcher/options.h"

namespace launcher {

// Settles options->dir (install::DefaultInstallDir() when empty) and refuses
// a folder that holds more than Brevarn: the file-system root, the home
// folder ($HOME, "/tmp" when unset) or any folder that contains it, whose
// clean-up would delete the player's files. On refusal it returns false with
// "<dir> cannot be the install folder (it holds more than Brevarn). Choose a
// folder of its own." in `*error`, having created, written and removed
// nothing. Otherwise it creates the folder with its missing parents and its
// "update" folder, points the log at "<dir>\update\launcher.log", calls
// RemoveOldFiles(dir) and returns true.
// REQUIRES: options and error are not null.
[[nodiscard]] bool PrepareInstallFolder(TLaunchOptions* options, std::string* error);

// True when `folder` is the file-system root, the home folder or a folder
// that contains the home folder.
bool HoldsMoreThanBrevarn(const std::wstring& folder);

// Walks the folder tree and removes every file whose name is longer than
// ".old" and ends in ".old" (case-sensitive). Folders stay whatever their
// name; symbolic links are neither removed nor followed.
void RemoveOldFiles(const std::wstring& folder);

}  // namespace launcher
