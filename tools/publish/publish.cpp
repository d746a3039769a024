#include "tools/publish/publish.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crypto/hash_text.h"
#include "crypto/sha256.h"
#include "platform/disk.h"
#include "tools/publish/change_count.h"
#include "tools/publish/file_io.h"
#include "tools/publish/list_json.h"
#include "tools/publish/pack_cache.h"
#include "tools/publish/pack.h"
#include "tools/publish/packed_store.h"
#include "tools/publish/release_rules.h"
#include "tools/publish/rollout.h"
#include "tools/publish/run_tasks.h"
#include "tools/publish/signing.h"
#include "tools/publish/source_tree.h"
#include "update/channels.h"
#include "update/layout.h"
#include "update/manifest.h"
#include "update/rollout.h"
#include "update/server_layout.h"
#include "update/state.h"

namespace publish {

namespace {

// A channel whose options, key and source folder have been checked; nothing
// has been written yet.
struct TPrepared {
    TChannelOptions options;
    TSigningKey key;
    std::vector<TSourceFile> files;
    TLeftOut leftOut;
    bool gameData = false;
};

// The three files a client fetches, in the order they are put in place.
enum TPublished { LIST, SIGNATURE, STAMP, PUBLISHED_COUNT };

// The name of published file `kind` of a channel.
std::string PublishedName(const TChannelOptions& options, int kind) {
    return kind == LIST ? options.listName : kind == SIGNATURE ? options.listName + ".sig" : options.stampName;
}

// A channel packed, listed, signed and checked, whose new list, signature and
// stamp wait in the bookkeeping folder for their turn.
struct TStaged {
    const TPrepared* prepared = nullptr;
    update::TManifest manifest;
    std::string paths[PUBLISHED_COUNT];   // where the server serves them
    std::string staging[PUBLISHED_COUNT]; // where they wait
    std::string texts[PUBLISHED_COUNT];
    bool replace[PUBLISHED_COUNT] = {};   // differs from what is in place
    std::set<std::string> urls;
    std::set<std::string> chunkUrls;  // chunks and chunk indexes the list names
    TPackedIndex index;
    TChannelReport counts;
    // As the channel's next list (TChannelOptions::rolloutPercent): its
    // entry of the rollout file.
    update::TRolloutChannel next;
};

// One distinct content of the source folder and its packed file.
struct TContent {
    size_t file = 0;  // the first source file with this content
    TPackedFile packed;
    bool candidate = false;  // the index names a packed file for it
    bool packedNow = false;
    bool cached = false;  // packed by a dry run before, taken from its cache
};

// One packing thread per processor, but no more than half the memory holds.
int PackingJobs(int requested, int preset) {
    if (requested > 0) {
        return requested;
    }
    uint64_t jobs = std::max(1u, std::thread::hardware_concurrency());
    uint64_t perJob = EncoderMemory(preset) + (64u << 20);
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) {
        uint64_t budget = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2;
        jobs = std::min(jobs, std::max<uint64_t>(1, budget / perJob));
    }
    return static_cast<int>(jobs);
}

bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name != update::ServerFolderName(update::TServerKind::PACKED_FILE) && name[0] != '.' &&
           name.find('/') == std::string::npos && IsValidUtf8(name);
}

bool CheckOptions(const TChannelOptions& options, std::string* error) {
    if (options.preset < 0 || options.preset > 9) {
        *error = "preset " + std::to_string(options.preset) + ": not between 0 and 9";
        return false;
    }
    if (options.sourceDir.empty() || options.outDir.empty()) {
        *error = "a source folder and an output folder are both needed";
        return false;
    }
    if (!IsPlainFileName(options.listName) || !IsPlainFileName(options.stampName) ||
        options.stampName == options.listName || options.stampName == options.listName + ".sig") {
        *error = "list \"" + PrintableName(options.listName) + "\", stamp \"" + PrintableName(options.stampName) +
                 "\": need two different plain file names (not \"files\", not starting with \".\")";
        return false;
    }
    if (!IsValidUtf8(options.version) || !IsValidUtf8(options.executable)) {
        *error = "version \"" + PrintableName(options.version) + "\", executable \"" +
                 PrintableName(options.executable) + "\": not valid UTF-8";
        return false;
    }
    if (options.sequenceFloor > MAX_SEQUENCE_FLOOR) {
        *error = "sequence floor " + std::to_string(options.sequenceFloor) + ": above " +
                 std::to_string(MAX_SEQUENCE_FLOOR) + ", the largest count a list holds exactly";
        return false;
    }
    for (const std::string& pattern : options.excludes) {
        std::string reason;
        if (!CheckExcludePattern(pattern, &reason)) {
            *error = "--exclude \"" + PrintableName(pattern) + "\": " + reason;
            return false;
        }
    }
    if (disk::EnclosesNative(options.sourceDir, options.outDir)) {
        *error = options.outDir + ": lies inside the source folder " + options.sourceDir +
                 ", which would publish the server's own files";
        return false;
    }
    return true;
}

// The public half of the key that last published into a channel folder,
// kept in its bookkeeping: a signature tells only whether a given key made
// it, so this is how a refusal can name the key in place.
std::string KeyRecordPath(const std::string& channelFolder) {
    return BookkeepingFolder(channelFolder) + "/signing-key.pub";
}

