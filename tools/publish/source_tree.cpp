#include "tools/publish/source_tree.h"

#include <algorithm>
#include <cctype>
#include <fnmatch.h>
#include <sys/stat.h>

#include "tools/publish/file_io.h"
#include "update/layout.h"
#include "update/local_files.h"

namespace publish {

namespace {

// Length of the UTF-8 sequence at `at`, or 0 when no valid one starts there.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    size_t length;
    uint32_t code;
    uint32_t smallest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

struct TWalk {
    std::string root;
    const std::vector<std::string>* excludes = nullptr;
    std::vector<TSourceFile> files;
    TLeftOut leftOut;
    std::string error;
};

bool Excluded(const TWalk& walk, const std::string& name, bool folder) {
    return std::any_of(walk.excludes->begin(), walk.excludes->end(),
                       [&](const std::string& pattern) { return MatchesExclude(pattern, name, folder); });
}

// The refusal of a link, with what to ship instead where a link is expected:
// inside an application bundle, macOS frameworks keep their versions as links.
std::string LinkReason(const std::string& name) {
    std::string reason = "a symbolic link (only regular files and folders can be published)";
    const std::string folded = FoldedCase(name);
    if (folded.find(".app/") != std::string::npos || folded.find(".framework/") != std::string::npos) {
        reason += "; the launcher installs a bundle file by file and cannot recreate links, so ship a "
                  "self-contained bundle: the launcher linked against a static Qt, or its frameworks copied "
                  "without their version links (the README's studio section says how)";
    }
    return reason;
}

bool Refuse(TWalk& walk, const std::string& name, const std::string& reason) {
    walk.error = PrintableName(walk.root + "/" + name) + ": " + reason;
    return false;
}

bool WalkFolder(TWalk& walk, const std::string& relative) {
    std::string folder = relative.empty() ? walk.root : walk.root + "/" + relative;
    std::vector<std::string> names;
    if (!FolderNames(folder, &names, &walk.error)) {
        walk.error = PrintableName(walk.error);
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string child = relative.empty() ? name : relative + "/" + name;
        std::string path = walk.root + "/" + child;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            walk.error = PrintableName(SystemError(path, "cannot be examined"));
            return false;
        }
        const bool folder = S_ISDIR(info.st_mode);
        if (IsVersionControlName(name)) {
            walk.leftOut.versionControl.push_back(child);
            continue;
        }
        if (Excluded(walk, child, folder)) {
            walk.leftOut.excluded.push_back(child);
            continue;
        }
        // A folder's name is checked as part of each file's name below it
        // (an empty folder is not published); only files end in ".old".
        if (folder) {
            if (!WalkFolder(walk, child)) {
                return false;
            }
            continue;
        }
        if (IsSystemFile(name)) {
            walk.leftOut.systemFiles.push_back(child);
            continue;
        }
        std::string reason;
        if (!CheckName(child, &reason)) {
            return Refuse(walk, child, reason);
        }
        if (S_ISLNK(info.st_mode)) {
            return Refuse(walk, child, LinkReason(child));
        }
        if (!S_ISREG(info.st_mode)) {
            return Refuse(walk, child, "not a regular file (only regular files and folders can be published)");
        }
        TSourceFile file;
        file.name = child;
        file.path = path;
        file.size = static_cast<uint64_t>(info.st_size);
        file.executable = (info.st_mode & 0111) != 0;
        walk.files.push_back(std::move(file));
    }
    return true;
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        size_t length = Utf8SequenceLength(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string PrintableName(const std::string& text) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t length = Utf8SequenceLength(text, at);
        unsigned char byte = static_cast<unsigned char>(text[at]);
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
            at += 1;
            continue;
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}

bool CheckName(const std::string& name, std::string* reason) {
    if (name.empty()) {
        *reason = "the name is empty";
        return false;
    }
    if (!IsValidUtf8(name)) {
        *reason = "the name is not valid UTF-8";
        return false;
    }
    // The launcher widens every byte of a name to one character of the same
    // value and stores that character as UTF-8 again, so a name such as
    // "\xc3\xa9" (two bytes) would be installed as two other characters and
    // the game would not find it. Only ASCII names arrive as named.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        *reason = "the name has non-ASCII characters, which the launcher would install under another name";
        return false;
    }
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        *reason = "the name contains a control character";
        return false;
    }
    // What the launcher itself refuses is asked of its own mapping from list
    // names to files; only the text that names the cause is chosen here.
    const bool refused = update::LocalPath(std::wstring(), name).empty();
    if (refused && name.find(':') != std::string::npos) {
        *reason = "the name contains \":\", which the launcher refuses";
        return false;
    }
    // The launcher splits names at "\" as well as at "/", so such a file would
    // be installed somewhere else than its name says.
    if (name.find('\\') != std::string::npos) {
        *reason = "the name contains \"\\\", which the launcher reads as a folder separator";
        return false;
    }
    if (refused) {
        *reason = "the name has an empty, \".\" or \"..\" component, which the launcher refuses";
        return false;
    }
    // The launcher deletes every "*.old" file at each start (its own leftovers
    // after a self-update), so such a file would be fetched again at every run.
    if (name.ends_with(".old")) {
        *reason = "the name ends in \".old\", which the launcher deletes at every start";
        return false;
    }
    // "update" is the launcher's state folder inside the install folder: its
    // saved lists would overwrite such files, and macOS folds letter case.
    std::string first = FoldedCase(name.substr(0, name.find('/')));
    if (first == update::STATE_FOLDER_NAME) {
        *reason = "the name lies in \"update/\", the launcher's own state folder";
        return false;
    }
    return true;
}

