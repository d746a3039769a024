// The names of the update server, built in one place beside their parser.
//
// A site serves its channels below "launcher/" (ServerChannelFolder). Inside
// a channel folder, next to the channel's list, signature and stamp
// (update/channels.h), the publisher writes content-addressed names that
// launchers fetch, each named by the SHA-256 (64 lowercase hexadecimal digits)
// of what it holds, in a subfolder named by the hash's first two digits:
//   files/<ab>/<sha-256>.lzma   a packed file (the hash of its packed bytes)
//   chunks/<ab>/<sha-256>       a packed chunk (the hash of its unpacked bytes)
//   indexes/<ab>/<sha-256>      a large file's chunk index (the hash of its text)
//   trees/<ab>/<sha-256>        a large file's chunk tree, or one of its group
//                               indexes (the hash of its bytes)
// These names ("urls") are relative to the channel folder with '/' between
// parts, as a list entry's "url" is. A launcher fetches whatever url a list
// names; only the publisher and the site check rely on this form.
//
// Pure text arithmetic: nothing is examined or created. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "update/channels.h"

namespace update {

// What a content-addressed name of a channel folder holds.
enum class TServerKind {
    PACKED_FILE,  // under "files/"
    CHUNK,        // under "chunks/"
    CHUNK_INDEX,  // under "indexes/"
    CHUNK_TREE,   // under "trees/": chunk trees and their group indexes
};

// The folder of the channel folder that holds names of `kind`: "files",
// "chunks", "indexes" or "trees".
const char* ServerFolderName(TServerKind kind);

// channelFolder + "/" + ServerFolderName(kind); channelFolder is a native
// path or the text of a URL, without a trailing '/'.
std::string ServerFolder(const std::string& channelFolder, TServerKind kind);

// The url of the thing of `kind` whose SHA-256 is `hash`:
// "files/<ab>/<hash>.lzma", "chunks/<ab>/<hash>", "indexes/<ab>/<hash>" or
// "trees/<ab>/<hash>".
// REQUIRES: hash holds at least two characters (a hash text holds 64).
std::string ServerUrl(TServerKind kind, const std::string& hash);

// ServerUrl for each kind.
std::string PackedFileUrl(const std::string& packedHash);
std::string ChunkUrl(const std::string& hash);
std::string ChunkIndexUrl(const std::string& indexHash);
std::string ChunkTreeUrl(const std::string& hash);

// A content-addressed url taken apart.
struct TServerName {
    TServerKind kind = TServerKind::PACKED_FILE;
    std::string hash;  // 64 lowercase hexadecimal digits
};

// True when `url` is exactly ServerUrl(kind, hash) for some kind and some
// hash that is a SHA-256 text; `*name` then holds both. On false `*name` is
// unchanged: the url is not one the publisher makes (a foreign file, a
// leftover temporary, a list's url of another tool).
[[nodiscard]] bool ParseServerUrl(std::string_view url, TServerName* name);

// True when `url` parses and is of `kind`.
bool IsServerUrl(std::string_view url, TServerKind kind);

// A channel's folder on the server below the site root `root` (a native
// path, or the text of a URL, with '/' between folders): root +
// "/launcher/" + the channel's name, so that the launchers' base URL is the
// site's "launcher/". No separator added or removed at `root`.
std::string ServerChannelFolder(const std::string& root, const TChannel& channel);

}  // namespace update