// Refuses to publish over a list in place that `key` did not sign, unless
// the studio says it changes keys: every launcher built to trust only the
// key in place would refuse the new lists, and with them every later update.
// A list whose signature fails although the recorded key is `key` is a
// release of this key only partly in place (or damaged), which publishing
// again mends.
bool CheckSameKey(const TPrepared& p, std::string* error) {
    const std::string& out = p.options.outDir;
    const std::string listPath = out + "/" + p.options.listName;
    std::string list;
    std::string signature;
    std::string ignored;
    if (p.options.newKey || !ReadWholeFile(listPath, &list, &ignored) ||
        !ReadWholeFile(listPath + ".sig", &signature, &ignored) ||
        LauncherAccepts(p.key, list, update::TrimRight(signature))) {
        return true;
    }
    std::string recordText;
    TSigningKey recorded;
    const bool known =
        ReadWholeFile(KeyRecordPath(out), &recordText, &ignored) && ParsePublicKeyText(recordText, &recorded);
    if (known && KeyFingerprint(recorded) == KeyFingerprint(p.key)) {
        return true;
    }
    const std::string inPlace = known
                                    ? "another key (" + KeyFingerprint(recorded) + ")"
                                    : "another key (its fingerprint is not recorded in " + BookkeepingFolder(out) + ")";
    *error = PrintableName(listPath) + ": signed by " + inPlace + " than --key " + PrintableName(p.options.keyPath) +
             " (" + KeyFingerprint(p.key) +
             "); launchers that trust only the key in place would refuse this and every later release. If you "
             "are changing keys on purpose, give --new-key, once players have a launcher that trusts both keys "
             "(see key rotation in the README)";
    return false;
}

// Checks everything of one channel that can be checked without writing.
// `allowEmptyOption` is the option that lets this channel be empty.
bool Prepare(const TChannelOptions& options, const std::string& allowEmptyOption, TPrepared* prepared,
             std::string* error) {
    prepared->options = options;
    prepared->options.outDir = WithoutTrailingSlashes(options.outDir);
    if (prepared->options.label.empty()) {
        prepared->options.label = options.listName;
    }
    prepared->gameData = options.listName == update::GAME_DATA_ROW.manifestName;
    if (!CheckOptions(prepared->options, error) ||
        !LoadSigningKey(options.keyPath, options.passphraseFile, &prepared->key, error) ||
        !ListSource(options.sourceDir, &prepared->files, error, &prepared->leftOut, options.excludes) ||
        !CheckSameKey(*prepared, error)) {
        return false;
    }
    // An empty list tells every launcher that the channel has no files, and
    // it deletes the ones it installed: almost always a wrong folder.
    if (prepared->files.empty() && !options.allowEmpty) {
        const TLeftOut& leftOut = prepared->leftOut;
        std::string why;
        if (!leftOut.versionControl.empty() || !leftOut.excluded.empty()) {
            why = " (all it holds is left out: system files, version control folders or --exclude)";
        } else if (!leftOut.systemFiles.empty()) {
            why = " (only system files, which are left out)";
        }
        *error = PrintableName(options.sourceDir) + ": no files to publish" + why + ", and an empty " +
                 prepared->options.label +
                 " list makes every launcher delete the files it installed; name the right folder, or give " +
                 allowEmptyOption + " if the channel is meant to be empty";
        return false;
    }
    // Game data never holds the launcher's files: CheckNameSet names that.
    return prepared->gameData ||
           CheckLauncherExecutable(TChannelFiles{options.sourceDir, &prepared->files, false}, error);
}

TChannelFiles FilesOf(const TPrepared& p) {
    return TChannelFiles{p.options.sourceDir, &p.files, p.gameData};
}

bool SameManifest(const update::TManifest& a, const update::TManifest& b) {
    if (a.version != b.version || a.executable != b.executable || a.files.size() != b.files.size()) {
        return false;
    }
    for (size_t i = 0; i < a.files.size(); ++i) {
        const update::TFile& x = a.files[i];
        const update::TFile& y = b.files[i];
        if (x.url != y.url || x.localfile != y.localfile || x.packedhash != y.packedhash ||
            x.unpackedhash != y.unpackedhash || x.packedsize != y.packedsize || x.unpackedsize != y.unpackedsize ||
            x.executable != y.executable || x.hasChunks != y.hasChunks || x.chunks.index != y.chunks.index ||
            x.chunks.indexhash != y.chunks.indexhash || x.chunks.indexsize != y.chunks.indexsize ||
            x.hasChunkTree != y.hasChunkTree || x.chunkTree.indexhash != y.chunkTree.indexhash) {
            return false;
        }
    }
    return true;
}

// Reads list and signature back from disk and checks them the way the
// launcher will: the signature with its verifier under the key's public half
// (after the same trimming), the list with its parser, which must read back
// exactly the entries that were written.
bool CheckListFiles(const std::string& listPath, const std::string& signaturePath, const TSigningKey& key,
                    const std::string& expectedText, const update::TManifest& expected, std::string* error) {
    std::string text;
    std::string signature;
    if (!ReadWholeFile(listPath, &text, error) || !ReadWholeFile(signaturePath, &signature, error)) {
        return false;
    }
    if (text != expectedText) {
        *error = listPath + ": does not read back as written";
        return false;
    }
    if (!LauncherAccepts(key, text, update::TrimRight(signature))) {
        *error = signaturePath + ": the launcher's verifier does not accept this signature";
        return false;
    }
    update::TManifest parsed;
    std::string reason;
    if (!update::ParseManifest(text, &parsed, &reason)) {
        *error = listPath + ": the launcher cannot read the list: " + reason;
        return false;
    }
    if (!SameManifest(parsed, expected)) {
        *error = listPath + ": the launcher reads the list differently from what was meant";
        return false;
    }
    return true;
}

