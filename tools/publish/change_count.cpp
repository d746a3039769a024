#include "tools/publish/change_count.h"

#include <set>

#include "tools/publish/file_io.h"
#include "crypto/sha256.h"

namespace publish {
namespace {

// The hashes of the chunks the old file holds, from the index its entry
// names; false when the entry names none or the index cannot be read as the
// list in place describes it.
bool OldChunks(const std::string& channelFolder, const update::TFile& was, std::set<std::string>* hashes) {
    if (!was.hasChunks) {
        return false;
    }
    std::string text;
    std::string error;
    chunking::TChunkIndex index;
    if (!ReadWholeFile(channelFolder + "/" + was.chunks.index, &text, &error) || text.size() != was.chunks.indexsize ||
        update::Sha256Hex(text.data(), text.size()) != was.chunks.indexhash ||
        !chunking::ParseChunkIndex(text, was.unpackedsize, &index, &error)) {
        return false;
    }
    for (const chunking::TChunkRef& chunk : index.chunks) {
        hashes->insert(chunk.hash);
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
    std::set<std::string> held;
    if (was.unpackedhash == file.unpackedhash && was.unpackedsize == file.unpackedsize) {
        for (const chunking::TChunkRef& chunk : index.chunks) {
            held.insert(chunk.hash);
        }
    } else if (!OldChunks(channelFolder, was, &held)) {
        *atMost = true;
    }
    uint64_t cost = file.chunks.indexsize;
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
