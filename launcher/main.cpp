#include <string>

#include "launcher/headless.h"
#include "launcher/options.h"
#include "launcher/startup.h"
#include "launcher/window_start.h"

int main(int argc, char** argv) {
    launcher::TLaunchOptions options;
    std::wstring forwarded;
    launcher::ParseCommandLine(argc, argv, &options, &forwarded);
    launcher::PrepareInstallFolder(&options);
    if (options.headless) {
        return launcher::RunHeadless(options);
    }
    return launcher::RunWindowRoad(options, forwarded, argc, argv);
}
