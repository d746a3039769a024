// Pre-download of a staged rollout's next release (update/rollout.h): an
// install outside the rollout, when the signed rollout file asks for it,
// fetches the packed files that the next release changes into the
// pre-download folder of the state folder, so that the release installs
// from them once it reaches the install (the share takes it in, or the
// studio promotes it).
//
// The folder holds each fetched packed file under its signed packed hash,
// checked against its list entry (size and SHA-256) before it gets that
// name and written through a temporary and a rename, so a name there never
// holds half a file; and the next lists (with their signatures) the files
// came from, so that a run whose rollout is unchanged asks for nothing.
// Nothing here fails a run: every failure is logged and the files simply
// come the usual way later. Everything runs on the update run's thread, over
// the run's session while no download-ahead holds it.
#pragma once

#include <string>
#include <vector>

#include "update/channels.h"
#include "update/install_file.h"
#include "update/manifest.h"
#include "update/rollout.h"
#include "update/session.h"
#include "update/state.h"
#include "update/updater.h"

namespace update {

// The pre-download folder's file for a packed file with this signed hash.
std::wstring PredownloadedPath(const std::wstring& installFolder, const std::string& packedhash);

// True when the pre-download folder holds a file of the entry's packed size
// under its packed hash (no hash is computed: the install checks it).
bool HasPredownloaded(const std::wstring& installFolder, const TFile& file);

// Installs the entry from its pre-downloaded packed file, checked again by
// size and SHA-256 first. True once the file is in place; false when there
// is none, it is damaged or it cannot be installed from it: the caller then
// downloads the file as usual. A packed file that was tried is removed
// either way, so one that could not serve is never tried again. `consumed`
// as for InstallPacked.
[[nodiscard]] bool InstallPredownloaded(const std::wstring& installFolder, const TFile& file,
                                        const std::function<void(unsigned long long)>& consumed);

// After a run that brought every channel up to date (`runs`, its records):
// with no rollout (`rollout` null) or one that does not ask for it, removes
// the pre-download folder. Otherwise keeps in it only what a current or
// next list names, and for each channel whose install is still on the
// release the rollout was made against, reads the next list (saved in the
// folder, or fetched and checked like any list) and fetches the packed files
// of its entries whose content the installed list lacks and the folder does
// not hold yet, when they fit the disk plan (update/disk_plan.h); otherwise
// it fetches nothing. Logs what it does through `log`; never fails.
void PredownloadNext(const TUpdaterConfig& config, const TLogFunction& log, THttpSession* session,
                     const TRollout* rollout, const std::vector<TChannelRun>& runs);

}  // namespace update
