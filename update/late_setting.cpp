/*
 * Holds one process-wide instance of each count and flag, handed out by reference so that counting
 * parts and setters share it.
 */
#include "update/late_setting.h"

#include <cstdio>

namespace update {

std::atomic<int>& LiveTransfers() {
    // Function-local, so it is ready even for a caller running during static initialisation.
    static std::atomic<int> count{0};
    return count;
}

std::atomic<int>& LiveSessions() {
    static std::atomic<int> count{0};
    return count;
}

std::atomic<int>& LiveDownloadAheads() {
    static std::atomic<int> count{0};
    return count;
}

std::atomic<bool>& CurlLoadBegun() {
    static std::atomic<bool> begun{false};
    return begun;
}

// Only reports: the caller works out `late` and must itself stop on true.
bool RefuseLate(bool late, const char* setter, const char* reason) {
    if (late) {
        std::fprintf(stderr, "%s came too late (%s): nothing changed\n", setter, reason);
    }
    return late;
}

}  // namespace update
