// Running a program as a child process with its two outputs caught, for tests
// of the built programs. The child reads no input (/dev/null). Blocks until
// the child ends; safe from any thread, also while the test runs others
// (nothing but async-signal-safe calls between fork and exec). Throws when
// the child cannot be started, which fails the test.
#pragma once

#include <string>
#include <vector>

namespace support {

struct TProcessResult {
    int exitCode = -1;  // -1 when the process did not exit normally
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs `program` with `args` (args[0] is the name it sees) and the current
// environment, except that HOME is `home`, or absent when `home` is null.
TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, const char* home);

// Runs `commandLine` (its words already quoted) with /bin/sh and the current
// environment unchanged.
TProcessResult RunCommandLine(const std::string& commandLine);

}  // namespace support
