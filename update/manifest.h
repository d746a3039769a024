// Update lists (manifests), read with the JSON reader of update/json.h.
// Any thread; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace update {

// Where a large file's chunk index lies, for launchers that rebuild the file
// from the chunks they already have instead of fetching it whole: the
// "chunks" member of a file entry names the whole index in one text
// (chunking/chunk_index.h), the "chunktree" member the same chunks as a tree
// of groups (chunking/chunk_tree.h), whose cost follows the change. Both have
// the same three keys; the list's signature covers each through its hash and
// size.
struct TChunks {
    std::string index;      // relative to the channel folder, as a file's url
    std::string indexhash;  // SHA-256 of the index text, 64 lowercase hex digits
    uint64_t indexsize = 0; // bytes of the index text, above 0
};

struct TFile {
    std::string url;
    std::string localfile;
    std::string packedhash;
    std::string unpackedhash;
    uint64_t packedsize = 0;
    uint64_t unpackedsize = 0;
    bool executable = false;
    // Set when the entry has a well-formed "chunks" member. A malformed one is
    // ignored as launchers without chunk support ignore the whole member: the
    // entry still installs the whole packed file, which every list names.
    bool hasChunks = false;
    TChunks chunks;
    // The same for a well-formed "chunktree" member; launchers that know
    // only "chunks" ignore it.
    bool hasChunkTree = false;
    TChunks chunkTree;
};

struct TManifest {
    std::string version;
    std::string executable;
    std::vector<TFile> files;
    // Grows with every changed list of a channel; 0 when the list has none.
    // An installed list is never replaced by one with a lower sequence.
    uint64_t sequence = 0;
    // The channel's server folder name without "/"; empty when the list has
    // none. A list is installed only for the channel it names.
    std::string channel;
};

// True when `text` is a valid list. On failure `*error` is one of
// "the manifest is not JSON" (*manifest untouched),
// "the manifest has no files" (version and executable filled, no files),
// "a file entry of the manifest is incomplete" (partly filled, not for use).
// `*error` is written only on failure.
[[nodiscard]] bool ParseManifest(const std::string& text, TManifest* manifest, std::string* error);

}  // namespace update
