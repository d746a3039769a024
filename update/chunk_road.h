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
// not have. The chunks a file lacks are asked for together, many at once on
// the run's connection, rather than one round trip each. Called on the
// run's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "update/http.h"
#include "update/manifest.h"

namespace update {

// The packed chunk bytes one batch asks for at once: all of it may be held
// in memory until the batch ends, well inside the download budget.
inline constexpr unsigned long long CHUNK_BATCH_BYTES = 8ull << 20;

// Fetches `url` into `*body`, at most `limit` bytes; false on any failure.
using TFetchFunction =
    std::function<bool(const std::string& url, unsigned long long limit, std::string* body, std::string* error)>;

// Fetches every request at once (at most `limit` bytes each); each request
// holds its own outcome afterwards.
using TFetchAllFunction = std::function<void(std::vector<TRequest>* requests, unsigned long long limit)>;

// True when `file` may take the chunk road: its entry names chunks and an
// installed file (any content) lies at its path.
bool MayRebuild(const std::wstring& installFolder, const TFile& file);

// Rebuilds and installs `file` (see above); `channelAddress` is the URL its
// "url" and the index are relative to. The index comes through `fetch`; the
// chunks the installed file lacks come through `fetchAll`, in batches of
// at most CHUNK_BATCH_BYTES, before the rebuild writes (one that failed is
// asked for once more alone through `fetch`). What travels is reported as
// it becomes known: `planned` (may be empty) gets, once the installed file
// was compared with the index, the packed bytes the rebuild will fetch, the
// index included; `progress` (may be empty) gets the packed bytes fetched so
// far. Afterwards, on success or failure, `*fetched` holds the packed bytes
// that travelled, the index included.
[[nodiscard]] bool RebuildFile(const std::wstring& installFolder, const std::string& channelAddress, const TFile& file,
                               const TFetchFunction& fetch, const TFetchAllFunction& fetchAll,
                               const std::function<void(unsigned long long)>& planned,
                               const std::function<void(unsigned long long)>& progress, unsigned long long* fetched);

// Removes the chunks kept for rebuilds that were cut off.
void RemoveKeptChunks(const std::wstring& installFolder);

}  // namespace update
