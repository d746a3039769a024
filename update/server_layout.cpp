/*
 * Builds the channel-relative names of content-addressed things and takes them apart again. The
 * per-kind builders all go through ServerUrl, and ParseServerUrl matches a url against the same
 * ServerFolderName and Suffix that ServerUrl joins, so a change to either helper reaches both
 * directions.
 */
#include "update/server_layout.h"

#include "crypto/hash_text.h"

namespace update {

namespace {

// ParseServerUrl tries only the kinds listed here; a url of a kind left out would never parse.
constexpr TServerKind KINDS[] = {TServerKind::PACKED_FILE, TServerKind::CHUNK, TServerKind::CHUNK_INDEX,
                                 TServerKind::CHUNK_TREE};

// What follows the hash in a name of `kind`.
std::string_view Suffix(TServerKind kind) {
    return kind == TServerKind::PACKED_FILE ? ".lzma" : "";
}

}  // namespace

const char* ServerFolderName(TServerKind kind) {
    switch (kind) {
        case TServerKind::PACKED_FILE:
            return "files";
        case TServerKind::CHUNK:
            return "chunks";
        case TServerKind::CHUNK_INDEX:
            return "indexes";
        case TServerKind::CHUNK_TREE:
            return "trees";
    }
    return "";
}

std::string ServerFolder(const std::string& channelFolder, TServerKind kind) {
    return channelFolder + "/" + ServerFolderName(kind);
}

std::string ServerUrl(TServerKind kind, const std::string& hash) {
    return std::string(ServerFolderName(kind)) + "/" + hash.substr(0, 2) + "/" + hash + std::string(Suffix(kind));
}

std::string PackedFileUrl(const std::string& packedHash) {
    return ServerUrl(TServerKind::PACKED_FILE, packedHash);
}

std::string ChunkUrl(const std::string& hash) {
    return ServerUrl(TServerKind::CHUNK, hash);
}

std::string ChunkIndexUrl(const std::string& indexHash) {
    return ServerUrl(TServerKind::CHUNK_INDEX, indexHash);
}

std::string ChunkTreeUrl(const std::string& hash) {
    return ServerUrl(TServerKind::CHUNK_TREE, hash);
}

bool ParseServerUrl(std::string_view url, TServerName* name) {
    for (TServerKind kind : KINDS) {
        const std::string_view folder = ServerFolderName(kind);
        const std::string_view suffix = Suffix(kind);
        // folder + "/" + two digits + "/" + hash + suffix
        const size_t length = folder.size() + 1 + 3 + HASH_TEXT_LENGTH + suffix.size();
        // The exact length is tested first, which keeps the fixed offsets in range. A chunk url
        // has 6 + 1 + 3 + 64 = 74 characters, with '/' at 6 and 9 and the hash from 10.
        if (url.size() != length || !url.starts_with(folder) || !url.ends_with(suffix) || url[folder.size()] != '/' ||
            url[folder.size() + 3] != '/') {
            continue;
        }
        const std::string hash(url.substr(folder.size() + 4, HASH_TEXT_LENGTH));
        // The subfolder must repeat the hash's first two digits: "chunks/ab/" before a hash that
        // starts with "cd" is refused, because ServerUrl cannot make it.
        if (IsHashText(hash) && url.substr(folder.size() + 1, 2) == std::string_view(hash).substr(0, 2)) {
            name->kind = kind;
            name->hash = hash;
            return true;
        }
    }
    return false;
}

bool IsServerUrl(std::string_view url, TServerKind kind) {
    TServerName name;
    return ParseServerUrl(url, &name) && name.kind == kind;
}

std::string ServerChannelFolder(const std::string& root, const TChannel& channel) {
    return root + "/launcher/" + ChannelName(channel);
}

}  // namespace update
