#include "tools/publish/chunk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "chunking/chunk_index.h"
#include "chunking/chunk_tree.h"
#include "chunking/chunker.h"
#include "crypto/sha256.h"
#include "lzma/unpack.h"
#include "platform/disk.h"
#include "tools/publish/file_io.h"
#include "tools/publish/pack.h"
#include "tools/publish/packed_store.h"
#include "tools/publish/run_tasks.h"
#include "update/server_layout.h"

namespace publish {

namespace {

// One distinct chunk of all sources: where its bytes are first found, and
// what its packed form turned out to be.
struct TDistinctChunk {
    size_t source = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t packedSize = 0;
    // Set only once packing has succeeded, in a dry run too; false after a successful run means an
    // intact file was found. It decides which counter goes up and which folders are flushed.
    bool packedNow = false;
};

constexpr char MANIFEST_NAME[] = "chunk-manifest";
constexpr char MANIFEST_HEADER[] = "brevarn-chunk-manifest 1\n";

// The chunks of the folder proven by unpacking, so that a later publish
// takes a chunk whose file is still the one proven without unpacking it.
class TChunkManifest {
public:
    struct TLine {
        uint64_t size = 0;
        uint64_t packedSize = 0;
        uint64_t inode = 0;
        int64_t modified = 0;  // seconds
    };

    // The manifest of `channelFolder`; none when it is missing, torn or
    // edited (its last line is not the SHA-256 of the lines before).
    void load(const std::string& channelFolder) {
        std::string text;
        std::string ignored;
        if (!ReadWholeFile(BookkeepingFolder(channelFolder) + "/" + MANIFEST_NAME, &text, &ignored) ||
            !text.starts_with(MANIFEST_HEADER) || text.size() < 65 || text.back() != '\n') {
            return;
        }
        const size_t last = text.rfind('\n', text.size() - 2);
        const std::string body = text.substr(0, last + 1);
        if (text.substr(last + 1, 64) != update::Sha256Hex(body.data(), body.size())) {
            return;
        }
        std::istringstream lines(body.substr(std::char_traits<char>::length(MANIFEST_HEADER)));
        std::string hash;
        TLine line;
        while (lines >> hash >> line.size >> line.packedSize >> line.inode >> line.modified) {
            lines_[hash] = line;
        }
    }

    // True when `hash` was proven as `size` bytes and the file at `path` is
    // still the one proven; `*packedSize` is then its size.
    bool trusted(const std::string& path, const std::string& hash, uint64_t size, uint64_t* packedSize) {
        TLine now;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = lines_.find(hash);
        if (found == lines_.end() || found->second.size != size || !Measure(path, size, &now) ||
            now.packedSize != found->second.packedSize || now.inode != found->second.inode ||
            now.modified != found->second.modified) {
            return false;
        }
        *packedSize = now.packedSize;
        used_.insert(hash);
        return true;
    }

    // The chunk at `path` was proven to be `hash`, `size` bytes.
    void record(const std::string& path, const std::string& hash, uint64_t size) {
        TLine line;
        if (Measure(path, size, &line)) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_[hash] = line;
            used_.insert(hash);
        }
    }

    // Writes the lines of the chunks this publish used and of those still
    // in the folder as proven. A manifest that cannot be written costs the
    // next publish its unpacking, nothing else.
    void save(const std::string& channelFolder) {
        std::string body = MANIFEST_HEADER;
        for (const auto& [hash, line] : lines_) {
            TLine now;
            if (used_.count(hash) ||
                (Measure(channelFolder + "/" + update::ChunkUrl(hash), line.size, &now) &&
                 now.packedSize == line.packedSize && now.inode == line.inode && now.modified == line.modified)) {
                body += hash + " " + std::to_string(line.size) + " " + std::to_string(line.packedSize) + " " +
                        std::to_string(line.inode) + " " + std::to_string(line.modified) + "\n";
            }
        }
        const std::string text = body + update::Sha256Hex(body.data(), body.size()) + "\n";
        const std::string path = BookkeepingFolder(channelFolder) + "/" + MANIFEST_NAME;
        const std::string temporary = path + ".tmp";
        std::string ignored;
        if (!WriteSyncedFile(temporary, text, 0644, &ignored) || !disk::RenameNative(temporary, path)) {
            (void)disk::RemoveNativeFile(temporary);
        }
    }

private:
    // What the file at `path` is now, when it is a packed chunk that may
    // hold `size` bytes.
    static bool Measure(const std::string& path, uint64_t size, TLine* line) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
            static_cast<uint64_t>(info.st_size) > chunking::MAX_PACKED_CHUNK_SIZE) {
            return false;
        }
        *line = TLine{size, static_cast<uint64_t>(info.st_size), static_cast<uint64_t>(info.st_ino),
                      static_cast<int64_t>(info.st_mtime)};
        return true;
    }

    std::mutex mutex_;
    std::map<std::string, TLine> lines_;
    std::set<std::string> used_;
};

