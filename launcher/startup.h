// Start-up of the launcher, shared by both roads: the install folder, the
// launcher log, the removal of files that earlier versions left behind, and
// the engine's settings for a run on the command line's options.
//
// Main thread only, before any other thread exists. Only a refused install
// folder is reported: a folder that cannot be made shows later as an
// unwritten log and as the update run's own failure.
#pragma once

#include <string>

#include "launcher/options.h"
#include "update/updater.h"

namespace launcher {

// Settles options->dir and refuses a folder that the launcher must not
// take, in this order, having created, written and removed nothing on
// refusal (`*error` then holds the sentence the player sees):
//   - a `--dir` value holding '\', which this system would read as a folder
//     separator and so install elsewhere: "the install folder <dir> holds a
//     backslash (\), which cannot be part of a folder name here";
//   - then the folder is made absolute against the working folder
//     (install::DefaultInstallDir() when empty), so that every started copy
//     and program finds the same place;
//   - the file-system root, the home folder ($HOME, "/tmp" when unset) or any
//     folder that contains it: "<dir> cannot be the install folder (it holds
//     more than Brevarn). Choose a folder of its own.";
//   - a file in place of the folder: "<dir> is a file, not a folder. Choose
//     an empty folder or a folder of its own.";
//   - a folder that is not Brevarn's (IsBrevarnFolder): "<dir> holds files
//     that are not Brevarn's. Choose an empty folder or a folder of its own."
// Otherwise it creates the folder with its missing parents and its "update"
// folder (disk::MakeOwnFolder: a link or file at that name is replaced by a
// folder), points the log at "<dir>\update\launcher.log", calls
// RemoveOldFiles(dir) and returns true.
// REQUIRES: options and error are not null.
[[nodiscard]] bool PrepareInstallFolder(TLaunchOptions* options, std::string* error);

// True when the launcher may install into `folder`, because whatever is in
// it is Brevarn's: it does not exist, it is empty (a lone ".DS_Store", which
// the Finder leaves in every folder it shows, and a state folder "update"
// holding nothing else count as empty), its state folder "update" holds
// state the launcher wrote (a name update::IsStateName accepts: a saved
// list, signature or stamp, the log, the lock, a download's temporary or
// record, the kept chunks), or it has the launcher bundle
// "launcher\BrevarnLauncher.app" (an install whose state folder was lost: the
// run repairs it). A folder merely named "update" beside other files is not
// enough, and links count for nothing. False for anything else. Looks only:
// call it before start-up makes the state folder.
bool IsBrevarnFolder(const std::wstring& folder);

// True when `folder` is the file-system root, the home folder
// (install::HomeFolder) or a folder that contains the home folder.
bool HoldsMoreThanBrevarn(const std::wstring& folder);

// Walks the folder tree and removes every file whose name is longer than
// ".old" and ends in ".old" (case-sensitive). Folders stay whatever their
// name; symbolic links are neither removed nor followed.
void RemoveOldFiles(const std::wstring& folder);

// The download rate limit the player chose in the window, kept in the
// state folder (update::RATE_LIMIT_NAME): bytes per second, 0 for none or
// when the file is missing or holds anything but digits and a line feed.
unsigned long long SavedRateLimit(const std::wstring& installFolder);
// Keeps `bytesPerSecond` (0: none) for later runs, replacing the file
// atomically; false when it could not be written.
[[nodiscard]] bool SaveRateLimit(const std::wstring& installFolder, unsigned long long bytesPerSecond);
// The player paused the update in the window (update::PAUSED_NAME): true,
// with the progress fraction then shown in `*progress` (0 when the file
// holds no number in 0 to 1), while the file is there.
[[nodiscard]] bool SavedPause(const std::wstring& installFolder, double* progress);
// Keeps the pause with its `progress` (replaced atomically), or forgets it
// (`paused` false). False when that could not be done.
[[nodiscard]] bool SavePause(const std::wstring& installFolder, bool paused, double progress = 0);

// The limit a run on these options keeps to: --max-rate when the command
// line gave it, else the saved one. Reads the state folder.
// REQUIRES: options.dir is settled.
unsigned long long RateLimitOf(const TLaunchOptions& options);

// The engine's settings for one run on these options, the same on both
// roads: the options' url and install folder, the compiled-in signing key,
// a repair when asked for and the command line's rate limit (the caller
// applies RateLimitOf). Examines nothing.
// REQUIRES: options.dir is settled (PrepareInstallFolder ran).
update::TUpdaterConfig UpdaterConfig(const TLaunchOptions& options);

}  // namespace launcher
