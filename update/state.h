// Saved update state per channel, and the clean-up after a successful run.
//
// The state folder is installFolder + "\update"; per channel it holds the
// list, the list + ".sig" and the stamp, each exactly the bytes of one text.
// Everything runs on the update run's thread and reports through results and
// the log function; nothing throws for a file-system failure.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace update {

struct TSavedState {
    std::string manifestText;
    std::string signatureText;
    std::string stamp;
};

using TLogFunction = std::function<void(const std::string&)>;

extern const char* const STALE_FILES[4];
extern const char* const STALE_FOLDERS[6];

// Reads the whole state file. False (and `*text` untouched) when it cannot be
// opened or a read fails part-way. The name is the launcher's: anything but a
// regular file with a single link there (a symbolic or hard link, a FIFO, a
// folder) is removed (disk::OpenOwnFile) and read as missing.
[[nodiscard]] bool LoadText(const std::wstring& path, std::string* text);

// disk::ReplaceFile with mode 0644: the file holds either its old bytes or all
// of the new ones, and a link planted at path + ".part" is never written through.
// A folder at the path is removed first (the name is the launcher's).
[[nodiscard]] bool SaveText(const std::wstring& path, const std::string& text);

// The text without trailing spaces, CR and LF.
std::string TrimRight(std::string text);

// True only when the list, its ".sig" and the stamp could all be read.
[[nodiscard]] bool LoadState(const std::wstring& installFolder, const char* manifestName, const char* stampName,
                             TSavedState* state);

// The `version` of the installed release as the saved lists name it: the
// game data list's, else the program list's; empty when neither can be read
// and parsed. For the player's eyes only: the signature is not checked.
std::string SavedVersion(const std::wstring& installFolder);

// Removes the channel's saved stamp (and flushes the state folder), so that
// the channel counts as having no saved state: the next run fetches its list
// and signature again. Whatever stands at the stamp's name goes, a folder
// too (disk::ClearName). False when something remains there.
[[nodiscard]] bool ForgetStamp(const std::wstring& installFolder, const char* stampName);

// Removes the stamp, then saves list, signature and stamp in that order;
// stops at the first failure. Stopped at any point, the channel's saved state
// is the old one, the new one, or absent (no stamp), never a mix.
[[nodiscard]] bool SaveState(const std::wstring& installFolder, const char* manifestName, const char* stampName,
                             const std::string& manifestText, const std::string& signatureText,
                             const std::string& stamp);

// Removes the files that the previous list named and `listed` (the names of
// every current list, of both channels) does not: a file that moved to the
// other channel in one release stays.
void RemoveDropped(const std::wstring& installFolder, const std::string& previousManifestText,
                   const std::set<std::string>& listed, const TLogFunction& log);

// Removes emptied folders above a removed file, never the install folder.
void RemoveEmptyParents(const std::wstring& installFolder, const std::wstring& path);

// Removes leftovers of earlier versions that no current list names.
void RemoveStaleItems(const std::wstring& installFolder, const std::set<std::string>& listed,
                      const TLogFunction& log);

// Removes, below `folder`, every file that `listed` does not name.
void CleanFolder(const std::wstring& folder, const std::string& relativeName, const std::set<std::string>& listed,
                 const TLogFunction& log);

}  // namespace update
