#include "tools/publish/change_count.h"

#include <set>

#include "chunking/chunk_tree.h"
#include "crypto/sha256.h"
#include "tools/publish/file_io.h"
#include "update/server_layout.h"

namespace publish {
namespace {

// The text `member` names in the channel folder, when it is the one named.
bool ReadNamed(const std::string& channelFolder, const update::TChunks& member, std::string* text) {
    std::string error;
    return ReadWholeFile(channelFolder + "/" + member.index, text, &error) && text->size() == member.indexsize &&
           update::Sha256Hex(text->data(), text->size()) == member.indexhash;
}

// The chunks the old file holds, in file order, from the index its entry
// names (whole, or its tree and every group index); false when the entry
// names none or it cannot be read as the list in place describes it.
bool OldChunks(const std::string& channelFolder, const update::TFile& was, std::vector<chunking::TChunk>* chunks) {
    std::string text;
    std::string error;
    chunking::TChunkIndex index;
    if (was.hasChunks) {
        if (!ReadNamed(channelFolder, was.chunks, &text) ||
            !chunking::ParseChunkIndex(text, was.unpackedsize, &index, &error)) {
            return false;
        }
    } else {
        chunking::TChunkTree tree;
        if (!was.hasChunkTree || !ReadNamed(channelFolder, was.chunkTree, &text) ||
            !chunking::ParseChunkTree(text, was.unpackedsize, &tree, &error)) {
            return false;
        }
        const auto fromFolder = [&](const std::vector<const chunking::TGroupRef*>& wanted,
                                    std::vector<std::string>* texts) {
            texts->assign(wanted.size(), std::string());
            for (size_t i = 0; i < wanted.size(); ++i) {
                const update::TChunks member{update::ChunkTreeUrl(wanted[i]->indexhash), wanted[i]->indexhash,
                                             wanted[i]->indexsize};
                (void)ReadNamed(channelFolder, member, &(*texts)[i]);
            }
        };
        chunking::TTreeCounts counts;
        if (!chunking::ResolveChunkTree(tree, {}, fromFolder, &index, &counts, &error)) {
            return false;
        }
    }
    for (const chunking::TChunkRef& chunk : index.chunks) {
        chunks->push_back({chunk.offset, chunk.size, chunk.hash});
    }
    return true;
}

// What a player who has `was` installed fetches for `file`, which differs
// from it: the whole packed file, or on the chunk road the index and the
// chunks the installed file lacks. `*atMost` is set when the installed
// file's chunks are unknown.
uint64_t UpdateCost(const std::string& channelFolder, const update::TFile& file, const update::TFile& was,
                    const TNewIndexes& newIndexes, bool* atMost) {
    const auto found = file.hasChunks ? newIndexes.find(file.chunks.indexhash) : newIndexes.end();
    // The launcher takes the chunk road only for an index it may fetch.
    if (found == newIndexes.end() || file.unpackedsize == 0 ||
        file.chunks.indexsize > chunking::MaxChunkIndexSize(file.unpackedsize)) {
        return file.packedsize;
    }
    const chunking::TChunkIndex& index = *found->second;
    std::vector<chunking::TChunk> installed;
    bool known = true;
    if (was.unpackedhash == file.unpackedhash && was.unpackedsize == file.unpackedsize) {
        for (const chunking::TChunkRef& chunk : index.chunks) {
            installed.push_back({chunk.offset, chunk.size, chunk.hash});
        }
    } else if (!OldChunks(channelFolder, was, &installed)) {
        known = false;
        *atMost = true;
    }
    std::set<std::string> held;
    for (const chunking::TChunk& chunk : installed) {
        held.insert(chunk.hash);
    }
    uint64_t cost = file.chunks.indexsize;
    // The launcher takes the tree when the list names one it may fetch: the
    // tree, then the group indexes of the groups the installed file lacks
    // (all of them when what it holds is unknown).
    if (file.hasChunkTree && file.chunkTree.indexsize <= chunking::MaxChunkTreeSize(file.unpackedsize)) {
        const chunking::TBuiltTree built = chunking::BuildChunkTree(index);
        cost = file.chunkTree.indexsize;
        for (size_t g : chunking::MissingGroups(built.tree, known ? installed : std::vector<chunking::TChunk>())) {
            cost += built.tree.groups[g].indexsize;
        }
    }
    std::set<std::string> fetched;
    for (const chunking::TChunkRef& chunk : index.chunks) {
        if (!held.count(chunk.hash) && fetched.insert(chunk.hash).second) {
            cost += chunk.packedsize;
        }
    }
    return cost;
}

}  // namespace

TChanges CountChanges(const std::string& channelFolder, const update::TManifest& manifest,
                      const TNewIndexes& newIndexes, const std::string& oldList) {
    TChanges changes;
    update::TManifest old;
    std::string ignored;
    std::map<std::string, const update::TFile*> before;
    if (!oldList.empty() && update::ParseManifest(oldList, &old, &ignored)) {
        for (const update::TFile& file : old.files) {
            before[file.localfile] = &file;
        }
    }
    for (const update::TFile& file : manifest.files) {
        changes.installBytes += file.packedsize;
        const auto found = before.find(file.localfile);
        if (found == before.end()) {
            changes.added.push_back(file.localfile);
            changes.updateBytes += file.packedsize;
            continue;
        }
        const update::TFile& was = *found->second;
        // The launcher fetches a file whose size or hash differs from the
        // installed one, and a file the list makes executable that is not:
        // installing it is how the bit arrives. A bit taken away costs nothing.
        if (was.unpackedhash != file.unpackedhash || was.unpackedsize != file.unpackedsize ||
            (file.executable && !was.executable)) {
            changes.changed.push_back(file.localfile);
            changes.updateBytes += UpdateCost(channelFolder, file, was, newIndexes, &changes.updateBytesAtMost);
        } else if (was.executable != file.executable) {
            changes.changed.push_back(file.localfile);
        }
        before.erase(found);
    }
    for (const update::TFile& file : old.files) {
        if (before.count(file.localfile)) {
            changes.removed.push_back(file.localfile);
        }
    }
    return changes;
}

}  // namespace publish
