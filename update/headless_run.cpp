#include "update/headless_run.h"

#include <cstdio>

namespace update {

int RunForExitStatus(const TUpdaterConfig& config, const std::function<void(const std::string&)>& log) {
    TUpdaterEvents events;
    events.log = [&log](const std::string& line) {
        if (log) {
            log(line);
        }
        std::puts(line.c_str());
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
