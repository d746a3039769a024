#include "launcher/headless.h"

#include <cstdio>
#include <string>

#include "launcher/build_settings.h"
#include "launcher/log.h"
#include "update/updater.h"

namespace launcher {

int RunHeadless(const TLaunchOptions& options) {
    // A script that kills a run, or reads it through a pipe, still gets every
    // line printed before.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    update::TUpdaterConfig config;
    config.baseUrl = options.url;
    config.installFolder = options.dir;
    config.keyModulus = SIGNING_KEY_MODULUS;
    config.keyModulusSize = sizeof(SIGNING_KEY_MODULUS);
    config.keyExponent = SIGNING_KEY_EXPONENT;
    config.keyExponentSize = sizeof(SIGNING_KEY_EXPONENT);

    update::TUpdaterEvents events;
    events.log = [](const std::string& line) {
        WriteLog(line);
        std::puts(line.c_str());
    };

    std::string message;
    std::string executable;
    const int result = update::RunUpdate(config, events, &message, &executable);
    int exitCode = 0;
    if (result == update::RESULT_FAILED) {
        // The log is what a support person gets; it must say how the run ended.
        WriteLog("FAILED: " + message);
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