bool IsCanonicalSignature(const std::string& text) {
    return text.size() == 769 && text.back() == '\n' && update::IsHexText(text.substr(0, 768), 768);
}

// Reports (what, files done, bytes done) against fixed totals on the calling
// thread; the counters are bumped by the workers.
struct TPhaseProgress {
    TProgress totals;
    std::atomic<uint64_t> files{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> bytesTotal{0};

    std::function<void()> tick(const TProgressFunction& progress) {
        if (!progress) {
            return nullptr;
        }
        return [this, progress] {
            TProgress now = totals;
            now.filesDone = files.load();
            now.bytesDone = bytes.load();
            now.bytesTotal = bytesTotal.load();
            progress(now);
        };
    }
};

// Hashes every source file and groups the files by content.
bool HashSources(const TPrepared& p, int jobs, std::vector<TContent>* contents, std::vector<size_t>* contentOf,
                 std::string* error) {
    std::vector<TPackedFile> hashes(p.files.size());
    TPhaseProgress phase;
    phase.totals.what = "hashing " + p.options.label;
    phase.totals.filesTotal = p.files.size();
    for (const TSourceFile& file : p.files) {
        phase.bytesTotal += file.size;
    }
    auto hash = [&](size_t i, int, std::string* taskError) {
        auto counted = [&](uint64_t bytes) { phase.bytes += bytes; };
        bool hashed = HashFile(p.files[i].path, &hashes[i].unpackedHash, &hashes[i].unpackedSize, taskError, counted);
        ++phase.files;
        return hashed;
    };
    if (!RunTasks(p.files.size(), jobs, hash, phase.tick(p.options.progress), error)) {
        return false;
    }
    std::map<std::string, size_t> byHash;
    contentOf->resize(p.files.size());
    for (size_t i = 0; i < p.files.size(); ++i) {
        auto [at, added] = byHash.emplace(hashes[i].unpackedHash, contents->size());
        if (added) {
            TContent content;
            content.file = i;
            content.packed = hashes[i];
            contents->push_back(content);
        }
        (*contentOf)[i] = at->second;
    }
    return true;
}

// Finds or makes the packed file of every content. A packed file is checked
// with the launcher's own unpacker before it is renamed into place, so a
// client never downloads a file that was not proven to unpack.
// In a dry run packed files are made to learn their sizes and hashes and
// kept in `cache` for the release that follows (or, with no room, removed
// again; with no cache, made in `scratch`); nothing is placed. A release takes what the cache holds, checked, before it
// packs.
bool PackContents(const TPrepared& p, int jobs, const std::string& scratch, TPackCache& cache,
                  std::vector<TContent>* contents, TPackedIndex* index, std::string* error) {
    const TChannelOptions& options = p.options;
    TPhaseProgress phase;
    phase.totals.what = "packing " + options.label;
    phase.totals.filesTotal = contents->size();
    for (TContent& content : *contents) {
        auto known = index->find({content.packed.unpackedHash, options.preset});
        if (known != index->end() && known->second.unpackedSize == content.packed.unpackedSize) {
            content.candidate = true;
            content.packed = known->second;
        } else {
            phase.bytesTotal += content.packed.unpackedSize;
        }
    }
    // Largest first, so that one big file does not run alone at the end.
    std::vector<size_t> order(contents->size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return (*contents)[a].packed.unpackedSize > (*contents)[b].packed.unpackedSize;
    });
    auto packOne = [&](TContent& content, int worker, std::string* taskError) {
        if (content.candidate) {
            if (PackedFileIntact(options.outDir, content.packed)) {
                return true;
            }
            phase.bytesTotal += content.packed.unpackedSize;
        }
        const TSourceFile& source = p.files[content.file];
        TPackedFile made;
        std::string cached;
        if (cache.find(content.packed.unpackedHash, content.packed.unpackedSize, options.preset,
                       PrintableName(source.name), &made, &cached)) {
            phase.bytes += made.unpackedSize;
            const std::string target = options.outDir + "/" + update::PackedFileUrl(made.packedHash);
            if (!options.dryRun && !(MakeFolders(target.substr(0, target.find_last_of('/')), taskError) &&
                                     disk::Rename(disk::Wide(cached), disk::Wide(target)))) {
                if (taskError->empty()) {
                    *taskError = SystemError(target, "cannot be created");
                }
                return false;
            }
            content.packed = made;
            content.packedNow = true;
            content.cached = true;
            return true;
        }
        std::string temporary = !options.dryRun  ? PackingTemporary(options.outDir, worker)
                                : cache.isOpen() ? cache.temporary(worker)
                                                 : scratch + "/packing-" + std::to_string(worker);
        auto progress = [&](uint64_t bytes) { phase.bytes += bytes; };
        if (!PackFile(source.path, options.preset, temporary, &made, progress, taskError)) {
            return false;
        }
        std::string target = options.outDir + "/" + update::PackedFileUrl(made.packedHash);
        bool placed = false;
        if (made.unpackedHash != content.packed.unpackedHash || made.unpackedSize != content.packed.unpackedSize) {
            *taskError = PrintableName(source.path) + ": changed while it was being published";
        } else if (options.dryRun) {
            cache.keep(temporary, made, options.preset);
            placed = true;
        } else if (CheckPackedFile(temporary, PrintableName(source.name), made, taskError) &&
                   MakeFolders(target.substr(0, target.find_last_of('/')), taskError)) {
            placed = disk::RenameNative(temporary, target);
            if (!placed) {
                *taskError = SystemError(target, "cannot be created");
            }
        }
        if (!placed) {
            (void)disk::RemoveNativeFile(temporary);
            return false;
        }
        content.packed = made;
        content.packedNow = true;
        return true;
    };
    auto pack = [&](size_t task, int worker, std::string* taskError) {
        bool packed = packOne((*contents)[order[task]], worker, taskError);
        ++phase.files;
        return packed;
    };
    if (!RunTasks(contents->size(), jobs, pack, phase.tick(options.progress), error)) {
        return false;
    }
    if (options.dryRun) {
        for (TContent& content : *contents) {
            (*index)[{content.packed.unpackedHash, options.preset}] = content.packed;
        }
        return true;
    }
    // The list must never reach the disk before the packed files it names.
    std::set<std::string> folders;
    for (TContent& content : *contents) {
        if (content.packedNow) {
            std::string url = update::PackedFileUrl(content.packed.packedHash);
            folders.insert(options.outDir + "/" + url.substr(0, url.find_last_of('/')));
        }
        (*index)[{content.packed.unpackedHash, options.preset}] = content.packed;
    }
    if (!folders.empty()) {
        folders.insert(update::ServerFolder(options.outDir, update::TServerKind::PACKED_FILE));
    }
    for (const std::string& folder : folders) {
        if (!SyncFolder(folder, error)) {
            return false;
        }
    }
    return true;
}

