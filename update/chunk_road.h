// The chunk road of one file: a large file whose list entry names a chunk
// index, and whose older version is installed, is rebuilt from the installed
// file's chunks and the chunks fetched from the server, so that only the
// changed bytes travel.
//
// Every byte is checked on the way: the index against the signed list
// ("indexhash", "indexsize"), each chunk against the index (in
// chunking::RebuildFromChunks), the rebuilt file against the list (its size
// and "unpackedhash", in InstallProduced). Any failure (an index or chunk
// missing or damaged, an installed file that cannot be read, a full disk)
// leaves the installed file as it was and returns false, with no text: the
// caller then takes the whole-file road, whose failures alone count.
//
// Chunks fetched for a file are kept under "update/chunks/" until the run
// ends up to date, so a rebuild that was cut off fetches only what it did
// not have. Called on the run's thread.
#pragma once

#include <functional>
#include <string>

#include "update/manifest.h"

namespace update {

// Fetches `url` into `*body`, at most `limit` bytes; false on any failure.
using TFetchFunction =
    std::function<bool(const std::string& url, unsigned long long limit, std::string* body, std::string* error)>;

// True when `file` may take the chunk road: its entry names chunks and an
// installed file (any content) lies at its path.
bool MayRebuild(const std::wstring& installFolder, const TFile& file);

// Rebuilds and installs `file` (see above); `channelAddress` is the URL its
// "url" and the index are relative to. `progress` (may be empty) gets the
// file's progress in packed bytes, as for a download of it. On success
// `*fetched` holds the packed bytes that travelled, the index included.
[[nodiscard]] bool RebuildFile(const std::wstring& installFolder, const std::string& channelAddress,
                               const TFile& file, const TFetchFunction& fetch,
                               const std::function<void(unsigned long long)>& progress, unsigned long long* fetched);

// Removes the chunks kept for rebuilds that were cut off.
void RemoveKeptChunks(const std::wstring& installFolder);

}  // namespace update