// The folder of a content-addressed url ("chunks/ab", "indexes/ab").
std::string FolderOf(const std::string& url) {
    return url.substr(0, url.find_last_of('/'));
}

// True when the packed chunk at `path` unpacks to `size` bytes whose SHA-256
// is `hash`; `*packedSize` is then its size. A damaged or foreign file is
// packed again over it.
bool ChunkIntact(const std::string& path, const std::string& hash, uint64_t size, uint64_t* packedSize) {
    // lstat() does not follow a symbolic link, so a link fails the regular file test and the chunk
    // is packed again. The size limit is tested before reading, so an oversized file is not loaded
    // into memory.
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<uint64_t>(info.st_size) > chunking::MAX_PACKED_CHUNK_SIZE) {
        return false;
    }
    std::string packed;
    std::string unpacked;
    std::string ignored;
    if (!ReadWholeFile(path, &packed, &ignored) || !UnpackLzmaAlone(packed.data(), packed.size(), size, &unpacked) ||
        update::Sha256Hex(unpacked.data(), unpacked.size()) != hash) {
        return false;
    }
    *packedSize = packed.size();
    return true;
}

// The bytes [offset, offset + size) of the file at `path`.
bool ReadRange(const std::string& path, uint64_t offset, uint64_t size, std::string* data, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = SystemError(path, "cannot be opened");
        return false;
    }
    data->resize(size);
    uint64_t done = 0;
    // pread() may return fewer bytes than asked. With size 100 and a first read of 60, the next
    // call asks for 40 bytes at offset + 60. Zero means the file ended early, and the loop stops
    // instead of spinning.
    while (done < size) {
        const ssize_t got = pread(fd, data->data() + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    close(fd);
    if (done != size) {
        *error = SystemError(path, "cannot be read");
        return false;
    }
    return true;
}

// Writes `data` as a new file at `channelFolder/url` through the worker's
// temporary: flushed, then renamed; the folder is flushed by the caller.
bool PlaceFile(const std::string& channelFolder, const std::string& url, const std::string& data, int worker,
               std::string* error) {
    const std::string temporary = BookkeepingFolder(channelFolder) + "/packing-chunk-" + std::to_string(worker);
    const std::string target = channelFolder + "/" + url;
    if (!MakeFolders(channelFolder + "/" + FolderOf(url), error) ||
        !WriteSyncedFile(temporary, data, 0644, error)) {
        return false;
    }
    if (!disk::RenameNative(temporary, target)) {
        *error = SystemError(target, "cannot be created");
        (void)disk::RemoveNativeFile(temporary);
        return false;
    }
    return true;
}

// What the chunks of one call share.
struct TChunkWork {
    const std::string& channelFolder;
    const std::vector<TChunkSource>& sources;
    const TChunkOptions& options;
    TPackCache* cache;
    TChunkManifest manifest;
    std::atomic<size_t> unpacked{0};
};

// Finds or makes the packed form of one distinct chunk.
bool PackChunk(TChunkWork& work, const std::string& hash, TDistinctChunk* chunk, int worker, std::string* error) {
    const std::string& channelFolder = work.channelFolder;
    const int preset = work.options.preset;
    const bool dryRun = work.options.dryRun;
    TPackCache* cache = work.cache;
    const std::string url = update::ChunkUrl(hash);
    const std::string path = channelFolder + "/" + url;
    if (!work.options.fullCheck && work.manifest.trusted(path, hash, chunk->size, &chunk->packedSize)) {
        return true;
    }
    if (ChunkIntact(path, hash, chunk->size, &chunk->packedSize)) {
        ++work.unpacked;
        work.manifest.record(path, hash, chunk->size);
        return true;
    }
    const std::vector<TChunkSource>& sources = work.sources;
    const TChunkSource& source = sources[chunk->source];
    std::string data;
    std::string packed;
    std::string unpacked;
    if (!ReadRange(source.path, chunk->offset, chunk->size, &data, error)) {
        return false;
    }
    if (update::Sha256Hex(data.data(), data.size()) != hash) {
        *error = source.name + ": changed while it was being published";
        return false;
    }
    // Proven with the launcher's own unpacker before any list can name it.
    const auto proven = [&] {
        return packed.size() <= chunking::MAX_PACKED_CHUNK_SIZE &&
               UnpackLzmaAlone(packed.data(), packed.size(), data.size(), &unpacked) && unpacked == data;
    };
    // A dry run just before may have packed it already.
    const bool cached = cache && cache->findChunk(hash, preset, &packed) && proven();
    if (!cached) {
        if (!PackBuffer(data, preset, &packed, error)) {
            *error = source.name + ": " + *error;
            return false;
        }
        if (!proven()) {
            *error = source.name + ": a packed chunk does not unpack to its bytes";
            return false;
        }
        if (dryRun && cache) {
            cache->keepChunk(hash, preset, packed);
        }
    }
    if (!dryRun) {
        if (!PlaceFile(channelFolder, url, packed, worker, error)) {
            return false;
        }
        work.manifest.record(path, hash, chunk->size);
    }
    chunk->packedSize = packed.size();
    chunk->packedNow = true;
    return true;
}

}  // namespace

