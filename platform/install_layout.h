// The launcher's own place in the install folder: the launcher folder, the
// bundle in it and the executable in the bundle, spelled once.
//
// It lives in platform/ because install::LauncherPath is built from it and
// platform/ depends on nothing above it; update/layout.h offers the same
// names to the engine, the launcher and the publisher beside the rest of the
// install folder's layout. Pure path arithmetic on engine paths: nothing is
// examined or created. Any thread.
#pragma once

#include <string>

#include "platform/disk.h"

namespace install {

// ASCII names, so widening them is exact.
inline constexpr char LAUNCHER_FOLDER_NAME[] = "launcher";
inline constexpr char LAUNCHER_BUNDLE_NAME[] = "BrevarnLauncher.app";
// The executable's name inside the bundle's Contents\MacOS folder.
inline constexpr char LAUNCHER_EXECUTABLE_NAME[] = "BrevarnLauncher";

// `dir` followed by "\launcher"; no separator added or removed.
inline std::wstring LauncherFolder(const std::wstring& dir) {
    return dir + L"\\" + disk::Wide(LAUNCHER_FOLDER_NAME);
}

// LauncherFolder(dir) followed by "\BrevarnLauncher.app".
inline std::wstring LauncherBundle(const std::wstring& dir) {
    return LauncherFolder(dir) + L"\\" + disk::Wide(LAUNCHER_BUNDLE_NAME);
}

}  // namespace install
