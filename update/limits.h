// The bounds of every download, named in one place.
//
// A server, or anyone between it and the player on plain HTTP, decides how
// many bytes it sends and how fast. These limits make sure that neither
// costs the player unbounded memory or time: every body has a size limit
// (a packed file its signed `packedsize`, the rest the fixed limits below),
// and every transfer must keep a minimum average rate. Together they bound a
// download's time: at most its limit divided by the minimum rate, plus one
// window. Constants only; any thread.
#pragma once

#ifndef BREVARN_DOWNLOAD_AHEAD
#define BREVARN_DOWNLOAD_AHEAD 1
#endif

namespace update {

// A stamp is a short text (a hash or a version) that changes with the list.
inline constexpr unsigned long long MAX_STAMP_BYTES = 64 * 1024;
// A signature file holds one RSA signature as text.
inline constexpr unsigned long long MAX_SIGNATURE_BYTES = 64 * 1024;
// An update list: generous, since a list of 200,000 files must pass (a few
// hundred bytes an entry).
inline constexpr unsigned long long MAX_LIST_BYTES = 128ull * 1024 * 1024;

// Connecting may take this long.
inline constexpr long CONNECT_TIMEOUT_MS = 10000;
// The stall rule: a transfer that moves less than this many bytes per second
// for STALL_SECONDS breaks off.
inline constexpr long STALL_BYTES_PER_SECOND = 1;
inline constexpr long STALL_SECONDS = 30;
// The rate rule, which a server dripping a byte now and then cannot pass: in
// every window of RATE_WINDOW_SECONDS a transfer must move at least
// MIN_AVERAGE_BYTES_PER_SECOND on average (a modem's pace), else it breaks off.
inline constexpr unsigned long long MIN_AVERAGE_BYTES_PER_SECOND = 1024;
inline constexpr long RATE_WINDOW_SECONDS = 60;

// Redirects followed for one request; a real server needs one or two.
inline constexpr long MAX_REDIRECTS = 5;

// The download-ahead budget. While one file is installed the next ones are
// already downloading: at most DOWNLOAD_AHEAD_FILES files are requested and
// not yet installed (the one being installed included), and the files held in
// memory among them reserve at most DOWNLOAD_AHEAD_MEMORY bytes, each its
// signed packed size. A file larger than DOWNLOAD_TO_DISK_ABOVE is received
// into a temporary file instead, at most DOWNLOAD_AHEAD_DISK_FILES of them at
// once, so that no file's size decides the memory a run needs. The benchmark
// build with BREVARN_BENCH_DOWNLOAD_AHEAD off requests one file at a time.
inline constexpr unsigned DOWNLOAD_AHEAD_FILES = BREVARN_DOWNLOAD_AHEAD ? 8 : 1;
inline constexpr unsigned long long DOWNLOAD_AHEAD_MEMORY = 64ull * 1024 * 1024;
inline constexpr unsigned long long DOWNLOAD_TO_DISK_ABOVE = 8ull * 1024 * 1024;
inline constexpr unsigned DOWNLOAD_AHEAD_DISK_FILES = 2;
// A temporary file goes to disk ahead of its turn only when the disk keeps
// this much free beyond it, the file being installed and the temporaries
// still arriving: room for the saved state and the log, which one file at a
// time would have had.
inline constexpr unsigned long long DOWNLOAD_AHEAD_DISK_MARGIN = 4ull * 1024 * 1024;
// A transfer ahead of its turn narrows nothing while it moves this many times
// the rate rule for every transfer on the wire plus one; above that, one more
// may go on the wire again.
inline constexpr unsigned long long WIDEN_ABOVE_RATE_FACTOR = 2;

}  // namespace update
