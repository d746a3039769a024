// Update lists (manifests) and the small JSON reader under them.
//
// The reader builds a tree in memory and is deliberately lenient in a few
// places (strtod number syntax in the C locale, control bytes in strings,
// \u escapes above 127 read as '?'); it reports no position. Nesting is
// limited to 32 enclosing arrays and objects. Any thread; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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
};

// True when `text` is a valid list. On failure `*error` is one of
// "the manifest is not JSON" (*manifest untouched),
// "the manifest has no files" (version and executable filled, no files),
// "a file entry of the manifest is incomplete" (partly filled, not for use).
// `*error` is written only on failure.
[[nodiscard]] bool ParseManifest(const std::string& text, TManifest* manifest, std::string* error);

}  // namespace update

struct TJsonValue {
    enum TKind { NUL = 0, BOOLEAN = 1, NUMBER = 2, STRING = 3, ARRAY = 4, OBJECT = 5 };
    TKind kind = NUL;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<TJsonValue> array;
    std::vector<std::pair<std::string, TJsonValue>> object;
};

struct TJsonReader {
    const std::string* text = nullptr;
    size_t position = 0;
};

// Reads one value at the reader's position into `*value` and moves past it.
// The top-level call passes depth 0.
[[nodiscard]] bool ParseJsonValue(TJsonReader& reader, TJsonValue* value, int depth);

// Reads one string literal at the position, appending its bytes to `*out`.
[[nodiscard]] bool ParseJsonString(TJsonReader& reader, std::string* out);

// The value of the first member whose key equals `key` byte for byte; null
// when there is none or the node is no object.
const TJsonValue* FindMember(const TJsonValue& object, const char* key);
