/*
 * Rebuilds a listed file from the chunks of its installed version and fetched ones. MayRebuild is
 * asked first; RebuildFile then obtains the chunk index, either whole or put together from a tree
 * and the installed file's own chunks, and streams the rebuilt bytes through InstallProduced. One
 * TKeptChunkSource serves both the index texts and the chunks of a call, so its count covers both.
 * Error texts are dropped here, and callers see only success or failure.
 */
#include "update/chunk_road.h"

#include <algorithm>

#include "chunking/chunk_index.h"
#include "chunking/chunk_tree.h"
#include "chunking/rebuild.h"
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

// Read by MayRebuild alone; RebuildFile does not look at it. SetChunkRoad refuses to change it
// while LiveSessions is above zero.
bool chunkRoad = true;

// The road of an entry: its tree when it names one a launcher may fetch,
// else its whole index when it names one, else none.
bool TakesTree(const TFile& file) {
    // A tree larger than the bound for the unpacked size counts as none, and TakesIndex may still
    // accept the entry.
    return file.hasChunkTree && file.chunkTree.indexsize <= chunking::MaxChunkTreeSize(file.unpackedsize);
}

bool TakesIndex(const TFile& file) {
    return file.hasChunks && file.chunks.indexsize <= chunking::MaxChunkIndexSize(file.unpackedsize);
}

// The index text `member` names, checked against the list.
bool FetchNamed(TKeptChunkSource& source, const TChunks& member, std::string* text) {
    return source.fetchText(member.index, member.indexsize, text) && text->size() == member.indexsize &&
           Sha256Hex(text->data(), text->size()) == member.indexhash;
}

// The tree, then the installed file's chunks, then the group indexes of the
// groups it does not hold, in one batch: the file's whole index.
bool ResolveTree(TKeptChunkSource& source, const TFile& file, chunking::TInstalled* installed,
                 chunking::TChunkIndex* index) {
    std::string text;
    chunking::TChunkTree tree;
    std::string error;
    // The installed file is read and chunked only after the tree has arrived, matched its hash and
    // parsed, so a bad tree costs no long disk read.
    if (!FetchNamed(source, file.chunkTree, &text) ||
        !chunking::ParseChunkTree(text, file.unpackedsize, &tree, &error) ||
        !chunking::ChunkFile(installed->path, &installed->chunks, &error)) {
        return false;
    }
    installed->chunked = true;
    const auto fetchGroups = [&source](const std::vector<const chunking::TGroupRef*>& wanted,
                                       std::vector<std::string>* texts) {
        std::vector<std::string> urls;
        uint64_t largest = 0;
        for (const chunking::TGroupRef* group : wanted) {
            urls.push_back(ChunkTreeUrl(group->indexhash));
            // One limit serves the batch: groups of 300, 900 and 500 bytes are all fetched with a
            // limit of 900, so a body's arrival does not prove its own size.
            largest = std::max(largest, group->indexsize);
        }
        source.fetchTexts(urls, largest, texts);
    };
    chunking::TTreeCounts counts;
    return chunking::ResolveChunkTree(tree, installed->chunks, fetchGroups, index, &counts, &error);
}

}  // namespace

bool MayRebuild(const std::wstring& installFolder, const TFile& file) {
    if (!chunkRoad || file.unpackedsize == 0 || !(TakesTree(file) || TakesIndex(file))) {
        return false;
    }
    const std::wstring path = LocalPath(installFolder, file.localfile);
    return !path.empty() && disk::KindOf(path) == disk::TKind::OWN_FILE;
}

bool RebuildFile(const std::wstring& installFolder, const std::string& channelAddress, const TFile& file,
                 TDownloadAhead& downloads, const TTravelReports& reports, unsigned long long* fetched) {
    TKeptChunkSource source(installFolder, channelAddress, downloads, reports);
    chunking::TInstalled installed{LocalPath(installFolder, file.localfile)};
    chunking::TChunkIndex index;
    std::string text;
    std::string error;
    // The choice is final for this call: a tree that fails to resolve does not lead to the index.
    // When TakesTree is false the index is used without asking TakesIndex again, so MayRebuild
    // must have agreed beforehand.
    const bool resolved = TakesTree(file) ? ResolveTree(source, file, &installed, &index)
                                          : FetchNamed(source, file.chunks, &text) &&
                                                chunking::ParseChunkIndex(text, file.unpackedsize, &index, &error);
    *fetched = source.travelled();
    // The count is already stored, so a failure here still reports the index bytes that travelled.
    if (!resolved) {
        return false;
    }
    chunking::TRebuildCounts counts;
    const bool done = InstallProduced(installFolder, file, [&](const std::function<bool(const char*, size_t)>& write) {
        return chunking::RebuildFromChunks(index, file.unpackedsize, installed, source, write, &counts, &error);
    });
    *fetched = source.travelled();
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
