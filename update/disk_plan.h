// The disk-space plan of an update run: how much free space the run needs on
// the install folder's file system before it requests its first packed file.
//
// PlanDiskSpace is a pure function of the files to install, in the order the
// run installs them. It follows the run step by step: installing a file keeps
// the old file while its ".part" grows to the new size, then the rename frees
// the old one; a file above the download-ahead's to-disk size is first
// received into a temporary file, and while one file is installed the
// download-ahead may already hold temporaries of the next ones (at most its
// disk-file count, among the files its budget lets it request). The plan is
// the highest point of that walk above what is used now, every size taken in
// whole allocation units. Partial downloads already on disk are in use
// already, so only their missing bytes count.
//
// CheckDiskSpace measures a run's inputs, adds the lines the run writes to
// the log, and compares the plan of one file at a time (no temporaries
// ahead of their turn) plus margin with the space free on the disk. A large
// file whose temporary does not fit takes none: it is streamed straight into
// its ".part" in its turn, and is not resumable; only a run that does not fit without
// any temporary is refused. Runs on the update run's thread; the pure
// functions on any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/channels.h"
#include "update/limits.h"
#include "update/state.h"

namespace update {

// One file the run installs.
struct TPlannedFile {
    uint64_t installedSize = 0;  // the file it replaces (0 when there is none)
    uint64_t unpackedSize = 0;
    uint64_t packedSize = 0;
    uint64_t downloaded = 0;     // bytes of its download already on disk from an earlier run
    // Takes no temporary file whatever its size (the disk has no room for
    // one beside its ".part"); its partial download, if any, is removed
    // before the run's first request.
    bool noTemporary = false;
    // Its packed file lies in the pre-download folder (update/predownload.h):
    // it is unpacked from there, takes no temporary and no download ahead,
    // and the packed file is removed once the file is installed.
    bool predownloaded = false;
};

// The download-ahead budget the run uses (update/limits.h), and the file
// system's allocation unit.
struct TDiskPlanRules {
    unsigned aheadFiles = DOWNLOAD_AHEAD_FILES;
    unsigned aheadDiskFiles = DOWNLOAD_AHEAD_DISK_FILES;
    uint64_t toDiskAbove = DOWNLOAD_TO_DISK_ABOVE;
    uint64_t unit = 4096;
};

// Bytes the run may occupy beyond what is used when it starts, at its
// highest point, the saved state (`stateBytes`: the new lists, signatures and
// stamps, written beside the old ones) included. Sizes beyond a pebibyte
// count as one pebibyte: more than any disk, and no sum can overflow.
uint64_t PlanDiskSpace(const std::vector<TPlannedFile>& files, uint64_t stateBytes, const TDiskPlanRules& rules);

// Which files above the to-disk size may take a temporary file, on a disk
// with `available` bytes free, when one file at a time (no temporaries ahead)
// needs its plan plus `extra` (the log) plus DiskMargin of both: every such
// file when that fits with all of them; else, in list order, each keeps its
// temporary only while the plan with it and those kept before still fits, and
// the others take none (noTemporary). Files at or below the to-disk size are
// left as they are. Any thread.
void ChooseTemporaries(std::vector<TPlannedFile>* files, uint64_t stateBytes, uint64_t extra,
                       const TDiskPlanRules& rules, uint64_t available);

// Bytes a pre-download needs beyond what is used now: the packed files it
// fetches (`fetched`, their sizes) kept until their release arrives, and on
// top the one-file-at-a-time plan of installing that release from them
// (`next`, every file predownloaded), with `stateBytes` for its lists; so
// what is fetched ahead never leaves the release itself without room.
uint64_t PlanPredownload(const std::vector<uint64_t>& fetched, const std::vector<TPlannedFile>& next,
                         uint64_t stateBytes, const TDiskPlanRules& rules);

// What a run needs beyond `plan` for what the plan does not count (new
// folders, the file system's own records): 256 KiB or 0.5 % of the plan
// (in whole 4 KiB pages), whichever is larger. Kept small on purpose: a margin that refused a run
// one file at a time would complete would leave a player with a nearly full
// disk unable to take even a small update.
uint64_t DiskMargin(uint64_t plan);

// "Brevarn needs <needed> of free disk space to update (<available> is free on
// the disk that holds <folder>). Free some space and press Retry." Sizes in
// decimal units as the system shows them ("5.2 GB", "850.4 MB", one decimal),
// the need rounded up and the free space down, so the player who frees the
// difference shown has enough.
std::string NotEnoughSpaceMessage(uint64_t needed, uint64_t available, const std::string& folder);

// Measures the sizes of the files that `runs` will install and of their new
// state, and the install folder's file system, and chooses which large files
// take a temporary file (ChooseTemporaries). False, with
// NotEnoughSpaceMessage in `*message`, when even the plan of one file at a
// time without any temporary file plus margin exceeds the free space (the
// message names that need); true otherwise, also when the file system's
// figures cannot be read (the run then goes on as it would without the plan).
// `*noTemporary` gets one flag per file of `runs`, in run order: true for a
// file that must not be received into a temporary file. Logs the figures.
[[nodiscard]] bool CheckDiskSpace(const std::wstring& installFolder, const std::vector<TChannelRun>& runs,
                                  const TLogFunction& log, std::string* message, std::vector<bool>* noTemporary);

// Measures the install folder's file system and tells whether a pre-download
// fits with PlanPredownload plus DiskMargin; logs the figures. False also
// when the figures cannot be read: a pre-download is never worth a full
// disk.
[[nodiscard]] bool PredownloadFits(const std::wstring& installFolder, const std::vector<uint64_t>& fetched,
                                   const std::vector<TPlannedFile>& next, uint64_t stateBytes, const TLogFunction& log);

}  // namespace update
