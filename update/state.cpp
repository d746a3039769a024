#include "update/state.h"

#include <cstdio>
#include <utility>

#include "platform/disk.h"
#include "update/channels.h"
#include "update/layout.h"
#include "update/local_files.h"
#include "update/manifest.h"

namespace update {

const char* const STALE_FILES[4] = {
    "things/Brevarn.dat",
    "things/Brevarn.spr",
    "icons.pak",
    "game/store.txt",
};

const char* const STALE_FOLDERS[6] = {
    "bg", "fonts", "other", "icons", "things", LAUNCHER_SKIN_FOLDER,
};

bool LoadText(const std::wstring& path, std::string* text) {
    // A state file is never read through a link: what it says decides which
    // files are removed. Anything but a file of its own at its name (a link,
    // a FIFO, a folder, a hard link) is removed and counts as no saved state.
    FILE* file = disk::OpenOwnFile(path, "rb");
    if (!file) {
        return false;
    }
    std::string read;
    std::string piece(65536, '\0');
    for (;;) {
        const size_t got = std::fread(piece.data(), 1, piece.size(), file);
        if (got == 0) {
            break;
        }
        read.append(piece.data(), got);
    }
    // Part of a file is not the file: a cut list would fail its signature
    // check as if the list had been tampered with.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        return false;
    }
    *text = std::move(read);
    return true;
}

bool SaveText(const std::wstring& path, const std::string& text) {
    // The rename replaces a link, a FIFO or a hard link at the name without
    // touching what it leads to; only a folder would stop it.
    if (disk::KindOf(path) == disk::TKind::FOLDER) {
        (void)disk::ClearName(path);
    }
    return disk::ReplaceFile(path, text, 0644) == disk::TReplaceResult::REPLACED;
}

std::string TrimRight(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

bool LoadState(const std::wstring& installFolder, const char* manifestName, const char* stampName,
               TSavedState* state) {
    const std::string manifest = manifestName;
    return LoadText(StatePath(installFolder, manifest), &state->manifestText) &&
           LoadText(StatePath(installFolder, manifest + ".sig"), &state->signatureText) &&
           LoadText(StatePath(installFolder, stampName), &state->stamp);
}

bool ForgetStamp(const std::wstring& installFolder, const char* stampName) {
    const std::wstring path = StatePath(installFolder, stampName);
    return disk::ClearName(path) && disk::SyncFolder(StateFolder(installFolder));
}

std::string SavedVersion(const std::wstring& installFolder) {
    // The game data channel first.
    for (const TChannel* channel : {&CHANNELS[1], &CHANNELS[0]}) {
        std::string text;
        TManifest list;
        std::string error;
        if (LoadText(StatePath(installFolder, channel->manifestName), &text) && ParseManifest(text, &list, &error) &&
            !list.version.empty()) {
            return list.version;
        }
    }
    return std::string();
}

bool SaveState(const std::wstring& installFolder, const char* manifestName, const char* stampName,
               const std::string& manifestText, const std::string& signatureText, const std::string& stamp) {
    const std::string manifest = manifestName;
    // The stamp goes first and comes back last: a save that stops at any
    // point (a full disk, a kill, a power loss) leaves either the old state,
    // the new one, or no stamp, which counts as no saved state. Never a list
    // and a signature of different releases that read as complete.
    return ForgetStamp(installFolder, stampName) && SaveText(StatePath(installFolder, manifest), manifestText) &&
           SaveText(StatePath(installFolder, manifest + ".sig"), signatureText) &&
           SaveText(StatePath(installFolder, stampName), stamp);
}

void RemoveDropped(const std::wstring& installFolder, const std::string& previousManifestText,
                   const std::set<std::string>& listed, const TLogFunction& log) {
    if (previousManifestText.empty()) {
        return;
    }
    // The saved list was verified by the run that saved it.
    TManifest previous;
    std::string error;
    if (!ParseManifest(previousManifestText, &previous, &error)) {
        return;
    }
    for (const TFile& file : previous.files) {
        if (listed.count(file.localfile) != 0) {
            continue;
        }
        const std::wstring path = LocalPath(installFolder, file.localfile);
        // A file reached through a link lies outside the install folder.
        if (path.empty() || BehindLink(installFolder, path)) {
            continue;
        }
        if (disk::RemoveFile(path) || !disk::Exists(path)) {
            log("removed " + file.localfile + " (no longer in the update)");
            RemoveEmptyParents(installFolder, path);
        } else {
            log("could not remove " + file.localfile);
        }
    }
}

void RemoveEmptyParents(const std::wstring& installFolder, const std::wstring& path) {
    // Only '\' counts: it is what LocalPath puts between the parts of a name,
    // and the install folder itself must never be reached.
    size_t p = path.rfind(L'\\');
    while (p != std::wstring::npos && p > installFolder.size()) {
        if (!disk::RemoveEmptyFolder(path.substr(0, p))) {
            return;
        }
        p = path.rfind(L'\\', p - 1);
    }
}

void RemoveStaleItems(const std::wstring& installFolder, const std::set<std::string>& listed,
                      const TLogFunction& log) {
    for (const char* name : STALE_FILES) {
        const std::wstring path = LocalPath(installFolder, name);
        if (path.empty() || listed.count(name) != 0 || BehindLink(installFolder, path)) {
            continue;
        }
        if (disk::RemoveFile(path)) {
            log(std::string("removed ") + name + " (from an earlier version)");
        }
    }
    for (const char* name : STALE_FOLDERS) {
        const std::wstring path = LocalPath(installFolder, name);
        // A stale folder that is itself a symbolic link leads out of the
        // install folder; like every other link it is left alone, or the
        // clean-up would delete the player's files wherever it points.
        if (path.empty() || !disk::Exists(path) || disk::IsLink(path) || BehindLink(installFolder, path)) {
            continue;
        }
        CleanFolder(path, name, listed, log);
        // A folder that still holds listed files or links stays.
        disk::RemoveEmptyFolder(path);
    }
}

void CleanFolder(const std::wstring& folder, const std::string& relativeName, const std::set<std::string>& listed,
                 const TLogFunction& log) {
    for (const disk::TEntry& entry : FollowableEntries(folder)) {
        const std::wstring path = folder + L"\\" + entry.name;
        const std::string name = relativeName + "/" + disk::Utf8(entry.name);
        if (entry.folder) {
            CleanFolder(path, name, listed, log);
            disk::RemoveEmptyFolder(path);
        } else if (listed.count(name) == 0 && disk::RemoveFile(path)) {
            log("removed " + name + " (from an earlier version)");
        }
    }
}

}  // namespace update