// The list text to publish. A list whose entries, executable and channel are
// those already published stays exactly as it is, its version and sequence
// included: a new text would change the stamp and make every client fetch it
// and hash every file of the channel again for nothing. Any other list gets a
// sequence above the previous one; the launcher refuses a list whose sequence
// is lower than the one it installed, so a replayed older list cannot
// downgrade it. The sequence is also never below `floor` (the time of
// publishing): a server folder rebuilt from scratch has no previous list, and
// restarting at 1 would lock out every launcher that installed a later one.
std::string ChooseListText(update::TManifest* manifest, bool hadList, const std::string& oldList, uint64_t floor) {
    update::TManifest old;
    std::string ignored;
    const bool parsed = hadList && update::ParseManifest(oldList, &old, &ignored);
    if (parsed) {
        update::TManifest kept = *manifest;
        kept.version = old.version;
        kept.sequence = old.sequence;
        if (ListText(kept) == oldList) {
            *manifest = kept;
            return oldList;
        }
    }
    manifest->sequence = std::max(floor, (parsed ? old.sequence : 0) + 1);
    return ListText(*manifest);
}

void DiscardStaged(const TStaged& staged) {
    for (const std::string& path : staged.staging) {
        if (!path.empty()) {
            (void)disk::RemoveNativeFile(path);
        }
    }
}

// The channel a list names: the option, else the channel whose list name it
// publishes under (empty for a list name of neither channel).
std::string ListChannel(const TChannelOptions& options) {
    if (!options.channel.empty()) {
        return options.channel;
    }
    for (const update::TChannel& channel : update::CHANNELS) {
        if (options.listName == channel.manifestName) {
            return update::ChannelName(channel);
        }
    }
    return std::string();
}

// The milliseconds since 1970 (UTC) now, or the caller's floor when it is
// higher. Milliseconds rather than seconds: each release raises the sequence
// by at least one, so releases published faster than the clock's unit run
// ahead of it, and a folder rebuilt just after them would start below; no
// release is published within a millisecond of the one before.
uint64_t SequenceFloor(const TChannelOptions& options) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return std::max<uint64_t>(options.sequenceFloor, now > 0 ? static_cast<uint64_t>(now) : 0);
}

// A private folder for a dry run's packing, removed with the object.
class TScratchFolder {
public:
    TScratchFolder() = default;
    ~TScratchFolder() {
        if (!path.empty()) {
            (void)disk::RemoveTree(disk::Wide(path));
        }
    }
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    bool make(std::string* error) {
        const char* base = getenv("TMPDIR");
        const std::string prefix = std::string(base && *base ? base : "/tmp") + "/brevarn-publish-dry-run-";
        const std::wstring made = disk::MakeTemporaryFolder(disk::Wide(prefix));
        if (made.empty()) {
            *error = SystemError(prefix + "XXXXXX", "cannot be created for the dry run's packing");
            return false;
        }
        path = disk::Native(made);
        return true;
    }

    std::string path;
};

// The chunks of a channel's large files: for each content at or above the
// chunk threshold, its "chunks" member and its index.
struct TChunked {
    std::map<size_t, size_t> largeOf;  // content -> index into `members` and `indexes`
    std::vector<TChunkMembers> members;
    std::vector<chunking::TChunkIndex> indexes;
    TChunkCounts counts;
};

