// Update lists (manifests), read with the JSON reader of update/json.h.
// Any thread; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace update {

struct TFile {
    std::string url;
    std::string localfile;
    std::string packedhash;
    std::string unpackedhash;
    uint64_t packedsize = 0;
    uint64_t unpackedsize = 0;
    bool executable = false;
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
