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

// Every regular file below `folder`, sorted bytewise by name, leaving out
// system files (IsSystemFile), whatever their type; their relative names go
// to `*leftOut` (sorted) when it is not null. On failure `*error` names the
// first refused entry (folders are walked in sorted order) and the reason,
// and `*files` and `*leftOut` are unchanged.
[[nodiscard]] bool ListSource(const std::string& folder, std::vector<TSourceFile>* files, std::string* error,
                              std::vector<std::string>* leftOut = nullptr);

}  // namespace publish
