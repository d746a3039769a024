#include "update/chunk_road.h"

#include "chunking/chunk_index.h"
#include "chunking/rebuild.h"
#include "crypto/sha256.h"
#include "platform/disk.h"
#include "update/install_file.h"
#include "update/layout.h"
#include "update/local_files.h"
#include "update/testing.h"

namespace update {
namespace {

bool chunkRoad = true;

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
                 TDownloadAhead& downloads, const TTravelReports& reports, unsigned long long* fetched) {
    TKeptChunkSource source(installFolder, channelAddress, downloads, reports);
    std::string text;
    const bool indexFetched = source.fetchText(file.chunks.index, file.chunks.indexsize, &text);
    *fetched = source.travelled();
    chunking::TChunkIndex index;
    std::string error;
    if (!indexFetched || text.size() != file.chunks.indexsize ||
        Sha256Hex(text.data(), text.size()) != file.chunks.indexhash ||
        !chunking::ParseChunkIndex(text, file.unpackedsize, &index, &error)) {
        return false;
    }
    chunking::TRebuildCounts counts;
    const chunking::TInstalled installed{LocalPath(installFolder, file.localfile)};
    const bool done = InstallProduced(installFolder, file, [&](const std::function<bool(const char*, size_t)>& write) {
        return chunking::RebuildFromChunks(index, file.unpackedsize, installed, source, write, &counts, &error);
    });
    *fetched = source.travelled();
    return done;
}

void SetChunkRoad(bool enabled) {
    chunkRoad = enabled;
}

void RemoveKeptChunks(const std::wstring& installFolder) {
    // A link at the name goes itself; what it leads to stays.
    disk::TOwnFolder state;
    if (state.open(StateFolder(installFolder), false)) {
        (void)state.clear(CHUNKS_FOLDER_NAME);
    }
}

}  // namespace update
