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
// The chunks come through update::TKeptChunkSource (update/chunk_source.h):
// kept chunks first, the others over the run's connection in batches.
// Called on the run's thread.
#pragma once

#include <string>

#include "update/chunk_source.h"
#include "update/download_ahead.h"
#include "update/manifest.h"

namespace update {

// True when `file` may take the chunk road: its entry names chunks and an
// installed file (any content) lies at its path.
bool MayRebuild(const std::wstring& installFolder, const TFile& file);

// Rebuilds and installs `file` (see above); `channelAddress` is the URL its
// "url" and the index are relative to. The index and the chunks the
// installed file lacks come over `downloads`' side requests, the chunks in
// batches before the rebuild writes (one that failed is asked for once more
// alone). `reports` hear of what travels, the index included. Afterwards, on
// success or failure, `*fetched` holds the packed bytes that travelled, the
// index included.
[[nodiscard]] bool RebuildFile(const std::wstring& installFolder, const std::string& channelAddress, const TFile& file,
                               TDownloadAhead& downloads, const TTravelReports& reports, unsigned long long* fetched);

// Removes the chunks kept for rebuilds that were cut off.
void RemoveKeptChunks(const std::wstring& installFolder);

}  // namespace update
