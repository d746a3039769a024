// Where the launcher keeps its own files inside the install folder.
//
// The state folder "update" holds the saved lists, signatures and stamps and
// the launcher log. Pure path arithmetic on engine paths: nothing is examined
// or created. Any thread.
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

}  // namespace update
