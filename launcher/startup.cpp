#include "launcher/startup.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "launcher/build_settings.h"
#include "launcher/log.h"
#include "platform/disk.h"
#include "platform/install.h"
#include "update/layout.h"
#include "update/local_files.h"
#include "update/state.h"

namespace launcher {

bool HoldsMoreThanBrevarn(const std::wstring& folder) {
    return disk::Encloses(folder, L"/") || disk::Encloses(folder, install::HomeFolder());
}

namespace {

const wchar_t FINDER_FILE[] = L".DS_Store";

// A folder itself, not a link to one (a file is no folder either).
bool IsOwnFolder(const std::wstring& path) {
    return disk::KindOf(path) == disk::TKind::FOLDER;
}

// True when the state folder holds something that only the launcher writes
// there. A folder merely named "update" may be anybody's.
bool HoldsLauncherState(const std::wstring& stateFolder) {
    for (const disk::TEntry& entry : disk::List(stateFolder)) {
        if (!entry.link && update::IsStateName(disk::Utf8(entry.name))) {
            return true;
        }
    }
    return false;
}

// True when the folder holds nothing but what the Finder leaves.
bool HoldsNothing(const std::wstring& folder) {
    for (const disk::TEntry& entry : disk::List(folder)) {
        if (entry.name != FINDER_FILE) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsBrevarnFolder(const std::wstring& folder) {
    if (!disk::Exists(folder)) {
        return true;
    }
    const std::wstring state = update::StateFolder(folder);
    if ((IsOwnFolder(state) && HoldsLauncherState(state)) ||
        (IsOwnFolder(update::LauncherFolder(folder)) && IsOwnFolder(update::LauncherBundle(folder)))) {
        return true;
    }
    // An empty state folder beside nothing else removes nothing of anyone's
    // (a first start-up that went no further leaves just that).
    for (const disk::TEntry& entry : disk::List(folder)) {
        const bool emptyState =
            entry.name == disk::Wide(update::STATE_FOLDER_NAME) && IsOwnFolder(state) && HoldsNothing(state);
        if (entry.name != FINDER_FILE && !emptyState) {
            return false;
        }
    }
    return true;
}

bool PrepareInstallFolder(TLaunchOptions* options, std::string* error) {
    if (options->dir.find(L'\\') != std::wstring::npos) {
        *error = "the install folder " + disk::Utf8(options->dir) +
                 " holds a backslash (\\), which cannot be part of a folder name here";
        return false;
    }
    if (options->dir.empty()) {
        options->dir = install::DefaultInstallDir();
    }
    options->dir = disk::Absolute(options->dir);
    // The clean-up at start and after every run deletes what no list names
    // in several folders; in a folder that holds the player's own files that
    // would be a disaster, so such a folder is refused before anything else.
    if (HoldsMoreThanBrevarn(options->dir)) {
        *error = disk::Utf8(options->dir) +
                 " cannot be the install folder (it holds more than Brevarn). Choose a folder of its own.";
        return false;
    }
    if (disk::Size(options->dir) >= 0) {
        *error = disk::Utf8(options->dir) + " is a file, not a folder. Choose an empty folder or a folder of its own.";
        return false;
    }
    if (!IsBrevarnFolder(options->dir)) {
        *error = disk::Utf8(options->dir) +
                 " holds files that are not Brevarn's. Choose an empty folder or a folder of its own.";
        return false;
    }
    // Parents too: without them the run would install every file (each
    // creates its own folders) and then fail to save its state and its log.
    disk::MakeFolders(update::StateFolder(options->dir));
    // Never a link: the state and the log must stay in the install folder.
    disk::MakeOwnFolder(update::StateFolder(options->dir));
    SetLogPath(update::LogPath(options->dir));
    RemoveOldFiles(options->dir);
    return true;
}

void RemoveOldFiles(const std::wstring& folder) {
    for (const disk::TEntry& entry : update::FollowableEntries(folder)) {
        const std::wstring path = folder + L"\\" + entry.name;
        if (entry.folder) {
            RemoveOldFiles(path);
        } else if (entry.name.size() > 4 && entry.name.ends_with(L".old")) {
            disk::RemoveFile(path);
        }
    }
}

unsigned long long SavedRateLimit(const std::wstring& installFolder) {
    std::string text;
    if (!update::LoadText(update::StatePath(installFolder, update::RATE_LIMIT_NAME), &text) || text.empty() ||
        text.back() != '\n') {
        return 0;
    }
    text.pop_back();
    unsigned long long rate = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
    if (error != std::errc() || end != text.data() + text.size()) {
        return 0;
    }
    return rate;
}

bool SaveRateLimit(const std::wstring& installFolder, unsigned long long bytesPerSecond) {
    return update::SaveText(update::StatePath(installFolder, update::RATE_LIMIT_NAME),
                            std::to_string(bytesPerSecond) + "\n");
}

bool SavedPause(const std::wstring& installFolder, double* progress) {
    std::string text;
    if (!update::LoadText(update::StatePath(installFolder, update::PAUSED_NAME), &text)) {
        return false;
    }
    *progress = 0;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end != text.data() && value >= 0 && value <= 1) {
        *progress = value;
    }
    return true;
}

bool SavePause(const std::wstring& installFolder, bool paused, double progress) {
    const std::wstring path = update::StatePath(installFolder, update::PAUSED_NAME);
    if (!paused) {
        return disk::ClearName(path);
    }
    char text[32];
    const auto written =
        std::to_chars(text, text + sizeof text, std::clamp(progress, 0.0, 1.0), std::chars_format::fixed, 4);
    return update::SaveText(path, std::string(text, written.ptr) + "\n");
}

unsigned long long RateLimitOf(const TLaunchOptions& options) {
    return options.maxRateGiven ? options.maxRate : SavedRateLimit(options.dir);
}

update::TUpdaterConfig UpdaterConfig(const TLaunchOptions& options) {
    update::TUpdaterConfig config;
    config.baseUrl = options.url;
    config.installFolder = options.dir;
    SetSigningKeys(&config);
    config.repair = options.repair;
    config.maxBytesPerSecond = options.maxRate;
    return config;
}

}  // namespace launcher
