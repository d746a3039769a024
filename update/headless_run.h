// headless_run: one update run for a program without a window (the launcher's
// headless road, brevarn-update), turned into the program's exit status.
//
// Every log line of the run goes to `log` (when not empty) and to standard
// output; during a long download the "Updating ..." status line is printed
// again with its grown figure, at most once a second (standard output only);
// a failed run adds "FAILED: <message>" to both. Standard output is
// flushed before the return, so a caller reading it through a pipe sees it
// complete even if something afterwards ends the process without the usual
// flush. Calling thread only, with the callbacks as update::RunUpdate has them.
#pragma once

#include <functional>
#include <string>

#include "update/updater.h"

namespace update {

inline constexpr int EXIT_UP_TO_DATE = 0;  // also offline with a complete install
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_LAUNCHER_UPDATED = 2;

// Runs RunUpdate and returns one of the three exit statuses above.
int RunForExitStatus(const TUpdaterConfig& config, const std::function<void(const std::string&)>& log);

}  // namespace update
