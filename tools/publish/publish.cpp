#include "tools/publish/publish.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crypto/sha256.h"
#include "tools/publish/file_io.h"
#include "tools/publish/list_json.h"
#include "tools/publish/pack.h"
#include "tools/publish/packed_store.h"
#include "tools/publish/signing.h"
#include "tools/publish/source_tree.h"
#include "update/channels.h"
#include "update/manifest.h"
#include "update/state.h"

namespace publish {

namespace {

// A channel whose options, key and source folder have been checked; nothing
// has been written yet.
struct TPrepared {
    TChannelOptions options;
    TSigningKey key;
    std::vector<TSourceFile> files;
};

// One distinct content of the source folder and its packed file.
struct TContent {
    size_t file = 0;  // the first source file with this content
    TPackedFile packed;
    bool candidate = false;  // the index names a packed file for it
    bool packedNow = false;
};

// Runs task(index, worker) for every index below `count` on up to `jobs`
// threads, while the calling thread calls `tick` about ten times a second and
// once at the end. After the first failure no further task starts; the error
// of the lowest failed index is returned.
bool RunTasks(size_t count, int jobs, const std::function<bool(size_t, int, std::string*)>& task,
              const std::function<void()>& tick, std::string* error) {
    if (count == 0) {
        return true;
    }
    int threads = static_cast<int>(std::min<size_t>(count, static_cast<size_t>(std::max(jobs, 1))));
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    int running = threads;
    size_t failedIndex = SIZE_MAX;
    std::string firstError;
    auto work = [&](int worker) {
        for (size_t index; !failed && (index = next++) < count;) {
            std::string taskError;
            if (!task(index, worker, &taskError)) {
                std::lock_guard<std::mutex> lock(mutex);
                if (index < failedIndex) {
                    failedIndex = index;
                    firstError = taskError;
                }
                failed = true;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        finished.notify_all();
    };
    std::vector<std::thread> pool;
    for (int worker = 0; worker < threads; ++worker) {
        pool.emplace_back(work, worker);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(100));
            if (tick && running > 0) {
                lock.unlock();
                tick();
                lock.lock();
            }
        }
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (failed) {
        *error = firstError;
        return false;
    }
    if (tick) {
        tick();
    }
    return true;
}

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

bool InsideFolder(const std::string& path, const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code failure;
    std::string inner = WithoutTrailingSlashes(fs::weakly_canonical(path, failure).string());
    std::string outer = WithoutTrailingSlashes(fs::weakly_canonical(folder, failure).string());
    return !failure && (inner == outer || inner.rfind(outer == "/" ? outer : outer + "/", 0) == 0);
}

bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name != "files" &&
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
                 "\": need two different plain file names (and not \"files\")";
        return false;
    }
    if (!IsValidUtf8(options.version) || !IsValidUtf8(options.executable)) {
        *error = "version \"" + PrintableName(options.version) + "\", executable \"" +
                 PrintableName(options.executable) + "\": not valid UTF-8";
        return false;
    }
    if (InsideFolder(options.outDir, options.sourceDir)) {
        *error = options.outDir + ": lies inside the source folder " + options.sourceDir +
                 ", which would publish the server's own files";
        return false;
    }
    return true;
}

bool Prepare(const TChannelOptions& options, TPrepared* prepared, std::string* error) {
    prepared->options = options;
    prepared->options.outDir = WithoutTrailingSlashes(options.outDir);
    return CheckOptions(prepared->options, error) && LoadSigningKey(options.keyPath, &prepared->key, error) &&
           ListSource(options.sourceDir, &prepared->files, error);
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
            x.executable != y.executable) {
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
    return text.size() == 769 && text.back() == '\n' && IsHexText(text.substr(0, 768), 768);
}

// Hashes every source file and groups the files by content.
bool HashSources(const TPrepared& p, int jobs, std::vector<TContent>* contents, std::vector<size_t>* contentOf,
                 std::string* error) {
    std::vector<TPackedFile> hashes(p.files.size());
    auto hash = [&](size_t i, int, std::string* taskError) {
        return HashFile(p.files[i].path, &hashes[i].unpackedHash, &hashes[i].unpackedSize, taskError);
    };
    if (!RunTasks(p.files.size(), jobs, hash, nullptr, error)) {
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
bool PackContents(const TPrepared& p, int jobs, std::vector<TContent>* contents, TPackedIndex* index,
                  std::string* error) {
    const TChannelOptions& options = p.options;
    std::atomic<unsigned long long> done{0};
    std::atomic<unsigned long long> total{0};
    for (TContent& content : *contents) {
        auto known = index->find({content.packed.unpackedHash, options.preset});
        if (known != index->end() && known->second.unpackedSize == content.packed.unpackedSize) {
            content.candidate = true;
            content.packed = known->second;
        } else {
            total += content.packed.unpackedSize;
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
    auto pack = [&](size_t task, int worker, std::string* taskError) {
        TContent& content = (*contents)[order[task]];
        if (content.candidate) {
            if (PackedFileIntact(options.outDir, content.packed)) {
                return true;
            }
            total += content.packed.unpackedSize;
        }
        const TSourceFile& source = p.files[content.file];
        std::string temporary = PackingTemporary(options.outDir, worker);
        TPackedFile made;
        auto progress = [&](uint64_t bytes) { done += bytes; };
        if (!PackFile(source.path, options.preset, temporary, &made, progress, taskError)) {
            return false;
        }
        std::string target = options.outDir + "/" + PackedUrl(made.packedHash);
        bool placed = false;
        if (made.unpackedHash != content.packed.unpackedHash || made.unpackedSize != content.packed.unpackedSize) {
            *taskError = PrintableName(source.path) + ": changed while it was being published";
        } else if (CheckPackedFile(temporary, PrintableName(source.name), made, taskError) &&
                   MakeFolders(target.substr(0, target.find_last_of('/')), taskError)) {
            placed = rename(temporary.c_str(), target.c_str()) == 0;
            if (!placed) {
                *taskError = SystemError(target, "cannot be created");
            }
        }
        if (!placed) {
            unlink(temporary.c_str());
            return false;
        }
        content.packed = made;
        content.packedNow = true;
        return true;
    };
    std::function<void()> tick;
    if (options.progress) {
        tick = [&] { options.progress(done.load(), total.load()); };
    }
    if (!RunTasks(contents->size(), jobs, pack, tick, error)) {
        return false;
    }
    // The list must never reach the disk before the packed files it names.
    std::set<std::string> folders;
    for (TContent& content : *contents) {
        if (content.packedNow) {
            std::string url = PackedUrl(content.packed.packedHash);
            folders.insert(options.outDir + "/" + url.substr(0, url.find_last_of('/')));
        }
        (*index)[{content.packed.unpackedHash, options.preset}] = content.packed;
    }
    if (!folders.empty()) {
        folders.insert(FilesFolder(options.outDir));
    }
    for (const std::string& folder : folders) {
        if (!SyncFolder(folder, error)) {
            return false;
        }
    }
    return true;
}

// Puts `text` in place at `path` unless it already holds exactly that; sets
// `*wrote` when it had to write.
bool PutInPlace(const std::string& path, const std::string& text, const std::string& current, bool exists,
                bool* wrote, std::string* error) {
    if (exists && current == text) {
        return true;
    }
    *wrote = true;
    return ReplaceFile(path, path + ".publishing", text, 0644, error);
}

// Like PutInPlace for a file whose new text was already written and checked
// at `path` + ".publishing": that copy is renamed into place, or removed when
// `path` already holds the same text.
bool MoveStagedInPlace(const std::string& path, const std::string& text, const std::string& current, bool exists,
                       bool* wrote, std::string* error) {
    const std::string temporary = path + ".publishing";
    if (exists && current == text) {
        unlink(temporary.c_str());
        return true;
    }
    *wrote = true;
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = SystemError(path, "cannot be replaced");
        return false;
    }
    return true;
}

bool Execute(const TPrepared& p, TChannelReport* report, std::string* error) {
    const TChannelOptions& options = p.options;
    const std::string& out = options.outDir;
    if (!MakeFolders(FilesFolder(out), error)) {
        return false;
    }
    int jobs = PackingJobs(options.jobs, options.preset);
    std::vector<TContent> contents;
    std::vector<size_t> contentOf;
    TPackedIndex index = LoadIndex(out);
    if (!HashSources(p, jobs, &contents, &contentOf, error) || !PackContents(p, jobs, &contents, &index, error) ||
        !SaveIndex(out, index, error)) {
        return false;
    }

    TChannelReport counts;
    update::TManifest manifest;
    manifest.version = options.version;
    manifest.executable = options.executable;
    std::set<std::string> urls;
    for (size_t i = 0; i < p.files.size(); ++i) {
        const TContent& content = contents[contentOf[i]];
        update::TFile entry;
        entry.url = PackedUrl(content.packed.packedHash);
        entry.localfile = p.files[i].name;
        entry.packedhash = content.packed.packedHash;
        entry.packedsize = content.packed.packedSize;
        entry.unpackedhash = content.packed.unpackedHash;
        entry.unpackedsize = content.packed.unpackedSize;
        entry.executable = p.files[i].executable;
        urls.insert(entry.url);
        manifest.files.push_back(std::move(entry));
        ++(content.packedNow ? counts.packed : counts.reused);
    }
    counts.files = manifest.files.size();

    const std::string listPath = out + "/" + options.listName;
    const std::string signaturePath = listPath + ".sig";
    const std::string stampPath = out + "/" + options.stampName;
    std::string listText = ListText(manifest);
    std::string stampText = update::Sha256Hex(listText.data(), listText.size()) + "\n";
    std::string oldList, oldSignature, oldStamp, ignored;
    bool hadList = ReadWholeFile(listPath, &oldList, &ignored);
    bool hadSignature = ReadWholeFile(signaturePath, &oldSignature, &ignored);
    bool hadStamp = ReadWholeFile(stampPath, &oldStamp, &ignored);

    std::string signatureText;
    if (hadList && hadSignature && oldList == listText && IsCanonicalSignature(oldSignature) &&
        LauncherAccepts(p.key, listText, update::TrimRight(oldSignature))) {
        signatureText = oldSignature;
    } else if (!SignText(p.key, listText, &signatureText, error)) {
        return false;
    }
    counts.listChanged = !(hadList && oldList == listText && hadSignature && oldSignature == signatureText &&
                           hadStamp && oldStamp == stampText);

    if (counts.listChanged) {
        // The new list and signature are checked under temporary names before
        // either replaces anything, so a failure leaves the channel as it was.
        const std::string listTemporary = listPath + ".publishing";
        const std::string signatureTemporary = signaturePath + ".publishing";
        bool staged = WriteSyncedFile(listTemporary, listText, 0644, error) &&
                      WriteSyncedFile(signatureTemporary, signatureText, 0644, error) &&
                      CheckListFiles(listTemporary, signatureTemporary, p.key, listText, manifest, error);
        bool wrote = false;
        bool placed = staged && MoveStagedInPlace(listPath, listText, oldList, hadList, &wrote, error) &&
                      MoveStagedInPlace(signaturePath, signatureText, oldSignature, hadSignature, &wrote, error);
        if (!placed) {
            unlink(listTemporary.c_str());
            unlink(signatureTemporary.c_str());
        }
        if (!placed || (wrote && !SyncFolder(out, error))) {
            return false;
        }
    }
    // The stamp goes last, and only after the lists in place passed the
    // launcher's checks, so no client is sent to a list that is incomplete.
    std::string stampBack;
    bool wroteStamp = false;
    if (!CheckListFiles(listPath, signaturePath, p.key, listText, manifest, error) ||
        !PutInPlace(stampPath, stampText, oldStamp, hadStamp, &wroteStamp, error) ||
        (wroteStamp && !SyncFolder(out, error)) || !ReadWholeFile(stampPath, &stampBack, error)) {
        return false;
    }
    if (stampBack != stampText) {
        *error = stampPath + ": does not read back as written";
        return false;
    }

    if (options.prune) {
        if (!PrunePackedFiles(out, urls, &counts.pruned, error)) {
            return false;
        }
        for (auto entry = index.begin(); entry != index.end();) {
            entry = urls.count(PackedUrl(entry->second.packedHash)) ? std::next(entry) : index.erase(entry);
        }
        if (!SaveIndex(out, index, error)) {
            return false;
        }
    }
    *report = counts;
    return true;
}

TChannelOptions ChannelOf(const TReleaseOptions& options, const update::TChannel& channel,
                          const std::string& source, const std::string& executable) {
    TChannelOptions c;
    c.keyPath = options.keyPath;
    c.sourceDir = source;
    std::string folder = channel.serverFolder;
    c.outDir = WithoutTrailingSlashes(options.root) + "/launcher/" + folder.substr(0, folder.size() - 1);
    c.listName = channel.manifestName;
    c.stampName = channel.stampName;
    c.version = options.version;
    c.executable = executable;
    c.preset = options.preset;
    c.prune = options.prune;
    c.progress = options.progress;
    c.jobs = options.jobs;
    return c;
}

}  // namespace

bool PublishChannel(const TChannelOptions& options, TChannelReport* report, std::string* error) {
    TPrepared prepared;
    return Prepare(options, &prepared, error) && Execute(prepared, report, error);
}

bool PublishRelease(const TReleaseOptions& options, TChannelReport* program, TChannelReport* gameData,
                    std::string* error) {
    TPrepared programChannel;
    TPrepared gameDataChannel;
    return Prepare(ChannelOf(options, update::CHANNELS[0], options.programSource, options.executable),
                   &programChannel, error) &&
           Prepare(ChannelOf(options, update::CHANNELS[1], options.gameDataSource, ""), &gameDataChannel, error) &&
           Execute(programChannel, program, error) && Execute(gameDataChannel, gameData, error);
}

}  // namespace publish