// Large files also get chunks and an index, for launchers that fetch only
// what changed; the whole packed file stays for everyone else.
bool ChunkLargeFiles(const TPrepared& p, int jobs, TPackCache& cache, const std::vector<TContent>& contents,
                     TStaged* staged, TChunked* chunked, std::string* error) {
    const TChannelOptions& options = p.options;
    std::vector<TChunkSource> large;
    for (size_t c = 0; c < contents.size(); ++c) {
        const TPackedFile& packed = contents[c].packed;
        if (options.chunkThreshold > 0 && packed.unpackedSize >= options.chunkThreshold) {
            chunked->largeOf[c] = large.size();
            const TSourceFile& source = p.files[contents[c].file];
            large.push_back({source.path, PrintableName(source.name), packed.unpackedHash, packed.unpackedSize});
        }
    }
    TChunkProgress chunkProgress;
    if (options.progress && !large.empty()) {
        // One "file" a large file, done when its chunks are all in place.
        chunkProgress = [&](uint64_t done, uint64_t total) {
            TProgress now;
            now.what = "chunking " + options.label;
            now.filesTotal = large.size();
            now.filesDone = done >= total ? large.size() : 0;
            now.bytesDone = done / 2;
            now.bytesTotal = total / 2;
            options.progress(now);
        };
    }
    return ChunkContents(options.outDir, large, {options.preset, jobs, options.dryRun, options.fullCheck},
                         &chunked->members, &staged->chunkUrls, &chunked->counts, error, chunkProgress,
                         &chunked->indexes, &cache);
}

// The new list's entries, one per source file, and the counts of packing.
void ListEntries(const TPrepared& p, const std::vector<TContent>& contents, const std::vector<size_t>& contentOf,
                 const TChunked& chunked, TStaged* staged) {
    const TChannelOptions& options = p.options;
    TChannelReport& counts = staged->counts;
    counts.chunksPacked = chunked.counts.packed;
    counts.chunksReused = chunked.counts.reused;
    counts.chunkIndexes = chunked.counts.indexes;
    update::TManifest& manifest = staged->manifest;
    manifest.version = options.version;
    manifest.executable = options.executable;
    manifest.channel = ListChannel(options);
    for (size_t i = 0; i < p.files.size(); ++i) {
        const TContent& content = contents[contentOf[i]];
        update::TFile entry;
        entry.url = update::PackedFileUrl(content.packed.packedHash);
        entry.localfile = p.files[i].name;
        entry.packedhash = content.packed.packedHash;
        entry.packedsize = content.packed.packedSize;
        entry.unpackedhash = content.packed.unpackedHash;
        entry.unpackedsize = content.packed.unpackedSize;
        entry.executable = p.files[i].executable;
        if (auto large = chunked.largeOf.find(contentOf[i]); large != chunked.largeOf.end()) {
            entry.hasChunks = true;
            entry.chunks = chunked.members[large->second].index;
            entry.hasChunkTree = true;
            entry.chunkTree = chunked.members[large->second].tree;
        }
        staged->urls.insert(entry.url);
        manifest.files.push_back(std::move(entry));
        ++(content.packedNow ? counts.packed : counts.reused);
        counts.packedByDryRun += content.cached ? 1 : 0;
    }
    counts.files = manifest.files.size();
    counts.leftOut = p.leftOut.systemFiles;
    counts.versionControl = p.leftOut.versionControl;
    counts.excluded = p.leftOut.excluded;
}

// The list, signature and stamp texts against those in place, and what the
// new list changes for players; `staged->replace` says which differ.
bool ChooseTexts(const TPrepared& p, const TChunked& chunked, TStaged* staged, std::string* error) {
    const TChannelOptions& options = p.options;
    std::string old[PUBLISHED_COUNT];
    bool had[PUBLISHED_COUNT];
    for (int kind = 0; kind < PUBLISHED_COUNT; ++kind) {
        staged->paths[kind] = options.outDir + "/" + PublishedName(options, kind);
        std::string ignored;
        had[kind] = ReadWholeFile(staged->paths[kind], &old[kind], &ignored);
    }
    std::string* texts = staged->texts;
    texts[LIST] = ChooseListText(&staged->manifest, had[LIST], old[LIST], SequenceFloor(options));

    TNewIndexes newIndexes;
    for (size_t k = 0; k < chunked.members.size(); ++k) {
        newIndexes[chunked.members[k].index.indexhash] = &chunked.indexes[k];
    }
    TChanges changes =
        CountChanges(options.outDir, staged->manifest, newIndexes, had[LIST] ? old[LIST] : std::string());
    TChannelReport& counts = staged->counts;
    counts.added = changes.added.size();
    counts.changed = changes.changed.size();
    counts.removed = changes.removed.size();
    counts.addedNames = std::move(changes.added);
    counts.changedNames = std::move(changes.changed);
    counts.removedNames = std::move(changes.removed);
    counts.updateBytes = changes.updateBytes;
    counts.installBytes = changes.installBytes;
    counts.updateBytesAtMost = changes.updateBytesAtMost;

    if (had[LIST] && had[SIGNATURE] && old[LIST] == texts[LIST] && IsCanonicalSignature(old[SIGNATURE]) &&
        LauncherAccepts(p.key, texts[LIST], update::TrimRight(old[SIGNATURE]))) {
        texts[SIGNATURE] = old[SIGNATURE];
    } else if (!SignText(p.key, texts[LIST], &texts[SIGNATURE], error)) {
        return false;
    }
    // A client keeps list, signature and stamp together and fetches the list
    // again only when the stamp changes; a stamp of the list alone would stay
    // the same when only the signature changes (a new key), and every client
    // built with the new key would then fail on its saved old signature.
    const std::string signedText = texts[LIST] + texts[SIGNATURE];
    texts[STAMP] = update::Sha256Hex(signedText.data(), signedText.size()) + "\n";
    for (int kind = 0; kind < PUBLISHED_COUNT; ++kind) {
        staged->replace[kind] = !(had[kind] && old[kind] == texts[kind]);
    }
    counts.listChanged = staged->replace[LIST];
    counts.signatureChanged = staged->replace[SIGNATURE];
    counts.stampChanged = staged->replace[STAMP];
    return true;
}

