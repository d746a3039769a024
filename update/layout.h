// The names of the install folder, built in one place: the state folder and
// its files, the launcher's folder and bundle, and the list names of the
// launcher's own files. Every other file asks here instead of spelling a
// name again; the update server's names are in update/server_layout.h.
//
// The state folder "update" holds the saved lists, signatures and stamps, the
// launcher log and the lock of the run, resumable downloads with their
// records and the chunks kept for a rebuild. The launcher folder and bundle are
// spelled in platform/install_layout.h (install::LauncherPath is built from
// them, and platform/ cannot reach up here) and offered here under the same
// names. Pure path arithmetic on engine paths and list names: nothing is
// examined or created. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/disk.h"
#include "platform/install_layout.h"
#include "update/channels.h"
#include "update/partial_download.h"

namespace update {

// The state folder's name; ASCII. Names under it are the launcher's own, so
// the publisher refuses them in a release.
inline constexpr char STATE_FOLDER_NAME[] = "update";

// installFolder + "\update"
inline std::wstring StateFolder(const std::wstring& installFolder) {
    return installFolder + L"\\" + disk::Wide(STATE_FOLDER_NAME);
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

// The other names the launcher writes in the state folder: the folder of the
// chunks kept for a rebuild, and the downloads' temporaries and records,
// whose names update/partial_download.h builds and reads.
inline constexpr char CHUNKS_FOLDER_NAME[] = "chunks";
// The install's random id, which decides whether it takes a staged rollout
// (update/rollout.h); it never leaves the install folder.
inline constexpr char INSTALL_ID_NAME[] = "install-id";
// The last rollout file the site served, kept so that the next run asks for
// it beside the stamps.
inline constexpr char ROLLOUT_COPY_NAME[] = "rollout.json";
// The folder of a staged rollout's next release fetched ahead
// (update/predownload.h): its packed files, named by their signed hash, and
// the next lists they came from.
inline constexpr char PREDOWNLOAD_FOLDER_NAME[] = "predownload";

// installFolder + "\update\predownload"
inline std::wstring PredownloadFolder(const std::wstring& installFolder) {
    return StatePath(installFolder, PREDOWNLOAD_FOLDER_NAME);
}

// The player's download rate limit, kept between runs: bytes per second in
// decimal and a line feed.
inline constexpr char RATE_LIMIT_NAME[] = "rate-limit";
// Present while the player has paused the update in the window: the next
// window starts paused. Holds the progress fraction shown then, in decimal,
// and a line feed.
inline constexpr char PAUSED_NAME[] = "paused";

// True when `name` is one that the launcher writes in the state folder: a
// channel's list, signature or stamp, the log, the lock, the rate limit, the
// pause, the kept chunks' folder, the install id, the rollout's copy, the
// pre-download folder, or a download's temporary or record. Such a name shows that the
// launcher worked in an install folder.
inline bool IsStateName(std::string_view name) {
    for (const TChannel& channel : CHANNELS) {
        const std::string manifest = channel.manifestName;
        if (name == manifest || name == manifest + ".sig" || name == channel.stampName) {
            return true;
        }
    }
    std::string key;
    TDownloadFile kind = TDownloadFile::TEMPORARY;
    return ParseDownloadName(name, &key, &kind) || name == "launcher.log" || name == "launcher.lock" ||
           name == RATE_LIMIT_NAME || name == PAUSED_NAME || name == CHUNKS_FOLDER_NAME || name == INSTALL_ID_NAME ||
           name == ROLLOUT_COPY_NAME || name == PREDOWNLOAD_FOLDER_NAME;
}

// installFolder + "\launcher", and that + "\BrevarnLauncher.app".
using install::LauncherBundle;
using install::LauncherFolder;
using install::LAUNCHER_FOLDER_NAME;

// True when a list entry's name lies in the launcher folder: its first nine
// bytes are "launcher/". Installing such a file updates the launcher itself.
constexpr bool IsLauncherFile(std::string_view localfile) {
    const std::string_view folder = LAUNCHER_FOLDER_NAME;
    return localfile.size() > folder.size() && localfile.starts_with(folder) && localfile[folder.size()] == '/';
}

// The list name of the launcher bundle's executable:
// "launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher".
inline std::string LauncherExecutableFile() {
    return std::string(LAUNCHER_FOLDER_NAME) + "/" + install::LAUNCHER_BUNDLE_NAME + "/Contents/MacOS/" +
           install::LAUNCHER_EXECUTABLE_NAME;
}

// The folder where launchers before this one kept their skin images, which
// the clean-up removes.
inline constexpr char LAUNCHER_SKIN_FOLDER[] = "launcher/skin";
static_assert(IsLauncherFile(LAUNCHER_SKIN_FOLDER));

// The two rows of CHANNELS by name, for code that treats one channel
// differently from the other.
inline constexpr const TChannel& PROGRAM_ROW = CHANNELS[0];
inline constexpr const TChannel& GAME_DATA_ROW = CHANNELS[1];

}  // namespace update
