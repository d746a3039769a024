#include "launcher/startup.h"

#include "launcher/log.h"
#include "platform/disk.h"
#include "platform/install.h"
#include "update/layout.h"
#include "update/local_files.h"

namespace launcher {

void PrepareInstallFolder(TLaunchOptions* options) {
    if (options->dir.empty()) {
        options->dir = install::DefaultInstallDir();
    }
    disk::MakeFolder(options->dir);
    disk::MakeFolder(update::StateFolder(options->dir));
    SetLogPath(update::LogPath(options->dir));
    RemoveOldFiles(options->dir);
}

void RemoveOldFiles(const std::wstring& folder) {
    for (const disk::TEntry& entry : disk::List(folder)) {
        const std::wstring path = folder + L"\\" + entry.name;
        // A name holding '\\' would be split into another path, possibly
        // outside the folder.
        if (entry.link || update::NameHoldsSeparator(entry.name)) {
            continue;
        }
        if (entry.folder) {
            RemoveOldFiles(path);
        } else if (entry.name.size() > 4 && entry.name.ends_with(L".old")) {
            disk::RemoveFile(path);
        }
    }
}

}  // namespace launcher
