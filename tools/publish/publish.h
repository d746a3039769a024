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
// A list that changes gets a `sequence` above the previous one and never below
// the milliseconds since 1970 (UTC) at publishing, nor below a floor the
// caller gives, so a server folder rebuilt from scratch still publishes lists that
// every launcher that installed an earlier one accepts.
//
// A dry run does everything but write: it reads the server folder, packs new
// content into a private temporary folder outside it, and reports what the
// release would change and cost, byte for byte what the real release then
// writes; the server folder stays as it was (no lock is taken, no
// bookkeeping is made).
//
// One publisher per channel folder: each call holds an exclusive lock on the
// folders it writes and refuses when another process holds one. Calls on
// separate folders are independent; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/publish/chunk_store.h"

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
    bool allowEmpty = false; // publish a list without files (refused otherwise)
    // The lowest `sequence` a changed list gets, for a studio whose clock
    // cannot be trusted; at most MAX_SEQUENCE_FLOOR.
    uint64_t sequenceFloor = 0;
    bool dryRun = false;     // write nothing; report what would change
    // Files of at least this many bytes also get chunks and a chunk index
    // (see tools/publish/chunk_store.h); 0: no file does.
    uint64_t chunkThreshold = DEFAULT_CHUNK_THRESHOLD;
    // Unpack every reused chunk to check it (see tools/publish/chunk_store.h).
    bool fullCheck = false;
    // Files and folders left out of the list, patterns matched against names
    // relative to `sourceDir` (see MatchesExclude in source_tree.h).
    std::vector<std::string> excludes;
    // Publish over lists signed by another key than `keyPath`'s (refused
    // otherwise): the studio moves to a new key on purpose.
    bool newKey = false;
    // 0 to 100: a changed list goes beside the current one as the channel's
    // next list, offered to that share of installs through the rollout file
    // at `rolloutFile` (tools/publish/rollout.h); the current list, signature
    // and stamp text stay. -1: the list goes in place of the current one.
    int rolloutPercent = -1;
    bool predownload = false;  // the rollout asks the others to fetch ahead
    std::string rolloutFile;
};

// The largest count a list holds exactly (the launcher reads numbers as
// doubles).
inline constexpr uint64_t MAX_SEQUENCE_FLOOR = (uint64_t{1} << 53) - 1;

struct TChannelReport {
    size_t files = 0;         // entries in the list
    size_t packed = 0;        // files packed in this call (in a dry run: that would be packed)
    // Of those, files whose packing a dry run before made and this call took
    // from its cache (see tools/publish/pack_cache.h); a dry run counts the
    // ones it found there from a dry run before it.
    size_t packedByDryRun = 0;
    size_t reused = 0;        // files whose packed form was already on the server
    size_t pruned = 0;        // packed files removed by prune (a dry run prunes nothing)
    // Chunks of the files at or above the chunk threshold: packed in this call
    // (a dry run: that would be), already in the folder, chunk indexes
    // written (that would be), and chunks and indexes removed by prune.
    size_t chunksPacked = 0;
    size_t chunksReused = 0;
    size_t chunkIndexes = 0;
    size_t chunksPruned = 0;
    // Entries against the list in place: new names, names whose content or
    // execute bit changed, names no longer listed. Without a readable list in
    // place every entry is added.
    size_t added = 0;
    size_t changed = 0;
    size_t removed = 0;
    // The same entries by name (see tools/publish/change_count.h).
    std::vector<std::string> addedNames;
    std::vector<std::string> changedNames;
    std::vector<std::string> removedNames;
    // Packed bytes a player downloads: one whose install matches the list in
    // place (the entries added or with other content, a changed file with
    // chunks as its index and the chunks the installed one lacks), and a new
    // player. `updateBytesAtMost`: an old file's chunks were unknown, so
    // `updateBytes` is the most the update may cost.
    uint64_t updateBytes = 0;
    uint64_t installBytes = 0;
    bool updateBytesAtMost = false;
    // What a client fetches that changed (or, in a dry run, would change).
    bool listChanged = false;
    bool signatureChanged = false;
    bool stampChanged = false;
    // System files left out of the list (IsSystemFile), relative names.
    std::vector<std::string> leftOut;
    // Version control folders left out (IsVersionControlName), and files and
    // folders that matched an exclude pattern, relative names.
    std::vector<std::string> versionControl;
    std::vector<std::string> excluded;
    // Sentences for the studio about a release that is published but may not
    // be what it meant.
    std::vector<std::string> warnings;
    // The list went (in a dry run: would go) beside the current one as the
    // channel's next list, for the rollout's share of installs; everyone
    // else keeps `currentVersion`. The figures above are a player's of it.
    bool next = false;
    std::string currentVersion;
};

