#include <string>

#include "launcher/headless.h"
#include "launcher/options.h"
#include "launcher/startup.h"
#include "launcher/window_start.h"

int main(int argc, char** argv) {
    launcher::TLaunchOptions options;
    std::wstring forwarded;
    launcher::ParseCommandLine(argc, argv, &options, &forwarded);
    std::string refusal;
    if (!launcher::PrepareInstallFolder(&options, &refusal)) {
        if (options.headless) {
            std::printf("FAILED: %s\n", refusal.c_str());
        } else {
            std::fprintf(stderr, "BrevarnLauncher: %s\n", refusal.c_str());
        }
        return 1;
    }
    if (options.headless) {
        return launcher::RunHeadless(options);
    }
    return launcher::RunWindowRoad(options, forwarded, argc, argv);
}
