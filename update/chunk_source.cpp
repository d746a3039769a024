#include "update/chunk_source.h"

#include <algorithm>
#include <cstdio>

#include "crypto/hash_text.h"
#include "update/layout.h"
#include "update/server_layout.h"

namespace update {
namespace {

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

TKeptChunkSource::TKeptChunkSource(const std::wstring& installFolder, std::string channelAddress,
                                   TDownloadAhead& downloads, TTravelReports reports)
    : installFolder_(installFolder),
      channelAddress_(std::move(channelAddress)),
      downloads_(downloads),
      reports_(std::move(reports)) {
    (void)OpenKept(installFolder_, false, &kept_);
}

void TKeptChunkSource::report() const {
    if (reports_.progress) {
        reports_.progress(travelled_);
    }
}

bool TKeptChunkSource::fetchText(const std::string& url, unsigned long long limit, std::string* body) {
    std::string error;
    const bool fetched = downloads_.fetch(channelAddress_ + url, limit, body, &error);
    travelled_ += body->size();
    report();
    return fetched;
}

void TKeptChunkSource::fetchTexts(const std::vector<std::string>& urls, unsigned long long limit,
                                  std::vector<std::string>* bodies) {
    std::vector<TRequest> requests(urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        requests[i].url = channelAddress_ + urls[i];
    }
    if (!requests.empty()) {
        downloads_.fetchAll(&requests, limit);
    }
    bodies->assign(urls.size(), std::string());
    for (size_t i = 0; i < requests.size(); ++i) {
        travelled_ += requests[i].body.size();
        if (requests[i].ok) {
            (*bodies)[i] = std::move(requests[i].body);
        }
    }
    report();
}

void TKeptChunkSource::prefetch(const std::vector<chunking::TChunkRef>& missing) {
    std::vector<const chunking::TChunkRef*> wanted;
    unsigned long long wantedBytes = 0;
    for (const chunking::TChunkRef& chunk : missing) {
        // The hash is the index's, which the signed list covers: a safe name.
        if (IsHashText(chunk.hash) && !IsKept(kept_, chunk.hash, chunk.packedsize)) {
            wanted.push_back(&chunk);
            wantedBytes += chunk.packedsize;
        }
    }
    if (reports_.planned) {
        reports_.planned(travelled_ + wantedBytes);
    }
    for (size_t next = 0; next < wanted.size();) {
        const size_t first = next;
        std::vector<TRequest> batch;
        unsigned long long bytes = 0;
        unsigned long long largest = 0;
        while (next < wanted.size() && (batch.empty() || bytes + wanted[next]->packedsize <= CHUNK_BATCH_BYTES)) {
            batch.emplace_back().url = channelAddress_ + ChunkUrl(wanted[next]->hash);
            bytes += wanted[next]->packedsize;
            largest = std::max<unsigned long long>(largest, wanted[next]->packedsize);
            ++next;
        }
        downloads_.fetchAll(&batch, largest);
        for (size_t i = 0; i < batch.size(); ++i) {
            travelled_ += batch[i].body.size();
            // One larger than the index says is left for the rebuild to
            // ask for again, and refuse.
            if (batch[i].ok && batch[i].body.size() <= wanted[first + i]->packedsize) {
                Keep(installFolder_, &kept_, wanted[first + i]->hash, batch[i].body);
            }
        }
        report();
    }
}

bool TKeptChunkSource::fetch(const chunking::TChunkRef& chunk, std::string* packed, std::string* error) {
    if (IsHashText(chunk.hash) && ReadKept(kept_, chunk.hash, chunk.packedsize, packed)) {
        return true;
    }
    if (!downloads_.fetch(channelAddress_ + ChunkUrl(chunk.hash), chunk.packedsize, packed, error)) {
        return false;
    }
    travelled_ += packed->size();
    report();
    if (IsHashText(chunk.hash)) {
        Keep(installFolder_, &kept_, chunk.hash, *packed);
    }
    return true;
}

}  // namespace update
