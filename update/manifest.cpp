#include "update/manifest.h"

#include "crypto/hash_text.h"
#include "update/json.h"

namespace {

// 2^64 as a double: the first size that no longer fits into 64 bits.
const double SIZE_LIMIT = 18446744073709551616.0;

// A size must be a count of bytes that 64 bits can hold. Besides negative
// numbers this refuses NaN and numbers of 2^64 and above, whose conversion to
// an integer has no defined result.
bool IsSize(double number) {
    return number >= 0 && number < SIZE_LIMIT;
}

// The member `name` ("chunks", "chunktree") of an entry into `*chunks`; false when it is missing or
// malformed (not an object, an empty index, a hash that is no hash, a size
// that is no count above 0).
bool ReadChunks(const TJsonValue& entry, const char* name, update::TChunks* chunks) {
    const TJsonValue* member = FindMember(entry, name);
    if (!member || member->kind != TJsonValue::OBJECT) {
        return false;
    }
    const TJsonValue* index = FindMember(*member, "index");
    const TJsonValue* indexhash = FindMember(*member, "indexhash");
    const TJsonValue* indexsize = FindMember(*member, "indexsize");
    if (!index || index->kind != TJsonValue::STRING || index->string.empty() || !indexhash ||
        !update::IsHashText(indexhash->string) || !indexsize || indexsize->kind != TJsonValue::NUMBER ||
        !IsSize(indexsize->number) || indexsize->number < 1) {
        return false;
    }
    chunks->index = index->string;
    chunks->indexhash = indexhash->string;
    chunks->indexsize = static_cast<uint64_t>(indexsize->number);
    return true;
}

bool ReadFile(const TJsonValue& entry, update::TFile* file) {
    const TJsonValue* url = FindMember(entry, "url");
    const TJsonValue* localfile = FindMember(entry, "localfile");
    const TJsonValue* packedhash = FindMember(entry, "packedhash");
    const TJsonValue* packedsize = FindMember(entry, "packedsize");
    const TJsonValue* unpackedhash = FindMember(entry, "unpackedhash");
    const TJsonValue* unpackedsize = FindMember(entry, "unpackedsize");
    if (!url || !localfile || !packedhash || !packedsize || !unpackedhash || !unpackedsize) {
        return false;
    }
    if (!update::IsHashText(packedhash->string) || !update::IsHashText(unpackedhash->string)) {
        return false;
    }
    if (!IsSize(packedsize->number) || !IsSize(unpackedsize->number)) {
        return false;
    }
    file->url = url->string;
    file->localfile = localfile->string;
    file->packedhash = packedhash->string;
    file->unpackedhash = unpackedhash->string;
    file->packedsize = static_cast<uint64_t>(packedsize->number);
    file->unpackedsize = static_cast<uint64_t>(unpackedsize->number);
    const TJsonValue* executable = FindMember(entry, "executable");
    file->executable = executable && executable->kind == TJsonValue::BOOLEAN && executable->boolean;
    file->hasChunks = ReadChunks(entry, "chunks", &file->chunks);
    if (!file->hasChunks) {
        file->chunks = update::TChunks();
    }
    file->hasChunkTree = ReadChunks(entry, "chunktree", &file->chunkTree);
    if (!file->hasChunkTree) {
        file->chunkTree = update::TChunks();
    }
    return true;
}

}  // namespace

namespace update {

bool ParseManifest(const std::string& text, TManifest* manifest, std::string* error) {
    TJsonValue root;
    TJsonReader reader;
    reader.text = &text;
    if (!ParseJsonValue(reader, &root, 0) || root.kind != TJsonValue::OBJECT) {
        *error = "the manifest is not JSON";
        return false;
    }
    *manifest = TManifest();
    if (const TJsonValue* version = FindMember(root, "version")) {
        manifest->version = version->string;
    }
    if (const TJsonValue* executable = FindMember(root, "executable")) {
        manifest->executable = executable->string;
    }
    // Anything but a count reads as no sequence at all.
    if (const TJsonValue* sequence = FindMember(root, "sequence")) {
        if (sequence->kind == TJsonValue::NUMBER && IsSize(sequence->number)) {
            manifest->sequence = static_cast<uint64_t>(sequence->number);
        }
    }
    if (const TJsonValue* channel = FindMember(root, "channel")) {
        manifest->channel = channel->string;
    }
    const TJsonValue* files = FindMember(root, "files");
    if (!files || files->kind != TJsonValue::ARRAY) {
        *error = "the manifest has no files";
        return false;
    }
    manifest->files.reserve(files->array.size());
    for (const TJsonValue& entry : files->array) {
        TFile file;
        if (!ReadFile(entry, &file)) {
            *error = "a file entry of the manifest is incomplete";
            return false;
        }
        manifest->files.push_back(std::move(file));
    }
    return true;
}

}  // namespace update