std::string FoldedCase(std::string name) {
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

bool IsSystemFile(const std::string& name) {
    const std::string folded = FoldedCase(name);
    return folded == ".ds_store" || folded == "thumbs.db" || folded == "desktop.ini" || name.starts_with("._");
}

bool IsVersionControlName(const std::string& name) {
    const std::string folded = FoldedCase(name);
    return folded == ".git" || folded == ".svn" || folded == ".hg";
}

bool CheckExcludePattern(const std::string& pattern, std::string* reason) {
    if (pattern.empty() || pattern == "/") {
        *reason = "an empty pattern, which would match nothing";
        return false;
    }
    if (pattern.front() == '/') {
        *reason =
            "starts with \"/\", but patterns are matched against names relative to the source folder "
            "(drop the \"/\")";
        return false;
    }
    return true;
}

bool MatchesExclude(const std::string& pattern, const std::string& name, bool folder) {
    if (pattern.ends_with('/')) {
        return folder && fnmatch(pattern.substr(0, pattern.size() - 1).c_str(), name.c_str(), FNM_PATHNAME) == 0;
    }
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0;
}

bool ListSource(const std::string& folder, std::vector<TSourceFile>* files, std::string* error, TLeftOut* leftOut,
                const std::vector<std::string>& excludes) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        *error = PrintableName(SystemError(folder, "cannot be examined"));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = PrintableName(folder) + ": not a folder";
        return false;
    }
    TWalk walk;
    walk.root = WithoutTrailingSlashes(folder);
    walk.excludes = &excludes;
    if (!WalkFolder(walk, "")) {
        *error = walk.error;
        return false;
    }
    // Each folder's entries were sorted, but "a/b" must still come after
    // "a.txt" bytewise ('/' sorts after '.'), so sort the whole list once more.
    std::sort(walk.files.begin(), walk.files.end(),
              [](const TSourceFile& a, const TSourceFile& b) { return a.name < b.name; });
    *files = std::move(walk.files);
    if (leftOut) {
        for (std::vector<std::string>* names :
             {&walk.leftOut.systemFiles, &walk.leftOut.versionControl, &walk.leftOut.excluded}) {
            std::sort(names->begin(), names->end());
        }
        *leftOut = std::move(walk.leftOut);
    }
    return true;
}

}  // namespace publish
