// The chunks a rebuild lacks, from the kept chunks on disk first and the
// server after: chunks fetched for a file are kept under "update/chunks/"
// until the run ends up to date, so a rebuild that was cut off fetches only
// what it did not have. The chunks are asked for together, in batches of at
// most CHUNK_BATCH_BYTES, on the run's connection (the download-ahead's side
// requests) rather than one round trip each; the index texts a rebuild needs
// come through the same source, so that it counts every byte that travels.
//
// Kept chunks are named by their hash, which the signed list covers through
// the index, so a name is always safe. A kept chunk is used as fetched, and
// checked by the rebuild like one. Run thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "chunking/rebuild.h"
#include "platform/disk.h"
#include "update/download_ahead.h"

namespace update {

// The packed chunk bytes one batch asks for at once: all of it may be held
// in memory until the batch ends, well inside the download budget.
inline constexpr unsigned long long CHUNK_BATCH_BYTES = 8ull << 20;

// What travels is reported as it becomes known: `planned` (may be empty)
// gets, once the rebuild named what it lacks, the packed bytes it will
// fetch, everything fetched before included; `progress` (may be empty) gets
// the bytes fetched so far.
struct TTravelReports {
    std::function<void(unsigned long long)> planned;
    std::function<void(unsigned long long)> progress;
};

class TKeptChunkSource : public chunking::TChunkSource {
public:
    // Chunks of the server at `channelAddress` (the URL chunk names are
    // relative to), kept in `installFolder`'s state folder.
    TKeptChunkSource(const std::wstring& installFolder, std::string channelAddress, TDownloadAhead& downloads,
                     TTravelReports reports);

    // Fetches the kept and missing chunks of `missing` in batches, keeping each.
    void prefetch(const std::vector<chunking::TChunkRef>& missing) override;

    // A kept chunk, else the server's (kept once fetched).
    bool fetch(const chunking::TChunkRef& chunk, std::string* packed, std::string* error) override;

    // An index text at `url` (relative to the channel address), at most
    // `limit` bytes, counted as travelled; false on any failure.
    bool fetchText(const std::string& url, unsigned long long limit, std::string* body);

    // Several index texts at once, at most `limit` bytes each, counted as
    // travelled; `(*bodies)[i]` is the body of urls[i], empty when it failed.
    void fetchTexts(const std::vector<std::string>& urls, unsigned long long limit, std::vector<std::string>* bodies);

    // The bytes that travelled so far, index texts and chunks.
    unsigned long long travelled() const { return travelled_; }

private:
    void report() const;

    std::wstring installFolder_;
    std::string channelAddress_;
    TDownloadAhead& downloads_;
    TTravelReports reports_;
    disk::TOwnFolder kept_;
    unsigned long long travelled_ = 0;
};

}  // namespace update
