// Process-wide settings of the update library that only tests, benchmarks and
// the test launcher change: the libcurl it loads, the rate rule, the
// certificate authorities it trusts and the download-ahead's budget. The
// shipped launcher never includes this header and keeps every default.
//
// Each setter changes state that every transfer and download-ahead of the
// process reads without a lock: call it before any download thread runs
// (before the update run or HttpGet it should affect), never during one. A
// setter called while what reads its setting runs (said beside it) is late:
// it changes nothing, says so in one line on stderr and returns false; true
// when the setting changed.
#pragma once

#include <string>
#include <vector>

namespace update {

// The library names that the first download tries to open, in order. Late
// once the process began to load libcurl (the first download, or
// LoadDownloadLibrary), which it does once for good.
bool SetCurlLibraryNames(const std::vector<std::string>& names);

// The rate rule with a window in milliseconds instead of
// MIN_AVERAGE_BYTES_PER_SECOND over RATE_WINDOW_SECONDS. Late while a
// transfer lives.
bool SetRateRule(unsigned long long bytesPerSecond, long windowMilliseconds);

// A PEM file of certificate authorities that HTTPS downloads trust instead of
// the system's store, for a test server with a certificate of its own.
// Certificates and host names are verified all the same. Empty (the default,
// and what the shipped launcher keeps) means the system's store. Late while a
// transfer lives.
bool SetCertificateAuthorities(const std::string& file);

// The download-ahead budget of update/limits.h with other figures, for every
// download-ahead made after the call. Late while a download-ahead lives.
bool SetDownloadAheadBudget(unsigned files, unsigned long long memory, unsigned long long toDiskAbove);

// false: no file takes the chunk road (update/chunk_road.h), as in a launcher
// that knows only whole files; true, the default, restores it. Late while a
// session lives (an update run holds one from its start to its end).
bool SetChunkRoad(bool enabled);

// false: the run never asks for a rollout file (update/rollout.h) and
// follows the channels' current lists, as a launcher that knows no rollouts;
// true, the default, restores it.
void SetRolloutRoad(bool enabled);

}  // namespace update
