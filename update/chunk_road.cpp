#include "update/chunk_road.h"

#include <algorithm>
#include <cstdio>

#include "chunking/chunk_index.h"
#include "chunking/rebuild.h"
#include "crypto/sha256.h"
#include "platform/disk.h"
#include "update/hash_text.h"
#include "update/install_file.h"
#include "update/layout.h"
#include "update/local_files.h"
#include "update/testing.h"

namespace update {
namespace {

bool chunkRoad = true;

std::wstring KeptChunks(const std::wstring& installFolder) {
    return StateFolder(installFolder) + L"\\chunks";
}

// A chunk kept by an earlier attempt; the rebuild checks it like a fetched one.
bool ReadKept(const std::wstring& path, unsigned long long size, std::string* packed) {
    if (disk::Size(path) != static_cast<int64_t>(size)) {
        return false;
    }
    FILE* file = disk::OpenNoFollow(path, "rb");
    if (!file) {
        return false;
    }
    packed->resize(size);
    const bool read = std::fread(packed->data(), 1, size, file) == size;
    std::fclose(file);
    return read;
}

// Kept without a flush: a chunk torn by a crash fails its hash next time and
// is fetched again.
void Keep(const std::wstring& folder, const std::wstring& path, const std::string& packed) {
    disk::MakeFolder(folder);
    disk::RemoveFile(path);
    FILE* file = disk::OpenNoFollow(path, "ab");
    if (!file) {
        return;
    }
    const bool written = std::fwrite(packed.data(), 1, packed.size(), file) == packed.size();
    if (std::fclose(file) != 0 || !written) {
        disk::RemoveFile(path);
    }
}

}  // namespace

bool MayRebuild(const std::wstring& installFolder, const TFile& file) {
    if (!chunkRoad || !file.hasChunks || file.unpackedsize == 0 ||
        file.chunks.indexsize > chunking::MaxChunkIndexSize(file.unpackedsize)) {
        return false;
    }
    const std::wstring path = LocalPath(installFolder, file.localfile);
    return !path.empty() && !disk::IsLink(path) && disk::Size(path) >= 0;
}

bool RebuildFile(const std::wstring& installFolder, const std::string& channelAddress, const TFile& file,
                 const TFetchFunction& fetch, const TFetchAllFunction& fetchAll,
                 const std::function<void(unsigned long long)>& progress, unsigned long long* fetched) {
    std::string text;
    std::string error;
    if (!fetch(channelAddress + file.chunks.index, file.chunks.indexsize, &text, &error) ||
        text.size() != file.chunks.indexsize || Sha256Hex(text.data(), text.size()) != file.chunks.indexhash) {
        return false;
    }
    chunking::TChunkIndex index;
    if (!chunking::ParseChunkIndex(text, file.unpackedsize, &index, &error)) {
        return false;
    }
    unsigned long long travelled = text.size();
    const std::wstring kept = KeptChunks(installFolder);
    // The hash is the index's, which the signed list covers: a safe name.
    const auto keptPath = [&kept](const chunking::TChunkRef& chunk) { return kept + L"\\" + disk::Wide(chunk.hash); };
    // The first half of the file's progress moves with the chunks fetched
    // ahead, the rest with the bytes rebuilt.
    unsigned long long base = 0;
    const auto report = [&](unsigned long long part, unsigned long long whole, unsigned long long from,
                            unsigned long long to) {
        if (progress && whole > 0) {
            progress(from + static_cast<unsigned long long>(static_cast<double>(to - from) *
                                                            static_cast<double>(part) / static_cast<double>(whole)));
        }
    };
    const chunking::TPrefetch prefetch = [&](const std::vector<chunking::TChunkRef>& missing) {
        std::vector<const chunking::TChunkRef*> wanted;
        unsigned long long wantedBytes = 0;
        for (const chunking::TChunkRef& chunk : missing) {
            if (IsHashText(chunk.hash) && disk::Size(keptPath(chunk)) != static_cast<int64_t>(chunk.packedsize)) {
                wanted.push_back(&chunk);
                wantedBytes += chunk.packedsize;
            }
        }
        if (wanted.empty()) return;
        base = file.packedsize / 2;
        unsigned long long asked = 0;
        for (size_t next = 0; next < wanted.size();) {
            const size_t first = next;
            std::vector<TRequest> batch;
            unsigned long long bytes = 0;
            unsigned long long largest = 0;
            while (next < wanted.size() && (batch.empty() || bytes + wanted[next]->packedsize <= CHUNK_BATCH_BYTES)) {
                batch.emplace_back().url = channelAddress + chunking::ChunkUrl(wanted[next]->hash);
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
                    Keep(kept, keptPath(*wanted[first + i]), batch[i].body);
                }
            }
            asked += bytes;
            report(asked, wantedBytes, 0, base);
        }
    };
    const chunking::TFetchChunk fetchChunk = [&](const chunking::TChunkRef& chunk, std::string* packed,
                                                 std::string* why) {
        const std::wstring path = keptPath(chunk);
        if (IsHashText(chunk.hash) && ReadKept(path, chunk.packedsize, packed)) {
            return true;
        }
        if (!fetch(channelAddress + chunking::ChunkUrl(chunk.hash), chunk.packedsize, packed, why)) {
            return false;
        }
        travelled += packed->size();
        if (IsHashText(chunk.hash)) {
            Keep(kept, path, *packed);
        }
        return true;
    };
    const chunking::TRebuildProgress rebuilt = [&](uint64_t bytes, uint64_t) {
        report(bytes, file.unpackedsize, base, file.packedsize);
        return true;
    };
    chunking::TRebuildCounts counts;
    const std::wstring installed = LocalPath(installFolder, file.localfile);
    const bool done = InstallProduced(installFolder, file, [&](const std::function<bool(const char*, size_t)>& write) {
        return chunking::RebuildFromChunks(index, file.unpackedsize, installed, fetchChunk, prefetch, write, rebuilt,
                                           &counts, &error);
    });
    if (done) {
        *fetched = travelled;
    }
    return done;
}

void SetChunkRoad(bool enabled) {
    chunkRoad = enabled;
}

void RemoveKeptChunks(const std::wstring& installFolder) {
    const std::wstring folder = KeptChunks(installFolder);
    if (disk::Exists(folder)) {
        disk::RemoveTree(folder);
    }
}

}  // namespace update