bool ChunkContents(const std::string& channelFolder, const std::vector<TChunkSource>& sources,
                   const TChunkOptions& options, std::vector<TChunkMembers>* members, std::set<std::string>* urls,
                   TChunkCounts* counts, std::string* error, const TChunkProgress& progress,
                   std::vector<chunking::TChunkIndex>* indexes, TPackCache* cache) {
    const int jobs = options.jobs;
    const bool dryRun = options.dryRun;
    TChunkWork chunkWork{channelFolder, sources, options, cache, {}, {}};
    chunkWork.manifest.load(channelFolder);
    uint64_t total = 0;
    for (const TChunkSource& source : sources) {
        total += 2 * source.unpackedSize;
    }
    std::atomic<uint64_t> done{0};
    std::function<void()> tick;
    if (progress) {
        tick = [&] { progress(done.load(), total); };
    }

    // 1. Every source's chunks, the sources spread over the threads.
    std::vector<std::vector<chunking::TChunk>> chunksOf(sources.size());
    auto chunkOne = [&](size_t i, int, std::string* taskError) {
        std::string wholeHash;
        uint64_t counted = 0;
        auto count = [&](uint64_t read) {
            done += read - counted;
            counted = read;
            return true;
        };
        if (!chunking::ChunkFile(disk::Wide(sources[i].path), &chunksOf[i], taskError, count, &wholeHash)) {
            return false;
        }
        if (wholeHash != sources[i].unpackedHash) {
            *taskError = sources[i].name + ": changed while it was being published";
            return false;
        }
        return true;
    };
    if (!RunTasks(sources.size(), jobs, chunkOne, tick, error)) {
        return false;
    }
    // Chunks that repeat are checked once; their bytes count as done here.
    done = total / 2;

    // 2. Each distinct chunk found in the folder or packed, once.
    std::map<std::string, TDistinctChunk> distinct;
    for (size_t i = 0; i < sources.size(); ++i) {
        for (const chunking::TChunk& chunk : chunksOf[i]) {
            distinct.emplace(chunk.hash, TDistinctChunk{i, chunk.offset, chunk.size, 0, false});
        }
    }
    std::vector<std::pair<const std::string, TDistinctChunk>*> work;
    uint64_t distinctBytes = 0;
    for (auto& entry : distinct) {
        work.push_back(&entry);
        distinctBytes += entry.second.size;
    }
    done += total / 2 - distinctBytes;
    auto packOne = [&](size_t task, int worker, std::string* taskError) {
        const bool packed = PackChunk(chunkWork, work[task]->first, &work[task]->second, worker, taskError);
        done += work[task]->second.size;
        return packed;
    };
    if (!RunTasks(work.size(), jobs, packOne, tick, error)) {
        return false;
    }
    std::set<std::string> touched;
    for (const auto& [hash, chunk] : distinct) {
        ++(chunk.packedNow ? counts->packed : counts->reused);
        if (chunk.packedNow) {
            touched.insert(FolderOf(update::ChunkUrl(hash)));
        }
    }

    counts->unpacked += chunkWork.unpacked;

    // 3. The indexes, after the chunks they name.
    // An index text at its content-addressed url, written when the folder
    // does not hold it yet; its member for the list.
    const auto placeIndex = [&](const std::string& text, update::TServerKind kind, update::TChunks* member) {
        const std::string hash = update::Sha256Hex(text.data(), text.size());
        const std::string url = update::ServerUrl(kind, hash);
        std::string present;
        std::string ignored;
        if (!(ReadWholeFile(channelFolder + "/" + url, &present, &ignored) && present == text)) {
            if (!dryRun && !PlaceFile(channelFolder, url, text, 0, error)) {
                return false;
            }
            ++(kind == update::TServerKind::CHUNK_INDEX ? counts->indexes : counts->trees);
            touched.insert(FolderOf(url));
        }
        *member = update::TChunks{url, hash, text.size()};
        urls->insert(url);
        return true;
    };
    members->assign(sources.size(), TChunkMembers());
    if (indexes) {
        indexes->assign(sources.size(), chunking::TChunkIndex());
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        chunking::TChunkIndex index;
        for (const chunking::TChunk& chunk : chunksOf[i]) {
            index.chunks.push_back({chunk.hash, chunk.size, distinct[chunk.hash].packedSize, chunk.offset});
            urls->insert(update::ChunkUrl(chunk.hash));
        }
        // The groups' indexes before the tree that names them.
        const chunking::TBuiltTree built = chunking::BuildChunkTree(index);
        update::TChunks ignored;
        for (const std::string& group : built.groupTexts) {
            if (!placeIndex(group, update::TServerKind::CHUNK_TREE, &ignored)) {
                return false;
            }
        }
        if (!placeIndex(built.text, update::TServerKind::CHUNK_TREE, &(*members)[i].tree) ||
            !placeIndex(chunking::ChunkIndexText(index), update::TServerKind::CHUNK_INDEX, &(*members)[i].index)) {
            return false;
        }
        if (indexes) {
            (*indexes)[i] = std::move(index);
        }
    }
    if (dryRun) {
        return true;
    }
    // Written whatever else happened: proven chunks stay proven.
    if (!sources.empty()) {
        chunkWork.manifest.save(channelFolder);
    }
    if (touched.empty()) {
        return true;
    }
    // The renames must be durable before a list can name what they made.
    touched.insert(update::ServerFolderName(update::TServerKind::CHUNK));
    touched.insert(update::ServerFolderName(update::TServerKind::CHUNK_INDEX));
    touched.insert(update::ServerFolderName(update::TServerKind::CHUNK_TREE));
    for (const std::string& folder : touched) {
        if (!SyncFolder(channelFolder + "/" + folder, error)) {
            return false;
        }
    }
    return SyncFolder(channelFolder, error);
}

bool PruneChunks(const std::string& channelFolder, const std::set<std::string>& keep, size_t* removed,
                 std::string* error, size_t* trees) {
    size_t chunks = 0;
    size_t indexes = 0;
    size_t treeFiles = 0;
    const bool pruned = PruneContentFolder(channelFolder, update::TServerKind::CHUNK, keep, &chunks, error) &&
                        PruneContentFolder(channelFolder, update::TServerKind::CHUNK_INDEX, keep, &indexes, error) &&
                        PruneContentFolder(channelFolder, update::TServerKind::CHUNK_TREE, keep, &treeFiles, error);
    *removed = chunks + indexes;
    if (trees) {
        *trees = treeFiles;
    }
    return pruned;
}

}  // namespace publish
