// Publishing: signing keys, packed files, signed update lists, releases.
//
// The studio's half of the update system. A channel is published from a
// source folder (the files exactly as they must be installed) into a server
// folder: content-addressed LZMA-alone files under "files/", the update list,
// its signature (list name + ".sig") and the stamp, which changes exactly when
// the list changes. Packed files come first, then list and signature, the
// stamp last, each under a temporary name renamed into place, so a client
// never sees a stamp whose list is incomplete. Everything is checked with the
// launcher's own verifier, parser and unpacker before success is reported.
// Not thread-safe with respect to one output folder; separate folders are
// independent.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace publish {

struct TChannelOptions {
    std::string keyPath;     // private key, PEM
    std::string sourceDir;   // files as they must be installed
    std::string outDir;      // the channel's server folder
    std::string listName;    // e.g. "package.json"
    std::string stampName;   // e.g. "package.json.version"
    std::string version;     // "version" of the list
    std::string executable;  // "executable" of the list; may be empty
    int preset = 6;          // LZMA preset 0..9
    bool prune = false;      // remove packed files the new list no longer names
    // Called with (bytes packed so far, bytes to pack) on the calling thread,
    // about ten times a second while packing; may be empty.
    std::function<void(unsigned long long, unsigned long long)> progress;
    int jobs = 0;            // packing threads; 0: one per processor, as memory allows
};

struct TChannelReport {
    size_t files = 0;         // entries in the list
    size_t packed = 0;        // files packed in this call
    size_t reused = 0;        // files whose packed form was already on the server
    size_t pruned = 0;        // packed files removed by prune
    bool listChanged = false; // the list (and so the stamp) changed
};

// On failure `*error` names the file and the reason, and nothing of the
// channel's published state (list, signature, stamp) has changed.
[[nodiscard]] bool PublishChannel(const TChannelOptions& options, TChannelReport* report, std::string* error);

struct TReleaseOptions {
    std::string keyPath;
    std::string programSource;   // -> <root>/launcher/brevarn-mac-current/
    std::string gameDataSource;  // -> <root>/launcher/assets-current/
    std::string root;
    std::string version;
    std::string executable;      // goes into the program list
    int preset = 6;
    bool prune = false;
    std::function<void(unsigned long long, unsigned long long)> progress;
    int jobs = 0;
};

// Both channels; every source entry of both is checked before either channel
// is written. On failure `*error` names the file and the reason.
[[nodiscard]] bool PublishRelease(const TReleaseOptions& options, TChannelReport* program,
                                  TChannelReport* gameData, std::string* error);

// RSA-3072, exponent 65537: writes prefix + ".pem" (private, mode 0600),
// prefix + ".pub" (the form BREVARN_SIGNING_KEY takes) and prefix + ".pub.pem".
// Refuses to overwrite any existing file.
[[nodiscard]] bool GenerateKey(const std::string& prefix, std::string* error);

}  // namespace publish
