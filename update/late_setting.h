// When the settings of update/testing.h may still change: each is read by a
// part of the engine (a transfer, a session, a download-ahead, the loading of
// libcurl), and a call while such a part runs would change it under a running
// engine, or change nothing at all. The parts count themselves here while
// they live; a setter asks RefuseLate first. For the update library's own
// code; any thread.
#pragma once

#include <atomic>

namespace update {

// The parts that read the settings, counted while they live.
std::atomic<int>& LiveTransfers();
std::atomic<int>& LiveSessions();
std::atomic<int>& LiveDownloadAheads();
// Set once the process began to load libcurl (it never loads it again).
std::atomic<bool>& CurlLoadBegun();

// True, after one line on stderr, "<setter> came too late (<reason>):
// nothing changed", when `late`; false otherwise, for the setter to go on.
bool RefuseLate(bool late, const char* setter, const char* reason);

}  // namespace update
