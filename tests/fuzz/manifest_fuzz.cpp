// Update lists from anywhere: the reader must neither crash nor misbehave on
// any text, and every list it accepts must hold valid hashes and come back
// unchanged through the publishing tool's writer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/hash_text.h"
#include "tests/fuzz/fuzz_check.h"
#include "tools/publish/list_json.h"
#include "update/manifest.h"

namespace {

// Sizes travel as JSON numbers, read as doubles: exact up to 2^53.
bool ExactAsDouble(uint64_t size) {
    // Above this bound neighbouring integers share a double: 2^53 + 1 reads back as 2^53.
    return size <= (uint64_t(1) << 53);
}

// The chunk fields are compared even when their flag is false, so an entry without chunks must
// also come back with the same values there.
bool SameFile(const update::TFile& a, const update::TFile& b) {
    return a.url == b.url && a.localfile == b.localfile && a.packedhash == b.packedhash &&
           a.unpackedhash == b.unpackedhash && a.packedsize == b.packedsize && a.unpackedsize == b.unpackedsize &&
           a.executable == b.executable && a.hasChunks == b.hasChunks && a.chunks.index == b.chunks.index &&
           a.chunks.indexhash == b.chunks.indexhash && a.chunks.indexsize == b.chunks.indexsize &&
           a.hasChunkTree == b.hasChunkTree && a.chunkTree.index == b.chunkTree.index &&
           a.chunkTree.indexhash == b.chunkTree.indexhash && a.chunkTree.indexsize == b.chunkTree.indexsize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    update::TManifest manifest;
    std::string error;
    if (!update::ParseManifest(text, &manifest, &error)) {
        // The messages are matched whole, so a new or reworded rejection in ParseManifest aborts
        // here until it is listed.
        FUZZ_CHECK(error == "the manifest is not JSON" || error == "the manifest has no files" ||
                   error == "a file entry of the manifest is incomplete");
        return 0;
    }
    FUZZ_CHECK(error.empty());
    bool exact = true;
    for (const update::TFile& file : manifest.files) {
        FUZZ_CHECK(update::IsHashText(file.packedhash) && update::IsHashText(file.unpackedhash));
        // One inexact size in any file skips the round trip for the whole list, but the hash
        // checks still run on every file.
        exact = exact && ExactAsDouble(file.packedsize) && ExactAsDouble(file.unpackedsize) &&
                ExactAsDouble(file.chunks.indexsize) && ExactAsDouble(file.chunkTree.indexsize);
        // With the flag unset this passes without looking at the index fields.
        FUZZ_CHECK(!file.hasChunks || (update::IsHashText(file.chunks.indexhash) && file.chunks.indexsize > 0));
        FUZZ_CHECK(!file.hasChunkTree ||
                   (update::IsHashText(file.chunkTree.indexhash) && file.chunkTree.indexsize > 0));
    }
    if (!exact) {
        return 0;
    }
    update::TManifest again;
    // Parsed lists are compared rather than texts, since the same JSON may be spaced differently
    // from what the writer produces.
    FUZZ_CHECK(update::ParseManifest(publish::ListText(manifest), &again, &error));
    FUZZ_CHECK(again.version == manifest.version && again.executable == manifest.executable);
    // Must come before the loop, which uses positions in manifest.files to index again.files; a
    // mismatch aborts here. Files must also keep their order.
    FUZZ_CHECK(again.files.size() == manifest.files.size());
    for (size_t i = 0; i < manifest.files.size(); ++i) {
        FUZZ_CHECK(SameFile(again.files[i], manifest.files[i]));
    }
    return 0;
}
