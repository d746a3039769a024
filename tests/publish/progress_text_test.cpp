#include "tools/publish/progress_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressText, CountsFilesAndMegabytesAndEstimatesTheTimeLeft) {
    struct TCase {
        uint64_t filesDone, filesTotal, bytesDone, bytesTotal;
        double seconds;
        const char* expected;
    };
    constexpr uint64_t MB = 1000000;  // decimal, as the summary
    const TCase cases[] = {
        {0, 300, 0, 200 * MB, 0.0, "packing game data: 0 of 300 files, 0.0 of 200.0 MB"},
        // Too early for an estimate, then a quarter in 20 s: 60 s to go.
        {3, 300, 10 * MB, 200 * MB, 0.5, "packing game data: 3 of 300 files, 10.0 of 200.0 MB"},
        {75, 300, 50 * MB, 200 * MB, 20.0, "packing game data: 75 of 300 files, 50.0 of 200.0 MB, about 1 min 0 s left"},
        {10, 300, 20 * MB, 200 * MB, 5.0, "packing game data: 10 of 300 files, 20.0 of 200.0 MB, about 45 s left"},
        {1, 300, 1 * MB, 200 * MB, 100.0, "packing game data: 1 of 300 files, 1.0 of 200.0 MB, about 5 h 31 min left"},
        // Every byte done but a file still open (an empty one, say): no estimate.
        {299, 300, 200 * MB, 200 * MB, 60.0, "packing game data: 299 of 300 files, 200.0 of 200.0 MB"},
        {300, 300, 200 * MB, 200 * MB, 80.0, "packing game data: 300 of 300 files, 200.0 of 200.0 MB, done"},
        {0, 0, 0, 0, 0.0, "packing game data: 0 of 0 files, 0.0 of 0.0 MB, done"},
    };
    for (const TCase& c : cases) {
        publish::TProgress progress;
        progress.what = "packing game data";
        progress.filesDone = c.filesDone;
        progress.filesTotal = c.filesTotal;
        progress.bytesDone = c.bytesDone;
        progress.bytesTotal = c.bytesTotal;
        EXPECT_EQ(publish::ProgressText(progress, c.seconds), c.expected);
    }
}

}  // namespace
