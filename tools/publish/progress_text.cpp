/*
 * Builds one progress line from the counters and the elapsed time, adding an estimate that assumes
 * the remaining bytes go at the average speed so far.
 */
#include "tools/publish/progress_text.h"

#include <cstdio>

namespace publish {

namespace {

std::string Duration(double seconds) {
    // Rounded before the unit is chosen, so 59.6 gives "1 min 0 s" and not "60 s".
    long whole = static_cast<long>(seconds + 0.5);
    char text[64];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%ld s", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%ld min %ld s", whole / 60, whole % 60);
    } else {
        // Seconds are dropped from an hour on: 3725 gives "1 h 2 min".
        std::snprintf(text, sizeof text, "%ld h %ld min", whole / 3600, whole / 60 % 60);
    }
    return text;
}

}  // namespace

std::string ProgressText(const TProgress& progress, double seconds) {
    char counts[160];
    std::snprintf(counts, sizeof counts, ": %llu of %llu files, %.1f of %.1f MB",
                  static_cast<unsigned long long>(progress.filesDone),
                  static_cast<unsigned long long>(progress.filesTotal), static_cast<double>(progress.bytesDone) / 1e6,
                  static_cast<double>(progress.bytesTotal) / 1e6);
    std::string text = progress.what + counts;
    // With no files at all, 0 of 0 counts as done.
    if (progress.filesDone >= progress.filesTotal) {
        return text + ", done";
    }
    // These bounds keep the division below from a zero divisor and the unsigned subtraction from
    // wrapping.
    if (seconds >= 1.0 && progress.bytesDone > 0 && progress.bytesDone < progress.bytesTotal) {
        // 50 of 200 MB after 20 s gives 20 * 150 / 50, so 60 s left.
        double left = seconds * static_cast<double>(progress.bytesTotal - progress.bytesDone) /
                      static_cast<double>(progress.bytesDone);
        text += ", about " + Duration(left) + " left";
    }
    return text;
}

}  // namespace publish
