#include "launcher/start.h"

#include <cstdio>
#include <thread>

#include "brevarn_version.h"
#include "launcher/headless.h"
#include "launcher/startup.h"
#include "update/updater.h"

namespace launcher {

int Start(int argc, const char* const* argv, const TRoads& roads) {
    TLaunchOptions options;
    std::string fault;
    const bool parsed = ParseCommandLine(argc, argv, &options, &fault);
    // Asking for help or the version writes, installs and starts nothing,
    // whatever else the line holds.
    if (options.help) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("BrevarnLauncher %s\n", brevarn::VERSION);
        return 0;
    }
    if (options.headless) {
        for (const std::string& word : options.ignored) {
            std::fprintf(stderr, "BrevarnLauncher: ignored %s: not an option\n", word.c_str());
        }
    }
    if (!parsed) {
        std::fprintf(stderr, "BrevarnLauncher: %s\n", fault.c_str());
        return 1;
    }
    // libcurl and its libraries load while the install folder is settled and
    // walked for old files, and while the run reads its saved state: the
    // run's first request waits only for what is left of that. Joined when
    // Start returns.
    const std::jthread loading(update::LoadDownloadLibrary);
    std::string refusal;
    if (!PrepareInstallFolder(&options, &refusal)) {
        if (options.headless || !roads.refusedWindow) {
            std::printf("FAILED: %s\n", refusal.c_str());
            return 1;
        }
        std::fprintf(stderr, "BrevarnLauncher: %s\n", refusal.c_str());
        return roads.refusedWindow(options, refusal);
    }
    if (options.headless) {
        return RunHeadless(options);
    }
    return roads.window(options);
}

}  // namespace launcher
