#include "launcher/headless.h"

#include <chrono>
#include <cstdio>

#include "launcher/build_settings.h"
#include "launcher/log.h"
#include "update/headless_run.h"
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
    config.repair = options.repair;

    return update::RunForExitStatus(config, WriteLog);
}

}  // namespace launcher
