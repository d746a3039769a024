// The rules a release must meet beyond single names, so that the launcher
// installs every file where its list says and starts the right program.
//
// Checked on the source listings before anything is written. Every failure
// writes one text into `*error` that names the option or the files it
// concerns. Any thread; no state.
#pragma once

#include <string>
#include <vector>

#include "tools/publish/source_tree.h"

namespace publish {

// One channel's listing as ListSource made it.
struct TChannelFiles {
    std::string sourceDir;
    const std::vector<TSourceFile>* files = nullptr;
    bool gameData = false;  // the game data channel, which must not reach "launcher/"
};

// Refuses, over all channels of one install folder together: the same name
// twice (in two channels), names that differ only in letter case, a name and
// the same name + ".part" (the launcher's temporary), a name used as a file
// and as a folder, and game data under "launcher/" (any letter case).
[[nodiscard]] bool CheckNameSet(const std::vector<TChannelFiles>& channels, std::string* error);

// `executable` (the list's program to start) must be a plain name at the top
// of the install folder. When `mustBeListed`, it must also name a file of
// `channel`; when it names one, that file must have its execute bit set. An
// empty `executable` passes.
[[nodiscard]] bool CheckExecutable(const std::string& executable, const TChannelFiles& channel, bool mustBeListed,
                                   std::string* error);

// The launcher bundle's executable (update::LauncherExecutableFile), when
// `channel` has it, must have its execute bit set: installed launchers would
// otherwise replace themselves with a program that cannot start.
[[nodiscard]] bool CheckLauncherExecutable(const TChannelFiles& channel, std::string* error);

}  // namespace publish
