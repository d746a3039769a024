/*
 * Turns the command line into a process exit code: help and version are answered first, a faulty
 * line ends the run next, and only a settled install folder lets the headless or window road
 * start.
 */
#include <cstdio>
#include <string>

#include "brevarn_version.h"
#include "launcher/build_settings.h"
#include "launcher/headless.h"
#include "launcher/options.h"
#include "launcher/startup.h"
#include "launcher/window_start.h"

int main(int argc, char** argv) {
    launcher::TLaunchOptions options;
    std::string fault;
    const bool parsed = launcher::ParseCommandLine(argc, argv, &options, &fault);
    // Asking for help or the version writes, installs and starts nothing,
    // whatever else the line holds.
    if (options.help) {
        std::fputs(launcher::HelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("BrevarnLauncher %s\n", brevarn::VERSION);
        return 0;
    }
    if (options.headless) {
        // Runs ahead of the fault check, so a faulty headless line still names its ignored words;
        // the parser goes on collecting them after a failure.
        for (const std::string& word : options.ignored) {
            std::fprintf(stderr, "BrevarnLauncher: ignored %s: not an option\n", word.c_str());
        }
    }
    if (!parsed) {
        std::fprintf(stderr, "BrevarnLauncher: %s\n", fault.c_str());
        return 1;
    }
    std::string refusal;
    // RunHeadless requires a settled options.dir, so this call has to stay ahead of it.
    if (!launcher::PrepareInstallFolder(&options, &refusal)) {
        if (options.headless) {
            std::printf("FAILED: %s\n", refusal.c_str());
            return 1;
        }
        std::fprintf(stderr, "BrevarnLauncher: %s\n", refusal.c_str());
        return launcher::RunRefusedWindow(options, refusal, argc, argv);
    }
    if (options.headless) {
        return launcher::RunHeadless(options);
    }
    return launcher::RunWindowRoad(options, argc, argv);
}
