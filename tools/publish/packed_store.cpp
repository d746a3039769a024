/*
 * Keeps the text index of packed files and clears out files that are no longer wanted. LoadIndex
 * gives a map that the publisher fills while packing and hands back to SaveIndex; PackedFileIntact
 * decides whether an entry may be reused. Pruning removes leftovers first, then walks the
 * subfolders and deletes what the caller's set of urls does not name. No state is held between
 * calls, so exclusion rests on the publisher's lock.
 */
#include "tools/publish/packed_store.h"

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "crypto/hash_text.h"
#include "platform/disk.h"
#include "tools/publish/file_io.h"
#include "update/server_layout.h"

namespace publish {

namespace {

// LoadIndex has no special case for this line: "#" is read as the hash, the next word is no
// number, so the extraction fails and the line is skipped.
constexpr char INDEX_HEADER[] = "# brevarn-publish packed-file index: unpackedhash unpackedsize preset packedhash packedsize\n";
constexpr char PACKING_PREFIX[] = "packing-";
constexpr char STAGED_PREFIX[] = "staged-";
// Where earlier versions kept the index and the packing temporaries: inside
// "files/", where a web server would serve them.
constexpr char OLD_INDEX[] = "/index";
constexpr char OLD_PACKING_PREFIX[] = ".packing-";

// lstat does not follow links, so a symbolic link to a folder is not a folder here and pruning
// does not descend through it.
bool IsFolder(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string BookkeepingFolder(const std::string& channelFolder) {
    return channelFolder + "/.brevarn-publish";
}

TPackedIndex LoadIndex(const std::string& channelFolder) {
    TPackedIndex index;
    std::string text;
    std::string ignored;
    // The old place is read only when the new one cannot be, so a channel last published by an
    // earlier version keeps its index.
    if (!ReadWholeFile(BookkeepingFolder(channelFolder) + "/index", &text, &ignored) &&
        !ReadWholeFile(update::ServerFolder(channelFolder, update::TServerKind::PACKED_FILE) + OLD_INDEX, &text,
                       &ignored)) {
        return index;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        TPackedFile entry;
        int preset = -1;
        std::string rest;
        // Exactly five fields: a sixth word makes the line malformed. When two lines share hash
        // and preset, the later one wins.
        if (fields >> entry.unpackedHash >> entry.unpackedSize >> preset >> entry.packedHash >> entry.packedSize &&
            !(fields >> rest) && update::IsHashText(entry.unpackedHash) && update::IsHashText(entry.packedHash) &&
            preset >= 0 && preset <= 9) {
            index[{entry.unpackedHash, preset}] = entry;
        }
    }
    return index;
}

bool SaveIndex(const std::string& channelFolder, const TPackedIndex& index, std::string* error) {
    std::string text = INDEX_HEADER;
    for (const auto& [key, entry] : index) {
        // The preset comes from the key, and the field order must stay the one LoadIndex reads.
        text += entry.unpackedHash + " " + std::to_string(entry.unpackedSize) + " " + std::to_string(key.second) +
                " " + entry.packedHash + " " + std::to_string(entry.packedSize) + "\n";
    }
    std::string path = BookkeepingFolder(channelFolder) + "/index";
    std::string current;
    std::string ignored;
    // An index whose text is unchanged is not rewritten. The old index is removed only after this
    // step succeeds, so a failure here leaves it for LoadIndex to fall back on.
    if (!(ReadWholeFile(path, &current, &ignored) && current == text) &&
        !ReplaceFile(path, path + ".tmp", text, 0644, error)) {
        return false;
    }
    (void)disk::RemoveNativeFile(update::ServerFolder(channelFolder, update::TServerKind::PACKED_FILE) + OLD_INDEX);
    return true;
}

// Any failure counts as not intact, which makes the caller obtain the packed file anew. A symbolic
// link fails too, whatever it points to. The size is compared again after hashing because the file
// could change between lstat and the read.
bool PackedFileIntact(const std::string& channelFolder, const TPackedFile& entry) {
    std::string hash;
    uint64_t size = 0;
    std::string ignored;
    std::string path = channelFolder + "/" + update::PackedFileUrl(entry.packedHash);
    struct stat info {};
    // The size is compared first so that a wrong file is not read at all.
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<uint64_t>(info.st_size) == entry.packedSize && HashFile(path, &hash, &size, &ignored) &&
           hash == entry.packedHash && size == entry.packedSize;
}

// One name per worker, so workers packing at the same time do not write to the same file.
std::string PackingTemporary(const std::string& channelFolder, int worker) {
    return BookkeepingFolder(channelFolder) + "/" + PACKING_PREFIX + std::to_string(worker);
}

std::string StagingPath(const std::string& channelFolder, const std::string& name) {
    return BookkeepingFolder(channelFolder) + "/" + STAGED_PREFIX + name;
}

void RemoveLeftovers(const std::string& channelFolder) {
    const std::pair<std::string, std::vector<const char*>> places[] = {
        {BookkeepingFolder(channelFolder), {PACKING_PREFIX, STAGED_PREFIX}},
        {update::ServerFolder(channelFolder, update::TServerKind::PACKED_FILE), {OLD_PACKING_PREFIX}},
    };
    for (const auto& [folder, prefixes] : places) {
        std::vector<std::string> names;
        std::string ignored;
        // A folder that cannot be listed, such as one not made yet, is passed over: this cleanup
        // never fails its caller.
        if (!FolderNames(folder, &names, &ignored)) {
            continue;
        }
        for (const std::string& name : names) {
            for (const char* prefix : prefixes) {
                // Temporaries are files; anything else at such a name is
                // not the publisher's and stays.
                if (name.starts_with(prefix)) {
                    (void)disk::RemoveFile(disk::Wide(folder + "/" + name));
                }
            }
        }
    }
}

bool PrunePackedFiles(const std::string& channelFolder, const std::set<std::string>& keep, size_t* removed,
                      std::string* error) {
    // These have to go separately, since the pruning below enters only two-digit subfolders and
    // the old temporaries lie directly under "files/".
    RemoveLeftovers(channelFolder);
    return PruneContentFolder(channelFolder, update::TServerKind::PACKED_FILE, keep, removed, error);
}

// An empty `keep` removes every file of this kind. On failure the files already removed stay
// removed and counted, and a later call carries on with the rest.
bool PruneContentFolder(const std::string& channelFolder, update::TServerKind kind, const std::set<std::string>& keep,
                        size_t* removed, std::string* error) {
    *removed = 0;
    const std::string root = update::ServerFolder(channelFolder, kind);
    if (!disk::ExistsNative(root)) {
        return true;
    }
    std::vector<std::string> names;
    if (!FolderNames(root, &names, error)) {
        return false;
    }
    for (const std::string& name : names) {
        std::string folder = root + "/" + name;
        if (!update::IsHexText(name, 2) || !IsFolder(folder)) {
            continue;
        }
        std::vector<std::string> files;
        if (!FolderNames(folder, &files, error)) {
            return false;
        }
        for (const std::string& file : files) {
            // Rebuilt in the form `keep` holds, for example "files/ab/" and the file name; a
            // different spelling would make a wanted file look unused.
            const std::string url = std::string(update::ServerFolderName(kind)) + "/" + name + "/" + file;
            if (!update::IsServerUrl(url, kind) || keep.count(url) != 0) {
                continue;
            }
            if (!disk::RemoveNativeFile(folder + "/" + file)) {
                *error = SystemError(folder + "/" + file, "cannot be removed");
                return false;
            }
            ++*removed;
        }
        (void)disk::RemoveEmptyNativeFolder(folder);  // only succeeds once the folder is empty
    }
    return true;
}

}  // namespace publish
