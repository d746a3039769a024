// Publishing: signing keys, packed files, signed update lists, releases.
//
// The studio's half of the update system. A channel is published from a
// source folder (the files exactly as they must be installed) into a server
// folder: content-addressed LZMA-alone files under "files/", the update list,
// its signature (list name + ".sig") and the stamp, the SHA-256 of list and
// signature together, which changes whenever a client's saved copy of them
// would no longer be the server's. Every source entry is checked first; then
// every channel is packed, listed, signed and checked with the launcher's own
// verifier, parser and unpacker while the new list, signature and stamp wait
// in the channel's bookkeeping folder; only then are they renamed into place,
// every list and signature first (game data before program, each list before
// its signature) and the stamps last, so a client that saved a channel never
// sees a stamp whose list is not complete. A channel whose files did not
// change keeps its list, signature and stamp (and so its version).
//
// One publisher per channel folder: each call holds an exclusive lock on the
// folders it writes and refuses when another process holds one. Calls on
// separate folders are independent; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace publish {

// Where hashing or packing stands; `what` is "hashing " or "packing " and the
// channel's label. Bytes count source (unpacked) bytes.
struct TProgress {
    std::string what;
    uint64_t filesDone = 0;
    uint64_t filesTotal = 0;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
};

// Called on the calling thread about ten times a second while hashing or
// packing, and once at the end of each with the final counts.
using TProgressFunction = std::function<void(const TProgress&)>;

// Test seam: called with the path of each list, signature or stamp right
// after it was renamed into place.
using TPlacedFunction = std::function<void(const std::string&)>;

struct TChannelOptions {
    std::string keyPath;     // private key, PEM
    std::string passphraseFile;  // the key's passphrase, when it is encrypted; may be empty
    std::string sourceDir;   // files as they must be installed
    std::string outDir;      // the channel's server folder
    std::string listName;    // e.g. "package.json"
    std::string stampName;   // e.g. "package.json.version"
    std::string version;     // "version" of the list
    std::string executable;  // "executable" of the list; may be empty
    std::string label;       // the channel in progress reports; empty: the list name
    // "channel" of the list: the server folder name without "/"; empty means
    // the channel whose list name `listName` is, if any.
    std::string channel;
    int preset = 6;          // LZMA preset 0..9
    bool prune = false;      // remove packed files the new list no longer names
    TProgressFunction progress;  // may be empty
    int jobs = 0;            // packing threads; 0: one per processor, as memory allows
    TPlacedFunction placed;  // may be empty
};

struct TChannelReport {
    size_t files = 0;         // entries in the list
    size_t packed = 0;        // files packed in this call
    size_t reused = 0;        // files whose packed form was already on the server
    size_t pruned = 0;        // packed files removed by prune
    bool listChanged = false; // the list (and so the stamp) changed
};

// On failure `*error` names the option or the file and the reason, and
// nothing of the channel's published state (list, signature, stamp) has
// changed, unless renaming them into place failed half-way (a failing disk),
// which the text then says.
[[nodiscard]] bool PublishChannel(const TChannelOptions& options, TChannelReport* report, std::string* error);

struct TReleaseOptions {
    std::string keyPath;
    std::string passphraseFile;
    std::string programSource;   // -> <root>/launcher/brevarn-mac-current/
    std::string gameDataSource;  // -> <root>/launcher/assets-current/
    std::string root;
    std::string version;
    std::string executable;      // goes into the program list; a file at the top of programSource
    int preset = 6;
    bool prune = false;
    TProgressFunction progress;
    int jobs = 0;
    TPlacedFunction placed;
};

// Both channels, all or nothing: every source entry of both is checked, and
// both are packed and signed, before either channel's list changes. On
// failure `*error` names the option or the file and the reason.
[[nodiscard]] bool PublishRelease(const TReleaseOptions& options, TChannelReport* program,
                                  TChannelReport* gameData, std::string* error);

// RSA-3072, exponent 65537: writes prefix + ".pem" (private, mode 0600 from
// its creation; encrypted with AES-256 when `passphraseFile` is not empty),
// prefix + ".pub" (the form BREVARN_SIGNING_KEY takes) and prefix + ".pub.pem".
// Refuses, before generating anything, a prefix whose folder does not exist,
// and never overwrites or writes through any existing file or link.
[[nodiscard]] bool GenerateKey(const std::string& prefix, const std::string& passphraseFile, std::string* error);

}  // namespace publish
