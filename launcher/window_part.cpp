/*
 * Checks the window plug-in that belongs to the running program, loads it and gives the whole
 * start-up to its entry; a damaged plug-in leads to an update run that can replace it.
 * RunWindowPart drives this: LoadWindowPart first calls CheckWindowPart, which holds the plug-in
 * against the saved signed list and then plugin::CheckImage, and only afterwards looks up the
 * interface number and the entry. The reason for a failure travels in a damage string to
 * MendWindowPart, which Start calls as its window road. One fact must survive the restart that
 * follows, that a mend was already made, and an environment mark carries it.
 */
#include "launcher/window_part.h"

#include <cstdio>
#include <string>

#include "launcher/log.h"
#include "launcher/options.h"
#include "launcher/start.h"
#include "launcher/startup.h"
#include "platform/disk.h"
#include "platform/install.h"
#include "platform/plugin.h"
#include "update/layout.h"
#include "update/local_files.h"
#include "update/manifest.h"
#include "update/state.h"

namespace launcher {

namespace {

// Set in the environment of a launcher that started itself again after
// mending its window part, so that a part still unusable then ends the
// start instead of mending it again and again.
constexpr char MENDED_MARK[] = "BREVARN_WINDOW_PART_MENDED";

using TWindowEntry = int (*)(int, char**);

// The part's name in the program list.
std::string WindowPartFile() {
    // Joined with "/" because MatchesSavedList compares it letter for letter with the names in the
    // list; WindowPartPath builds the disk path of the same file with backslashes.
    return std::string(update::LAUNCHER_FOLDER_NAME) + "/" + install::LAUNCHER_BUNDLE_NAME + "/Contents/PlugIns/" +
           WINDOW_PART_FILE_NAME;
}

// The install folder whose launcher `program` is, or empty: the program
// lives at install::LauncherPath(folder).
std::wstring InstallFolderOf(const std::wstring& program) {
    // For dir/launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher the five steps give
    // MacOS, Contents, BrevarnLauncher.app, launcher and finally dir. A program elsewhere also
    // ends at some folder, so the result counts only if LauncherPath leads from it back to this
    // program.
    std::wstring folder = program;
    for (int level = 0; level < 5; ++level) {
        folder = install::FolderOf(folder);
    }
    return disk::SamePath(install::LauncherPath(folder), program) ? folder : std::wstring();
}

// The part against the program list saved in `installFolder`, when that
// list verifies and names it; true when there is nothing to compare with.
bool MatchesSavedList(const std::wstring& installFolder, const std::wstring& part, std::string* damage) {
    update::TSavedState saved;
    if (!update::LoadState(installFolder, update::PROGRAM_ROW.manifestName, update::PROGRAM_ROW.stampName, &saved)) {
        return true;
    }
    // Only the folder is filled in: the config is built for the signing keys it carries, and no
    // update runs on it.
    TLaunchOptions options;
    options.dir = installFolder;
    const update::TUpdaterConfig key = UpdaterConfig(options);
    update::TManifest manifest;
    std::string unreadable;
    // The signature is checked before the text is parsed, and a list that fails either step counts
    // as no list, leaving the verdict to CheckImage.
    if (!update::SignedByTrustedKey(key, saved.manifestText, update::TrimRight(saved.signatureText)) ||
        !update::ParseManifest(saved.manifestText, &manifest, &unreadable)) {
        return true;
    }
    const std::string name = WindowPartFile();
    for (const update::TFile& file : manifest.files) {
        if (file.localfile != name) {
            continue;
        }
        std::string hash;
        unsigned long long size = 0;
        if (!update::Sha256File(part, &hash, &size)) {
            *damage = disk::Native(part) + ": missing or unreadable";
            return false;
        }
        // The listed size and hash are those of the unpacked file, which is what lies on disk.
        if (size != file.unpackedsize || hash != file.unpackedhash) {
            *damage = disk::Native(part) + ": not the file the installed release names";
            return false;
        }
        return true;
    }
    return true;
}

// CheckWindowPart, then the part loaded and its interface and entry found.
bool LoadWindowPart(const std::wstring& program, TWindowEntry* entry, std::string* damage) {
    if (!CheckWindowPart(program, damage)) {
        return false;
    }
    const std::wstring part = WindowPartPath(program);
    void* interface = nullptr;
    if (!plugin::FindEntry(part, WINDOW_PART_INTERFACE_NAME, &interface, damage)) {
        return false;
    }
    // The exported symbol is a const int, so its address is read as data. The entry is looked up
    // only after the numbers agree: a part that exports 2 is refused by a launcher that needs 1,
    // and its entry is never called.
    const int version = *static_cast<const int*>(interface);
    if (version != WINDOW_PART_INTERFACE) {
        *damage = disk::Native(part) + ": made for another launcher (interface " + std::to_string(version) +
                  ", this launcher needs " + std::to_string(WINDOW_PART_INTERFACE) + ")";
        return false;
    }
    void* address = nullptr;
    if (!plugin::FindEntry(part, WINDOW_PART_ENTRY, &address, damage)) {
        return false;
    }
    *entry = reinterpret_cast<TWindowEntry>(address);
    return true;
}

// Returns the exit code 1 itself, so that a caller can print the reason and leave in one
// statement.
int CannotShow(const std::string& why) {
    std::fprintf(stderr, "BrevarnLauncher: the window cannot be shown: %s\n", why.c_str());
    return 1;
}

// The window road of a program whose part is damaged; the install folder
// is settled and the log open.
int MendWindowPart(const TLaunchOptions& options, const std::wstring& program, const std::string& damage, char** argv) {
    WriteLog("the launcher's window cannot be shown (" + damage +
             "); the launcher's own files are checked against the update server");
    update::TUpdaterConfig config = UpdaterConfig(options);
    config.checkLauncher = true;
    update::TUpdaterEvents events;
    events.log = WriteLog;
    std::string message;
    std::string executable;
    const int result = update::RunUpdate(config, events, &message, &executable);
    // Being offline is as final as a failed run here, since there is no working window to go on
    // with.
    if (result == update::RESULT_FAILED || result == update::RESULT_OFFLINE) {
        const std::string text =
            "the launcher's window is damaged, and the launcher needs its update server once to mend it: " + message;
        WriteLog("failed: " + text);
        std::fprintf(stderr, "BrevarnLauncher: %s\n", text.c_str());
        return 1;
    }
    const std::wstring installed = install::LauncherPath(options.dir);
    std::string error;
    if (disk::SamePath(program, installed)) {
        // A finished run does not prove the part good, so it is checked again before the restart.
        if (!CheckWindowPart(program, &error)) {
            WriteLog("the launcher's window is still damaged: " + error);
            return CannotShow(error);
        }
        WriteLog("mended the launcher's window; the launcher starts again");
        // Control comes back only when the restart failed, so the lines below are the failure
        // path. The mark tells the restarted launcher not to mend a second time.
        install::StartAgainInPlace(program, argv, MENDED_MARK, &error);
        WriteLog("could not start the launcher again: " + error);
        return CannotShow(error);
    }
    if (options.noInstall) {
        return CannotShow(damage + " (the launcher in the install folder was brought up to date instead: " +
                          disk::Native(installed) + ")");
    }
    // This copy's own part is still damaged, so the installed launcher takes over. If it cannot be
    // started, the log gets the start error and the player gets the original damage.
    if (!install::Start(installed, ForwardedArguments(options), install::FolderOf(installed), &error)) {
        WriteLog("could not start the installed launcher: " + error);
        return CannotShow(damage);
    }
    WriteLog("started the installed launcher instead");
    return 0;
}

}  // namespace

bool ShowsWindow(int argc, const char* const* argv) {
    TLaunchOptions options;
    std::string fault;
    const bool parsed = ParseCommandLine(argc, argv, &options, &fault);
    return parsed && !options.help && !options.version && !options.headless;
}

std::wstring WindowPartPath(const std::wstring& program) {
    // X.app/Contents/MacOS/BrevarnLauncher -> X.app/Contents/PlugIns/...
    const std::wstring contents = install::FolderOf(install::FolderOf(program));
    return contents + L"\\PlugIns\\" + disk::Wide(WINDOW_PART_FILE_NAME);
}

bool CheckWindowPart(const std::wstring& program, std::string* damage) {
    const std::wstring part = WindowPartPath(program);
    const std::wstring installFolder = InstallFolderOf(program);
    // A program outside an install folder has no list to answer to, so CheckImage alone decides
    // for it.
    if (!installFolder.empty() && !MatchesSavedList(installFolder, part, damage)) {
        return false;
    }
    return plugin::CheckImage(part, damage);
}

int RunWindowPart(int argc, char** argv) {
    const bool mended = install::TakeMark(MENDED_MARK);
    const std::wstring program = install::ProgramPath();
    TWindowEntry entry = nullptr;
    std::string damage;
    if (LoadWindowPart(program, &entry, &damage)) {
        // The plug-in's entry runs the complete start-up itself, so Start below is reached only
        // with an unusable part.
        return entry(argc, argv);
    }
    // Mended once already: the update server's own files are what failed,
    // and mending again would only find them again.
    if (mended) {
        return CannotShow(damage);
    }
    TRoads roads;
    // The lambda refers to the locals program and damage, so Start must not keep it beyond its own
    // return.
    roads.window = [&program, &damage, argv](const TLaunchOptions& options) {
        return MendWindowPart(options, program, damage, argv);
    };
    return Start(argc, argv, roads);
}

}  // namespace launcher