// Writes the texts that differ from those in place to the bookkeeping
// folder, flushed, and checks them there with the launcher's own code.
bool WriteStaging(const TPrepared& p, TStaged* staged, std::string* error) {
    for (int kind = 0; kind < PUBLISHED_COUNT; ++kind) {
        if (staged->replace[kind]) {
            staged->staging[kind] = StagingPath(p.options.outDir, PublishedName(p.options, kind));
            if (!WriteSyncedFile(staged->staging[kind], staged->texts[kind], 0644, error)) {
                return false;
            }
        }
    }
    auto current = [&](int kind) { return staged->replace[kind] ? staged->staging[kind] : staged->paths[kind]; };
    return CheckListFiles(current(LIST), current(SIGNATURE), p.key, staged->texts[LIST], staged->manifest, error);
}

// A changed list of a rollout goes beside the current one: list and
// signature under the next list's names, and the current stamp's text with
// the rollout's mark (which launchers that know no rollouts read as the same
// stamp). An unchanged channel stays out of the rollout.
bool AsNext(const TPrepared& p, TStaged* staged, std::string* error) {
    const TChannelOptions& options = p.options;
    TChannelReport& counts = staged->counts;
    if (!counts.listChanged) {
        return true;
    }
    std::string currentList;
    std::string currentStamp;
    update::TManifest current;
    std::string ignored;
    if (!ReadWholeFile(staged->paths[LIST], &currentList, &ignored) ||
        !ReadWholeFile(staged->paths[STAMP], &currentStamp, &ignored) ||
        !update::ParseManifest(currentList, &current, &ignored)) {
        *error = PrintableName(staged->paths[LIST]) +
                 ": no current list to roll out from; publish the first release without --rollout";
        return false;
    }
    std::string* texts = staged->texts;
    const std::string signedText = texts[LIST] + texts[SIGNATURE];
    update::TRolloutChannel& next = staged->next;
    next.channel = staged->manifest.channel;
    next.list = update::NextListName(options.listName);
    next.version = staged->manifest.version;
    next.sequence = staged->manifest.sequence;
    next.stamp = update::Sha256Hex(signedText.data(), signedText.size());
    next.current = update::TrimRight(currentStamp);
    next.currentSequence = current.sequence;
    staged->paths[LIST] = options.outDir + "/" + next.list;
    staged->paths[SIGNATURE] = staged->paths[LIST] + ".sig";
    texts[STAMP] = next.current + update::ROLLOUT_MARK;
    for (int kind = 0; kind < PUBLISHED_COUNT; ++kind) {
        std::string old;
        staged->replace[kind] = !(ReadWholeFile(staged->paths[kind], &old, &ignored) && old == texts[kind]);
    }
    counts.next = true;
    counts.currentVersion = current.version;
    counts.stampChanged = false;  // its text, as launchers read it, stays
    return true;
}

// The rollout file of a release whose changed lists went in as next lists,
// after those lists and signatures and before the marked stamps: a launcher
// that learns of the rollout finds every list it names. A release in which
// no channel changed leaves the rollout in place as it is.
bool PlaceReleaseRollout(const std::vector<TStaged>& staged, std::string* error) {
    update::TRollout rollout;
    const TChannelOptions* options = nullptr;
    const TPrepared* signer = nullptr;
    // `staged` runs in the order of placing; the file names channels in
    // the launcher's order.
    for (auto s = staged.rbegin(); s != staged.rend(); ++s) {
        if (s->counts.next) {
            rollout.channels.push_back(s->next);
            options = &s->prepared->options;
            signer = s->prepared;
        }
    }
    if (!options) {
        return true;
    }
    rollout.salt = NewSalt();
    rollout.percent = static_cast<unsigned>(options->rolloutPercent);
    rollout.predownload = options->predownload;
    return PlaceRollout(options->rolloutFile, StagingPath(options->outDir, update::ROLLOUT_FILE_NAME), signer->key,
                        rollout, error);
}

// Refuses an ordinary release over a rollout in place, or one that another
// key signed; a release with a share goes above every next list in place, so
// that the installs that took one accept the new one.
bool CheckRolloutInPlace(const TReleaseOptions& options, TPrepared* program, TPrepared* gameData, std::string* error) {
    const std::string path = RolloutPath(options.root);
    update::TRollout rollout;
    bool present = false;
    if (!ReadRolloutInPlace(path, program->key, options.newKey, &rollout, &present, error)) {
        return !present;
    }
    if (options.rolloutPercent < 0) {
        std::string versions;
        for (const update::TRolloutChannel& c : rollout.channels) {
            versions += (versions.empty() ? "" : ", ") + c.channel + " " + c.version;
        }
        *error = path + ": a rollout is in place (" + versions + " for " + std::to_string(rollout.percent) +
                 " % of installs); promote it first (brevarn-publish promote), or publish this release with "
                 "--rollout PERCENT to replace it";
        return false;
    }
    for (TPrepared* p : {program, gameData}) {
        if (const update::TRolloutChannel* next = rollout.find(ListChannel(p->options))) {
            p->options.sequenceFloor = std::max(p->options.sequenceFloor, next->sequence + 1);
        }
    }
    return true;
}

