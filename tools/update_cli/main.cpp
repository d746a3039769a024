// brevarn-update: one update run of an install folder without Qt, for scripts
// and for builds where Qt is absent (the macOS cross build links it to prove
// that the engine links there). The same run as the launcher's headless road,
// without its log file, self-installation or start of anything afterwards.
//
//   brevarn-update <base url> <install folder>
//
// Every log line of the run goes to standard output; a failed run ends with
// "FAILED: <message>". Exit codes: 0 up to date or offline, 1 failed, 2 the
// launcher's own files were updated, 3 wrong arguments.
#include <cstdio>

#include "launcher/build_settings.h"
#include "platform/disk.h"
#include "update/headless_run.h"
#include "update/updater.h"

int main(int argc, char** argv) {
    if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
        std::fputs("usage: brevarn-update <base url> <install folder>\n", stderr);
        return 3;
    }
    update::TUpdaterConfig config;
    config.baseUrl = argv[1];
    if (config.baseUrl.back() != '/') {
        config.baseUrl.push_back('/');
    }
    config.installFolder = disk::Wide(argv[2]);
    launcher::SetSigningKeys(&config);

    return update::RunForExitStatus(config, nullptr);
}
