// The packed files of one channel folder, under "files/", and the index that
// lets a republish reuse them instead of packing again.
//
// A packed file is stored at update::PackedFileUrl(its SHA-256), so equal content is
// stored once and a name never changes meaning. The tool's own bookkeeping
// (the index, packing and staging temporaries, the lock) lives in the
// channel's ".brevarn-publish/" folder, which a web server must not serve
// (every name that starts with a dot is refused by the configuration the
// README gives). The index (plain text, replaced atomically) maps (unpacked
// hash, preset) to the packed file made from it; it is only a cache: every
// entry is checked against the file on disk before it is used, and a lost or
// damaged index only costs packing time. One publisher per channel folder at
// a time (see LockForPublishing).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "tools/publish/pack.h"
#include "update/server_layout.h"

namespace publish {

// Key: (unpacked hash, preset).
using TPackedIndex = std::map<std::pair<std::string, int>, TPackedFile>;

// "<channel>/.brevarn-publish", the tool's bookkeeping folder.
std::string BookkeepingFolder(const std::string& channelFolder);

// The index of the channel folder; missing or unreadable gives an empty index,
// malformed lines are skipped.
TPackedIndex LoadIndex(const std::string& channelFolder);

[[nodiscard]] bool SaveIndex(const std::string& channelFolder, const TPackedIndex& index, std::string* error);

// True when the packed file that `entry` describes is on disk with the right
// size and SHA-256.
bool PackedFileIntact(const std::string& channelFolder, const TPackedFile& entry);

// The name of a temporary for worker `worker` while packing (in the
// bookkeeping folder); such leftovers are removed by RemoveLeftovers.
std::string PackingTemporary(const std::string& channelFolder, int worker);

// Where a new list, signature or stamp named `name` waits for its turn.
std::string StagingPath(const std::string& channelFolder, const std::string& name);

// Removes what a publisher that was killed left in the bookkeeping folder:
// packing temporaries (of files and chunks), staged lists, signatures and
// stamps, and the packing temporaries of earlier versions under "files/".
// REQUIRES: the caller holds the channel's publisher lock, so none is in use.
void RemoveLeftovers(const std::string& channelFolder);

// Removes every packed file under "files/" whose url is not in `keep` and
// empty subfolders. Other files are left alone.
// REQUIRES: the bookkeeping folder exists.
// `*removed` counts the packed files removed.
[[nodiscard]] bool PrunePackedFiles(const std::string& channelFolder, const std::set<std::string>& keep,
                                    size_t* removed, std::string* error);

// Removes from update::ServerFolder(channel, kind)'s "<two hex digits>/"
// subfolders every file whose url is one of `kind` as the tool writes it
// (update::IsServerUrl) and not in `keep`, and the subfolders that become
// empty; anything else stays. A missing folder has nothing to remove.
// `*removed` counts the files removed.
[[nodiscard]] bool PruneContentFolder(const std::string& channelFolder, update::TServerKind kind,
                                      const std::set<std::string>& keep, size_t* removed, std::string* error);

}  // namespace publish