// Packs, lists and signs one channel; the list, signature and stamp that
// differ from those in place are written to the bookkeeping folder and checked
// there. Nothing a client fetches changes here except new packed files, which
// no published list names yet. A dry run writes nothing into the channel
// folder but its pack cache: the texts are only compared with those in place.
bool Stage(const TPrepared& p, TPackCache& cache, TStaged* staged, std::string* error) {
    const TChannelOptions& options = p.options;
    const std::string& out = options.outDir;
    staged->prepared = &p;
    TScratchFolder scratch;
    if (options.dryRun ? !cache.isOpen() && !scratch.make(error) : !MakeFolders(update::ServerFolder(out, update::TServerKind::PACKED_FILE), error)) {
        return false;
    }
    int jobs = PackingJobs(options.jobs, options.preset);
    std::vector<TContent> contents;
    std::vector<size_t> contentOf;
    TChunked chunked;
    staged->index = LoadIndex(out);
    if (!HashSources(p, jobs, &contents, &contentOf, error) ||
        !PackContents(p, jobs, scratch.path, cache, &contents, &staged->index, error) ||
        (!options.dryRun && !SaveIndex(out, staged->index, error)) ||
        !ChunkLargeFiles(p, jobs, cache, contents, staged, &chunked, error)) {
        return false;
    }
    ListEntries(p, contents, contentOf, chunked, staged);
    return ChooseTexts(p, chunked, staged, error) && (options.rolloutPercent < 0 || AsNext(p, staged, error)) &&
           (options.dryRun || WriteStaging(p, staged, error));
}

// Renames the staged files of `kind` of every channel into place, in the
// order given, and makes the renames durable.
bool PlaceStaged(std::vector<TStaged>& channels, const std::vector<TPublished>& kinds, std::string* error) {
    for (TStaged& staged : channels) {
        bool placedAny = false;
        for (TPublished kind : kinds) {
            if (!staged.replace[kind]) {
                continue;
            }
            if (!disk::RenameNative(staged.staging[kind], staged.paths[kind])) {
                *error = SystemError(staged.paths[kind], "cannot be replaced") +
                         " (the release is only partly in place; publish it again)";
                return false;
            }
            staged.staging[kind].clear();
            placedAny = true;
            if (staged.prepared->options.placed) {
                staged.prepared->options.placed(staged.paths[kind]);
            }
        }
        if (placedAny && !SyncFolder(staged.prepared->options.outDir, error)) {
            return false;
        }
    }
    return true;
}

bool Prune(TStaged& staged, std::string* error) {
    const std::string& out = staged.prepared->options.outDir;
    if (!PrunePackedFiles(out, staged.urls, &staged.counts.pruned, error) ||
        !PruneChunks(out, staged.chunkUrls, &staged.counts.chunksPruned, error)) {
        return false;
    }
    for (auto entry = staged.index.begin(); entry != staged.index.end();) {
        entry = staged.urls.count(update::PackedFileUrl(entry->second.packedHash)) ? std::next(entry)
                                                                                   : staged.index.erase(entry);
    }
    return SaveIndex(out, staged.index, error);
}

// Keeps the public half of the key about to sign in the channel's
// bookkeeping (see CheckSameKey), before any list it signs is in place.
bool RecordKey(const TPrepared& p, std::string* error) {
    const std::string path = KeyRecordPath(p.options.outDir);
    const std::string text = PublicKeyText(p.key);
    std::string old;
    std::string ignored;
    if (ReadWholeFile(path, &old, &ignored) && old == text) {
        return true;
    }
    return WriteSyncedFile(path, text, 0644, error);
}

// Publishes prepared channels together. `channels` are packed in their order
// and put in place in the reverse order (so game data goes before program).
bool PublishPrepared(const std::vector<const TPrepared*>& channels, std::vector<TChannelReport*> reports,
                     std::string* error) {
    std::vector<TChannelFiles> listings;
    for (const TPrepared* p : channels) {
        listings.push_back(FilesOf(*p));
    }
    if (!CheckNameSet(listings, error)) {
        return false;
    }
    // A dry run writes nothing a client fetches; its packing goes into the
    // bookkeeping folder's cache for the release that follows, under the
    // publisher's lock. Without the lock (another publisher works there) or
    // a bookkeeping folder it can make (a folder it may only read), it packs
    // into a temporary folder as if there were no cache.
    const bool dryRun = !channels.empty() && channels.front()->options.dryRun;
    std::deque<disk::TFolderLock> locks(channels.size());  // neither copied nor moved
    std::deque<TPackCache> caches;  // neither copied nor moved
    for (const TPrepared* p : channels) {
        caches.emplace_back(p->options.outDir);
    }
    if (dryRun) {
        for (size_t i = 0; i < channels.size(); ++i) {
            const std::string bookkeeping = BookkeepingFolder(channels[i]->options.outDir);
            std::string ignored;
            if (MakeFolders(bookkeeping, &ignored) && LockForPublishing(bookkeeping + "/lock", &locks[i], &ignored)) {
                (void)caches[i].open();
            }
            TStaged staged;
            if (!Stage(*channels[i], caches[i], &staged, error)) {
                return false;
            }
            caches[i].dropUnused();
            *reports[i] = staged.counts;
        }
        return true;
    }
    for (size_t i = 0; i < channels.size(); ++i) {
        const std::string bookkeeping = BookkeepingFolder(channels[i]->options.outDir);
        if (!MakeFolders(bookkeeping, error) || !LockForPublishing(bookkeeping + "/lock", &locks[i], error) ||
            !RecordKey(*channels[i], error)) {
            return false;
        }
        // A publisher killed earlier left its temporaries; the lock says
        // that none of them is in use.
        RemoveLeftovers(channels[i]->options.outDir);
        (void)caches[i].open();
    }
    std::vector<TStaged> staged(channels.size());
    auto discard = [&] {
        for (const TStaged& s : staged) {
            DiscardStaged(s);
        }
        return false;
    };
    for (size_t i = 0; i < channels.size(); ++i) {
        if (!Stage(*channels[i], caches[i], &staged[i], error)) {
            return discard();
        }
    }
    std::reverse(staged.begin(), staged.end());
    std::reverse(reports.begin(), reports.end());
    // Lists and signatures of every channel first, the stamps last: a client
    // that saved a channel fetches its list again only after its stamp
    // changed, and by then list and signature are complete.
    if (!PlaceStaged(staged, {LIST, SIGNATURE}, error)) {
        return discard();
    }
    for (const TStaged& s : staged) {
        const TPrepared& p = *s.prepared;
        if (!CheckListFiles(s.paths[LIST], s.paths[SIGNATURE], p.key, s.texts[LIST], s.manifest, error)) {
            return discard();
        }
    }
    if (!PlaceReleaseRollout(staged, error)) {
        return discard();
    }
    if (!PlaceStaged(staged, {STAMP}, error)) {
        return discard();
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        std::string stampBack;
        if (!ReadWholeFile(staged[i].paths[STAMP], &stampBack, error)) {
            return false;
        }
        if (stampBack != staged[i].texts[STAMP]) {
            *error = staged[i].paths[STAMP] + ": does not read back as written";
            return false;
        }
        if (staged[i].prepared->options.prune && !Prune(staged[i], error)) {
            return false;
        }
        *reports[i] = staged[i].counts;
    }
    // The cache was for this release, which is in place. (`staged` runs in
    // the reverse order of `caches`; every cache goes.)
    for (TPackCache& cache : caches) {
        cache.clear();
    }
    return true;
}

