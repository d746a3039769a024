#include "launcher/headless.h"

#include <chrono>
#include <cstdio>

#include "launcher/log.h"
#include "launcher/startup.h"
#include "update/headless_run.h"

namespace launcher {

int RunHeadless(const TLaunchOptions& options) {
    // A script that kills a run, or reads it through a pipe, still gets every
    // line printed before.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A run brings the folder on from where a paused window left it: the
    // next window need not wait for Resume.
    (void)SavePause(options.dir, false);
    update::TUpdaterConfig config = UpdaterConfig(options);
    config.maxBytesPerSecond = RateLimitOf(options);
    return update::RunForExitStatus(config, WriteLog);
}

}  // namespace launcher
