/*
 * Rejects source listings that could not be installed together in one folder or whose programs
 * could not start. CheckNameSet gathers the case-folded names of all channels in one map, refusing
 * duplicates as they arrive, and looks for clashes between different entries once every name is
 * in. The two executable checks instead look up one exact name in a single listing. Nothing is
 * kept between calls, and the first broken rule found ends a check with its text in `*error`.
 */
#include "tools/publish/release_rules.h"

#include <algorithm>
#include <map>

#include "update/layout.h"

namespace publish {

namespace {

// The map is keyed by `folded`; `name` keeps the original spelling so that an exact duplicate can
// be told from a pair that differs in case.
struct TNamed {
    std::string folded;
    std::string shown;  // source folder + "/" + name, printable
    std::string name;
};

}  // namespace

bool CheckNameSet(const std::vector<TChannelFiles>& channels, std::string* error) {
    std::map<std::string, TNamed> byFolded;
    for (const TChannelFiles& channel : channels) {
        for (const TSourceFile& file : *channel.files) {
            TNamed named{FoldedCase(file.name), PrintableName(channel.sourceDir + "/" + file.name), file.name};
            // Without a slash, `find` gives npos and `substr` the whole name, so a plain file
            // called "Launcher" is refused as well as "LAUNCHER/x".
            if (channel.gameData && named.folded.substr(0, named.folded.find('/')) == update::LAUNCHER_FOLDER_NAME) {
                // Any change there would make the launcher report an update of
                // itself and restart after every such run.
                *error = named.shown + ": game data inside \"launcher/\", the launcher's own folder";
                return false;
            }
            // `emplace` keeps an entry that is already there, so `at` is the earlier file:
            // "Data/a" followed by "data/A" is reported in that order.
            auto [at, added] = byFolded.emplace(named.folded, named);
            if (!added) {
                *error = at->second.name == named.name
                             ? at->second.shown + " and " + named.shown +
                                   ": the same name in both channels (one would overwrite the other)"
                             : at->second.shown + " and " + named.shown +
                                   ": names that differ only in letter case, which are one file on macOS";
                return false;
            }
        }
    }
    for (const auto& [folded, named] : byFolded) {
        auto part = byFolded.find(folded + ".part");
        if (part != byFolded.end()) {
            *error = named.shown + " and " + part->second.shown +
                     ": the second is the name the launcher writes the first under while installing it";
            return false;
        }
        // Looks up each parent folder as a listed file: "a/b/c" asks for "a", then "a/b". Keys are
        // folded, so a file "A" clashes too.
        for (size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
            auto asFile = byFolded.find(folded.substr(0, slash));
            if (asFile != byFolded.end()) {
                *error = asFile->second.shown + " and " + named.shown +
                         ": the first is a file where the second needs a folder";
                return false;
            }
        }
    }
    return true;
}

bool CheckExecutable(const std::string& executable, const TChannelFiles& channel, bool mustBeListed,
                     std::string* error) {
    if (executable.empty()) {
        return true;
    }
    const std::string shown = "--executable " + PrintableName(executable);
    std::string reason;
    // `reason` stays empty when the slash alone decides, because CheckName then does not run.
    if (executable.find('/') != std::string::npos || !CheckName(executable, &reason)) {
        *error = shown + ": not a plain file name at the top of the install folder" +
                 (reason.empty() ? std::string() : " (" + reason + ")");
        return false;
    }
    auto found = std::find_if(channel.files->begin(), channel.files->end(),
                              [&](const TSourceFile& file) { return file.name == executable; });
    if (found == channel.files->end()) {
        if (!mustBeListed) {
            return true;
        }
        *error = shown + ": no such file at the top of the program folder " + PrintableName(channel.sourceDir) +
                 ", so Play would fail for every player";
        return false;
    }
    // Applies whatever `mustBeListed` says, because the file was found in this channel.
    if (!found->executable) {
        *error = shown + ": " + PrintableName(found->path) +
                 " has no execute permission (chmod +x), so Play would fail for every player";
        return false;
    }
    return true;
}

bool CheckLauncherExecutable(const TChannelFiles& channel, std::string* error) {
    const std::string launcher = update::LauncherExecutableFile();
    auto found = std::find_if(channel.files->begin(), channel.files->end(),
                              [&](const TSourceFile& file) { return file.name == launcher; });
    // A listing without the launcher passes; only a listed one needs the bit.
    if (found != channel.files->end() && !found->executable) {
        *error = PrintableName(found->path) +
                 ": the launcher's own program has no execute permission (chmod +x), so every installed launcher "
                 "would replace itself with one that cannot start";
        return false;
    }
    return true;
}

}  // namespace publish
