#include "launcher/self_install.h"

#include "launcher/log.h"
#include "platform/disk.h"
#include "platform/install.h"
#include "update/local_files.h"

namespace launcher {

bool SelfInstall(const TLaunchOptions& options, const std::wstring& forwarded) {
    if (options.noInstall || options.headless) {
        return false;
    }
    const std::wstring running = install::BundleOf(install::ProgramPath());
    if (running.empty()) {
        return false;
    }
    const std::wstring launcherFolder = options.dir + L"\\launcher";
    if (disk::SamePath(install::FolderOf(running), launcherFolder)) {
        return false;
    }
    const std::wstring installed = install::LauncherPath(options.dir);
    // An installed launcher is never overwritten by the one being started:
    // it brings itself up to date through its own run.
    if (!disk::Exists(installed)) {
        disk::MakeFolder(launcherFolder);
        if (!CopyFolder(running, launcherFolder + L"\\BrevarnLauncher.app")) {
            WriteLog("the launcher could not be copied into the install folder");
            return false;
        }
        WriteLog("installed the launcher");
    }
    return install::Start(installed, forwarded, install::FolderOf(installed));
}

bool CopyFolder(const std::wstring& source, const std::wstring& target) {
    disk::MakeFolder(target);
    if (!disk::Exists(source)) {
        return false;
    }
    bool copied = true;
    for (const disk::TEntry& entry : disk::List(source)) {
        const std::wstring from = source + L"\\" + entry.name;
        const std::wstring to = target + L"\\" + entry.name;
        // A name holding '\\' would be split into another path, on either
        // side possibly outside the two folders.
        if (entry.link || update::NameHoldsSeparator(entry.name)) {
            continue;
        }
        const bool ok = entry.folder ? CopyFolder(from, to) : disk::Copy(from, to);
        copied = copied && ok;
    }
    return copied;
}

}  // namespace launcher
