// The progress line that brevarn-publish shows on stderr while it hashes and
// packs. A pure function; any thread.
#pragma once

#include <string>

#include "tools/publish/publish.h"

namespace publish {

// "packing game data: 12 of 300 files, 45.2 of 200.0 MB, about 1 min 20 s
// left" after `seconds` of the phase; the estimate appears once a second has
// passed and some bytes are done, and the line ends in "done" when every file
// is. Megabytes are 1,000,000 bytes, as in the summary.
std::string ProgressText(const TProgress& progress, double seconds);

}  // namespace publish
