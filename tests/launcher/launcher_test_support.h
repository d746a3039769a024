// Test helpers of the launcher tests: the shared temporary folders, files and
// child processes under the names these tests use, and the launcher's log read
// back as lines.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace launcher_test {

using support::ReadFile;
using support::RunProcess;
using support::TProcessResult;
using support::TTempFolder;
using support::WriteFile;

// The text split at "\n"; a final line feed ends the last line, it does not
// start an empty one.
std::vector<std::string> SplitLines(const std::string& text);

// The messages of the launcher log of an install folder, without their time
// stamps, one per line; empty when there is no log.
std::vector<std::string> LogMessages(const std::string& installFolder);

}  // namespace launcher_test
