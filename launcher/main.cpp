#include <cstdio>
#include <string>

#include "launcher/headless.h"
#include "launcher/options.h"
#include "launcher/startup.h"

namespace {

// The window is not part of this build yet; say so instead of doing nothing.
int RunWindowRoad() {
    std::fputs("BrevarnLauncher: the window is not available in this build; use --headless\n", stderr);
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    launcher::TLaunchOptions options;
    std::wstring forwarded;
    launcher::ParseCommandLine(argc, argv, &options, &forwarded);
    launcher::PrepareInstallFolder(&options);
    if (options.headless) {
        return launcher::RunHeadless(options);
    }
    return RunWindowRoad();
}
