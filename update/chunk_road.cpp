#include "update/chunk_road.h"

#include <algorithm>
#include <cstdio>

#include "chunking/chunk_index.h"
#include "chunking/rebuild.h"
#include "crypto/hash_text.h"
#include "crypto/sha256.h"
#include "platform/disk.h"
#include "update/install_file.h"
#include "update/layout.h"
#include "update/local_files.h"
#include "update/server_layout.h"
#include "update/late_setting.h"
#include "update/testing.h"

namespace update {
namespace {

bool chunkRoad = true;

// The kept chunks' folder, reached from the state folder without following a
// link at either name, so that chunks never land outside the install folder;
// with `make`, a link or a file at "chunks" is replaced by a folder.
bool OpenKept(const std::wstring& installFolder, bool make, disk::TOwnFolder* kept) {
    disk::TOwnFolder state;
    return state.open(StateFolder(installFolder), false) && kept->openIn(state, CHUNKS_FOLDER_NAME, make);
}

// A chunk kept by an earlier attempt, when it holds `size` bytes; the rebuild
// checks it like a fetched one. Anything else at its name is removed.
bool ReadKept(const disk::TOwnFolder& kept, const std::string& name, unsigned long long size, std::string* packed) {
    FILE* file = kept.openOwnFile(name, "rb");
    if (!file) {
        return false;
    }
    packed->resize(size);
    // One byte more than expected shows a longer file.
    const bool read = std::fread(packed->data(), 1, size, file) == size && std::fgetc(file) == EOF;
    std::fclose(file);
    return read;
}

// True when a chunk of `size` bytes is kept under `name`.
bool IsKept(const disk::TOwnFolder& kept, const std::string& name, unsigned long long size) {
    FILE* file = kept.openFile(name, "rb");
    if (!file) {
        return false;
    }
    // Chunks are small (the index bounds them), so a long offset holds them.
    const bool whole = std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) == static_cast<long>(size);
    std::fclose(file);
    return whole;
}

// Kept without a flush: a chunk torn by a crash fails its hash next time and
// is fetched again. The folder is made with the first chunk kept.
void Keep(const std::wstring& installFolder, disk::TOwnFolder* kept, const std::string& name,
          const std::string& packed) {
    if (!kept->isOpen() && !OpenKept(installFolder, true, kept)) {
        return;
    }
    FILE* file = kept->createFile(name);
    if (!file) {
        return;
    }
    const bool written = std::fwrite(packed.data(), 1, packed.size(), file) == packed.size();
    if (std::fclose(file) != 0 || !written) {
        (void)kept->clear(name);
    }
}

}  // namespace

bool MayRebuild(const std::wstring& installFolder, const TFile& file) {
    if (!chunkRoad || !file.hasChunks || file.unpackedsize == 0 ||
        file.chunks.indexsize > chunking::MaxChunkIndexSize(file.unpackedsize)) {
        return false;
    }
    const std::wstring path = LocalPath(installFolder, file.localfile);
    return !path.empty() && disk::KindOf(path) == disk::TKind::OWN_FILE;
}

bool RebuildFile(const std::wstring& installFolder, const std::string& channelAddress, const TFile& file,
                 const TFetchFunction& fetch, const TFetchAllFunction& fetchAll,
                 const std::function<void(unsigned long long)>& planned,
                 const std::function<void(unsigned long long)>& progress, unsigned long long* fetched) {
    std::string text;
    std::string error;
    *fetched = 0;
    const bool indexFetched = fetch(channelAddress + file.chunks.index, file.chunks.indexsize, &text, &error);
    *fetched = text.size();
    if (!indexFetched || text.size() != file.chunks.indexsize ||
        Sha256Hex(text.data(), text.size()) != file.chunks.indexhash) {
        return false;
    }
    chunking::TChunkIndex index;
    if (!chunking::ParseChunkIndex(text, file.unpackedsize, &index, &error)) {
        return false;
    }
    unsigned long long& travelled = *fetched;
    disk::TOwnFolder kept;
    (void)OpenKept(installFolder, false, &kept);
    const auto report = [&] {
        if (progress) {
            progress(travelled);
        }
    };
    report();
    const chunking::TPrefetch prefetch = [&](const std::vector<chunking::TChunkRef>& missing) {
        std::vector<const chunking::TChunkRef*> wanted;
        unsigned long long wantedBytes = 0;
        for (const chunking::TChunkRef& chunk : missing) {
            // The hash is the index's, which the signed list covers: a safe name.
            if (IsHashText(chunk.hash) && !IsKept(kept, chunk.hash, chunk.packedsize)) {
                wanted.push_back(&chunk);
                wantedBytes += chunk.packedsize;
            }
        }
        if (planned) {
            planned(travelled + wantedBytes);
        }
        for (size_t next = 0; next < wanted.size();) {
            const size_t first = next;
            std::vector<TRequest> batch;
            unsigned long long bytes = 0;
            unsigned long long largest = 0;
            while (next < wanted.size() && (batch.empty() || bytes + wanted[next]->packedsize <= CHUNK_BATCH_BYTES)) {
                batch.emplace_back().url = channelAddress + ChunkUrl(wanted[next]->hash);
                bytes += wanted[next]->packedsize;
                largest = std::max<unsigned long long>(largest, wanted[next]->packedsize);
                ++next;
            }
            fetchAll(&batch, largest);
            for (size_t i = 0; i < batch.size(); ++i) {
                travelled += batch[i].body.size();
                // One larger than the index says is left for the rebuild to
                // ask for again, and refuse.
                if (batch[i].ok && batch[i].body.size() <= wanted[first + i]->packedsize) {
                    Keep(installFolder, &kept, wanted[first + i]->hash, batch[i].body);
                }
            }
            report();
        }
    };
    const chunking::TFetchChunk fetchChunk = [&](const chunking::TChunkRef& chunk, std::string* packed,
                                                 std::string* why) {
        if (IsHashText(chunk.hash) && ReadKept(kept, chunk.hash, chunk.packedsize, packed)) {
            return true;
        }
        if (!fetch(channelAddress + ChunkUrl(chunk.hash), chunk.packedsize, packed, why)) {
            return false;
        }
        travelled += packed->size();
        report();
        if (IsHashText(chunk.hash)) {
            Keep(installFolder, &kept, chunk.hash, *packed);
        }
        return true;
    };
    const chunking::TRebuildProgress rebuilt = [](uint64_t, uint64_t) { return true; };
    chunking::TRebuildCounts counts;
    const std::wstring installed = LocalPath(installFolder, file.localfile);
    const bool done = InstallProduced(installFolder, file, [&](const std::function<bool(const char*, size_t)>& write) {
        return chunking::RebuildFromChunks(index, file.unpackedsize, installed, fetchChunk, prefetch, write, rebuilt,
                                           &counts, &error);
    });
    return done;
}

bool SetChunkRoad(bool enabled) {
    if (RefuseLate(LiveSessions().load() > 0, "update::SetChunkRoad", "a session runs")) {
        return false;
    }
    chunkRoad = enabled;
    return true;
}

void RemoveKeptChunks(const std::wstring& installFolder) {
    // A link at the name goes itself; what it leads to stays.
    disk::TOwnFolder state;
    if (state.open(StateFolder(installFolder), false)) {
        (void)state.clear(CHUNKS_FOLDER_NAME);
    }
}

}  // namespace update
