// What a new list changes for players, against the list in place: the
// entries added, changed and removed, by name, and the packed bytes a player
// fetches, counted as the launcher fetches them.
//
// A player of the previous release fetches each added file whole and each
// changed file either whole or, where the new entry names a chunk index and
// the old file is installed at its name, as that index plus the chunks the
// installed file lacks (each distinct chunk once). What the installed file
// holds is read from the chunk index the list in place names for it; a
// changed file whose old entry had no index that can still be read is
// counted at the most it can cost (the index and every distinct chunk), and
// the report says the figure is an upper bound. A new player fetches every
// file whole. The figures are the same whether the call is a dry run or not.
//
// Any thread; reads the channel folder, writes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chunking/chunk_index.h"
#include "update/manifest.h"

namespace publish {

struct TChanges {
    std::vector<std::string> added;    // names new in the list, in list order
    std::vector<std::string> changed;  // names whose content or execute bit changed
    std::vector<std::string> removed;  // names no longer listed, in the old list's order
    uint64_t updateBytes = 0;          // packed bytes a player of the list in place fetches
    uint64_t installBytes = 0;         // packed bytes a new player fetches
    // Some changed file's chunk road could not be counted exactly:
    // `updateBytes` is then the most it may cost.
    bool updateBytesAtMost = false;
};

// The chunk index of each chunked file of the new list, by the index's hash.
using TNewIndexes = std::map<std::string, const chunking::TChunkIndex*>;

// `oldList` is the list in place (empty or unreadable: every entry is added);
// `channelFolder` holds the chunk indexes it names; `newIndexes` covers every
// entry of `manifest` that names chunks.
TChanges CountChanges(const std::string& channelFolder, const update::TManifest& manifest,
                      const TNewIndexes& newIndexes, const std::string& oldList);

}  // namespace publish
