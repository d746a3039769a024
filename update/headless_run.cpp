#include "update/headless_run.h"

#include <chrono>
#include <cstdio>

namespace update {

int RunForExitStatus(const TUpdaterConfig& config, const std::function<void(const std::string&)>& log) {
    // Standard output gets every log line and, during a long download, the
    // status line again with its grown figure, at most once a second so that
    // a script sees the run move without a line per piece. Those repeats are
    // not logged: the log keeps one line per file.
    using TClock = std::chrono::steady_clock;
    std::string printed;
    TClock::time_point printedAt = TClock::now();
    const auto print = [&printed, &printedAt](const std::string& line) {
        std::puts(line.c_str());
        std::fflush(stdout);
        printed = line;
        printedAt = TClock::now();
    };
    TUpdaterEvents events;
    events.log = [&log, &print](const std::string& line) {
        if (log) {
            log(line);
        }
        print(line);
    };
    events.status = [&print, &printed, &printedAt](const std::string& line) {
        // Only the same file's line: a new file's line is logged right after.
        const size_t counter = line.find(" (");
        const bool sameFile = line.starts_with("Updating ") && counter != std::string::npos &&
                              printed.starts_with(line.substr(0, counter + 2));
        if (sameFile && line != printed && TClock::now() - printedAt >= std::chrono::seconds(1)) {
            print(line);
        }
    };

    std::string message;
    std::string executable;
    const int result = RunUpdate(config, events, &message, &executable);
    int status = EXIT_UP_TO_DATE;
    if (result == RESULT_FAILED) {
        // The log is what a support person gets; it must say how the run ended.
        if (log) {
            log("FAILED: " + message);
        }
        std::printf("FAILED: %s\n", message.c_str());
        status = EXIT_FAILED;
    } else if (result == RESULT_LAUNCHER_UPDATED) {
        status = EXIT_LAUNCHER_UPDATED;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace update