TChannelOptions ChannelOf(const TReleaseOptions& options, const update::TChannel& channel,
                          const std::string& source, const std::string& executable) {
    TChannelOptions c;
    c.keyPath = options.keyPath;
    c.passphraseFile = options.passphraseFile;
    c.sourceDir = source;
    c.outDir = update::ServerChannelFolder(WithoutTrailingSlashes(options.root), channel);
    c.listName = channel.manifestName;
    c.stampName = channel.stampName;
    c.channel = update::ChannelName(channel);
    c.version = options.version;
    c.executable = executable;
    c.label = channel.label;
    c.preset = options.preset;
    c.prune = options.prune;
    c.progress = options.progress;
    c.jobs = options.jobs;
    c.placed = options.placed;
    c.sequenceFloor = options.sequenceFloor;
    c.dryRun = options.dryRun;
    c.chunkThreshold = options.chunkThreshold;
    c.fullCheck = options.fullCheck;
    c.excludes = options.excludes;
    c.newKey = options.newKey;
    c.rolloutPercent = options.rolloutPercent;
    c.predownload = options.predownload;
    c.rolloutFile = RolloutPath(options.root);
    c.allowEmpty = &channel == &update::PROGRAM_ROW ? options.allowEmptyProgram : options.allowEmptyGameData;
    return c;
}

// Refuses a release without a program to start, unless the studio says so:
// the launcher's Play then starts a program by a name no list gives.
bool CheckExecutableGiven(const TReleaseOptions& options, std::string* error) {
    if (options.executable.empty() && options.requireExecutable) {
        *error = "--executable: not given, so the lists name no program and Play would start none; name the game "
                 "program at the top of the program folder (--executable NAME), or give --no-executable if the "
                 "release really starts no program of its own";
        return false;
    }
    return true;
}

}  // namespace

bool PublishChannel(const TChannelOptions& options, TChannelReport* report, std::string* error) {
    TPrepared prepared;
    // The channel command cannot see the other channel, where a list's
    // program may lie, so the name is only required to be listed here in a
    // release; a file of this channel under that name must still be runnable.
    return Prepare(options, "--allow-empty", &prepared, error) &&
           CheckExecutable(options.executable, FilesOf(prepared), false, error) &&
           PublishPrepared({&prepared}, {report}, error);
}

bool PublishRelease(const TReleaseOptions& options, TChannelReport* program, TChannelReport* gameData,
                    std::string* error) {
    TPrepared programChannel;
    TPrepared gameDataChannel;
    if (!CheckExecutableGiven(options, error) ||
        !Prepare(ChannelOf(options, update::PROGRAM_ROW, options.programSource, options.executable),
                 "--allow-empty program", &programChannel, error) ||
        !Prepare(ChannelOf(options, update::GAME_DATA_ROW, options.gameDataSource, ""), "--allow-empty game-data",
                 &gameDataChannel, error) ||
        !CheckRolloutInPlace(options, &programChannel, &gameDataChannel, error) ||
        !CheckExecutable(options.executable, FilesOf(programChannel), true, error) ||
        !PublishPrepared({&programChannel, &gameDataChannel}, {program, gameData}, error)) {
        return false;
    }
    const std::string launcher = update::LauncherExecutableFile();
    const bool hasLauncher = std::any_of(programChannel.files.begin(), programChannel.files.end(),
                                         [&](const TSourceFile& file) { return file.name == launcher; });
    if (!hasLauncher) {
        // A studio may ship the launcher another way, so this is published;
        // but the launcher then never updates itself from this release.
        program->warnings.push_back(PrintableName(options.programSource) + "/" + launcher +
                                    ": not in the program folder, so installed launchers are never updated; "
                                    "put the launcher bundle there unless you ship it another way");
    }
    return true;
}

}  // namespace publish
