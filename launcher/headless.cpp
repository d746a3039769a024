#include "launcher/headless.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "launcher/build_settings.h"
#include "launcher/log.h"
#include "update/updater.h"

namespace launcher {

int RunHeadless(const TLaunchOptions& options) {
    update::TUpdaterConfig config;
    config.baseUrl = options.url;
    config.installFolder = options.dir;
    config.keyModulus = SIGNING_KEY_MODULUS;
    config.keyModulusSize = sizeof(SIGNING_KEY_MODULUS);
    config.keyExponent = SIGNING_KEY_EXPONENT;
    config.keyExponentSize = sizeof(SIGNING_KEY_EXPONENT);
    config.repair = options.repair;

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
    update::TUpdaterEvents events;
    events.log = [&print](const std::string& line) {
        WriteLog(line);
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
    const int result = update::RunUpdate(config, events, &message, &executable);
    int exitCode = 0;
    if (result == update::RESULT_FAILED) {
        std::printf("FAILED: %s\n", message.c_str());
        exitCode = 1;
    } else if (result == update::RESULT_LAUNCHER_UPDATED) {
        exitCode = 2;
    }
    // A caller that reads the output through a pipe sees it complete even if
    // something after the road ends the process without the usual flush.
    std::fflush(stdout);
    return exitCode;
}

}  // namespace launcher