// Refused before anything is written, besides bad entries and options: a
// list in place whose signature `keyPath`'s key did not make, unless
// `newKey` (the text names both keys' fingerprints and --new-key), and a
// launcher bundle executable without its execute bit. The public half of
// the key that signs is kept in the channel's bookkeeping folder, so that a
// later refusal can name it.
// On failure `*error` names the option or the file and the reason, and
// nothing of the channel's published state (list, signature, stamp) has
// changed, unless renaming them into place failed half-way (a failing disk),
// which the text then says.
[[nodiscard]] bool PublishChannel(const TChannelOptions& options, TChannelReport* report, std::string* error);

struct TReleaseOptions {
    std::string keyPath;
    std::string passphraseFile;
    std::string programSource;   // -> update::ServerChannelFolder(root, update::PROGRAM_ROW)
    std::string gameDataSource;  // -> update::ServerChannelFolder(root, update::GAME_DATA_ROW)
    std::string root;
    std::string version;
    std::string executable;      // goes into the program list; a file at the top of programSource
    int preset = 6;
    bool prune = false;
    TProgressFunction progress;
    int jobs = 0;
    TPlacedFunction placed;
    bool allowEmptyProgram = false;   // an empty program folder is refused otherwise
    bool allowEmptyGameData = false;  // an empty game data folder is refused otherwise
    // Refuse an empty `executable`, naming the fix: the command line sets it
    // unless --no-executable says that the lists really name no program.
    bool requireExecutable = false;
    uint64_t sequenceFloor = 0;
    bool dryRun = false;
    uint64_t chunkThreshold = DEFAULT_CHUNK_THRESHOLD;
    bool fullCheck = false;
    std::vector<std::string> excludes;  // for both source folders
    bool newKey = false;
    // 0 to 100: a staged rollout (TChannelOptions::rolloutPercent) of the
    // channels that change; -1: an ordinary release, refused while a
    // rollout is in place (it is promoted, or replaced by a release with a
    // share).
    int rolloutPercent = -1;
    bool predownload = false;
};

// Both channels, all or nothing: every source entry of both is checked, and
// both are packed and signed, before either channel's list changes. Refused
// before anything is written, each refusal naming the fix: an empty channel
// (unless allowed), no executable (with `requireExecutable`), an executable that
// is not a file of the program folder with its execute bit, and what
// PublishChannel refuses (another key, a launcher without execute bit). A program folder
// without the launcher bundle's executable (update::LauncherExecutableFile)
// is published with a warning in `program->warnings`: a studio may ship the
// launcher another way. On failure `*error` names the option or the file and
// the reason.
[[nodiscard]] bool PublishRelease(const TReleaseOptions& options, TChannelReport* program,
                                  TChannelReport* gameData, std::string* error);

// RSA-3072, exponent 65537: writes prefix + ".pem" (private, mode 0600 from
// its creation; encrypted with AES-256 when `passphraseFile` is not empty),
// prefix + ".pub" (the form BREVARN_SIGNING_KEY takes) and prefix + ".pub.pem".
// Refuses, before generating anything, a prefix whose folder does not exist,
// a prefix that names a folder (ends in "/" or is an existing folder, which
// would make hidden files such as "keys/.pem"), and never overwrites or
// writes through any existing file or link.
[[nodiscard]] bool GenerateKey(const std::string& prefix, const std::string& passphraseFile, std::string* error);

}  // namespace publish
