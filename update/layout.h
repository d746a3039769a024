// Where the launcher keeps its own files inside the install folder.
//
// The state folder "update" holds the saved lists, signatures and stamps, the
// launcher log and the lock of the run. Pure path arithmetic on engine paths:
// nothing is examined or created. Any thread.
#pragma once

#include <string>

#include "platform/disk.h"

namespace update {

// installFolder + "\update"
inline std::wstring StateFolder(const std::wstring& installFolder) {
    return installFolder + L"\\update";
}

// A file of the state folder; `name` is ASCII (a channel's file name).
inline std::wstring StatePath(const std::wstring& installFolder, const std::string& name) {
    return StateFolder(installFolder) + L"\\" + disk::Wide(name);
}

// The launcher log: installFolder + "\update\launcher.log".
inline std::wstring LogPath(const std::wstring& installFolder) {
    return StatePath(installFolder, "launcher.log");
}

// The lock that one update run at a time holds on the install folder:
// installFolder + "\update\launcher.lock".
inline std::wstring LockPath(const std::wstring& installFolder) {
    return StatePath(installFolder, "launcher.lock");
}

}  // namespace update
