#include "launcher/self_install.h"

#include "launcher/log.h"
#include "platform/disk.h"
#include "platform/install.h"
#include "update/layout.h"
#include "update/local_files.h"

namespace launcher {

namespace {

// Temporary bundles are named after the bundle, beside it, so that the
// rename into place stays on one file system and a crash's leftovers are
// found again by name.
std::wstring TemporaryPrefix() {
    return disk::Wide(install::LAUNCHER_BUNDLE_NAME) + L".part-";
}

// Removes temporaries that an interrupted self-installation left.
void RemoveTemporaries(const std::wstring& launcherFolder) {
    const std::wstring prefix = TemporaryPrefix();
    for (const disk::TEntry& entry : disk::List(launcherFolder)) {
        if (entry.name.starts_with(prefix)) {
            (void)disk::RemoveTree(launcherFolder + L"\\" + entry.name);
        }
    }
}

// True when the bundle installed in `dir` is complete enough to hand over
// to: its executable is a regular file, and neither the bundle nor a folder
// on the way to the executable is a link (a link is never the launcher's own).
bool InstalledBundleUsable(const std::wstring& dir) {
    const std::wstring bundle = update::LauncherBundle(dir);
    const std::wstring executable = install::LauncherPath(dir);
    const std::wstring macos = install::FolderOf(executable);
    const std::wstring contents = install::FolderOf(macos);
    return !disk::IsLink(bundle) && !disk::IsLink(contents) && !disk::IsLink(macos) && !disk::IsLink(executable) &&
           disk::Size(executable) >= 0;
}

// Builds a complete copy of `running` in a fresh temporary folder and renames
// it into `bundle`; whatever stood there before (a bundle without its
// executable, a planted link) is moved aside first and removed, never
// written through. False, with nothing left but the old state, on failure.
bool ReplaceBundle(const std::wstring& running, const std::wstring& launcherFolder, const std::wstring& bundle) {
    const std::wstring temporary = disk::MakeTemporaryFolder(launcherFolder + L"\\" + TemporaryPrefix());
    if (temporary.empty()) {
        return false;
    }
    if (!CopyFolder(running, temporary)) {
        (void)disk::RemoveTree(temporary);
        return false;
    }
    std::wstring aside;
    if (disk::Exists(bundle)) {
        aside = disk::MakeTemporaryFolder(launcherFolder + L"\\" + TemporaryPrefix());
        // The rename replaces the empty folder just made, wherever the old
        // bundle is a folder; a link or a file needs the name free first.
        if (aside.empty() || (!disk::Rename(bundle, aside) &&
                              !(disk::RemoveEmptyFolder(aside) && disk::Rename(bundle, aside)))) {
            (void)disk::RemoveTree(temporary);
            if (!aside.empty()) {
                (void)disk::RemoveEmptyFolder(aside);
            }
            return false;
        }
    }
    const bool placed = disk::Rename(temporary, bundle);
    if (!placed) {
        (void)disk::RemoveTree(temporary);
        if (!aside.empty()) {
            (void)disk::Rename(aside, bundle);
        }
    }
    if (!aside.empty()) {
        (void)disk::RemoveTree(aside);
    }
    // A bundle in place is used even if the rename is not yet durable.
    (void)disk::SyncFolder(launcherFolder);
    return placed;
}

}  // namespace

bool SelfInstall(const TLaunchOptions& options, const std::wstring& forwarded) {
    if (options.noInstall || options.headless) {
        return false;
    }
    const std::wstring running = install::BundleOf(install::ProgramPath());
    if (running.empty()) {
        return false;
    }
    const std::wstring launcherFolder = update::LauncherFolder(options.dir);
    if (disk::SamePath(install::FolderOf(running), launcherFolder)) {
        return false;
    }
    const std::wstring bundle = update::LauncherBundle(options.dir);
    const std::wstring installed = install::LauncherPath(options.dir);
    RemoveTemporaries(launcherFolder);
    // A complete installed launcher is never overwritten by the one being
    // started: it brings itself up to date through its own run.
    if (!InstalledBundleUsable(options.dir)) {
        disk::MakeFolder(launcherFolder);
        if (!ReplaceBundle(running, launcherFolder, bundle)) {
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
    for (const disk::TEntry& entry : update::FollowableEntries(source)) {
        const std::wstring from = source + L"\\" + entry.name;
        const std::wstring to = target + L"\\" + entry.name;
        const bool ok = entry.folder ? CopyFolder(from, to) : disk::Copy(from, to);
        copied = copied && ok;
    }
    return copied;
}

}  // namespace launcher
