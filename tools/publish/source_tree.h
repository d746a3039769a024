// The source folder of a channel: the files exactly as they must be installed.
//
// ListSource walks the folder and returns every regular file under its name
// relative to the folder ("/" between folders), sorted bytewise. It refuses,
// before anything is published, every entry the launcher would refuse or
// could not install as named. Any thread; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace publish {

struct TSourceFile {
    std::string name;  // relative to the source folder, "/" separators
    std::string path;  // native path to read it from
    uint64_t size = 0;
    bool executable = false;  // any execute bit (0111) is set
};

// True when the launcher installs a file under exactly this relative name and
// leaves it alone afterwards: ASCII, not empty, no control byte (below 0x20,
// 0x7F), no ":" or "\" anywhere, no empty, "." or ".." component, not ending
// in ".old" (the launcher's leftovers, deleted at every start), not inside
// "update/" in any letter case (the launcher's state folder). On failure
// `*reason` says why (without the name).
[[nodiscard]] bool CheckName(const std::string& name, std::string* reason);

// `name` with ASCII letters in lower case: names that fold to the same text
// are one file on macOS's default file system.
std::string FoldedCase(std::string name);

// True when `text` is valid UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF).
bool IsValidUtf8(const std::string& text);

// `text` with every byte that is no part of valid UTF-8, and every control
// byte, written as "\xNN", so that a name can be shown in a message.
std::string PrintableName(const std::string& text);

// True for a file that a desktop makes beside the studio's own (Finder's
// ".DS_Store" and "._*" AppleDouble files, Explorer's "Thumbs.db" and
// "desktop.ini"): `name` is one component, without folders.
bool IsSystemFile(const std::string& name);

// True for the bookkeeping of a version control system, in any letter case:
// a ".git", ".svn" or ".hg" folder (and a Git submodule's ".git" file). Its
// neighbours (".gitignore", ".github", ".gitattributes") are the studio's own
// files. `name` is one component, without folders.
bool IsVersionControlName(const std::string& name);

// True when `pattern` can be an exclude pattern: not empty, not starting with
// "/" (patterns are matched against names relative to the source folder).
// On failure `*reason` says why (without the pattern).
[[nodiscard]] bool CheckExcludePattern(const std::string& pattern, std::string* reason);

// True when the entry `name` (relative to the source folder, "/" between
// folders) matches `pattern` as fnmatch with FNM_PATHNAME does ("*", "?" and
// "[...]" never match a "/"); a pattern ending in "/" matches folders only.
bool MatchesExclude(const std::string& pattern, const std::string& name, bool folder);

// What ListSource leaves out, relative names sorted bytewise.
struct TLeftOut {
    std::vector<std::string> systemFiles;     // IsSystemFile, whatever their type
    std::vector<std::string> versionControl;  // IsVersionControlName: the folder, not each file in it
    std::vector<std::string> excluded;        // matched an exclude pattern: the file or the whole folder
};

// Every regular file below `folder`, sorted bytewise by name, leaving out
// what TLeftOut names: system files, version control folders, and every file
// or folder that matches one of `excludes` (each passed CheckExcludePattern).
// What is left out goes to `*leftOut` when it is not null, and is neither
// checked nor refused. On failure `*error` names the first refused entry
// (folders are walked in sorted order) and the reason, and `*files` and
// `*leftOut` are unchanged.
[[nodiscard]] bool ListSource(const std::string& folder, std::vector<TSourceFile>* files, std::string* error,
                              TLeftOut* leftOut = nullptr, const std::vector<std::string>& excludes = {});

}  // namespace publish
