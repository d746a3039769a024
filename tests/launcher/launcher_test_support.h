// Test helpers of the launcher tests: a temporary folder that removes itself,
// whole-file reads and writes, and running a program with its output caught.
#pragma once

#include <string>
#include <vector>

namespace launcher_test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
class TTempFolder {
public:
    TTempFolder();
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::wstring wide() const;

private:
    std::string path_;
};

// Writes the file, creating its folders; mode 0755 when executable.
void WriteFile(const std::string& path, const std::string& content, bool executable = false);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The text split at "\n"; a final line feed ends the last line, it does not
// start an empty one.
std::vector<std::string> SplitLines(const std::string& text);

// The messages of the launcher log of an install folder, without their time
// stamps, one per line; empty when there is no log.
std::vector<std::string> LogMessages(const std::string& installFolder);

struct TProcessResult {
    int exitCode = -1;  // -1 when the process did not exit normally
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs program with args (argv[0] is the program) and the current
// environment, except that HOME is `home`, or absent when `home` is null.
TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                          const char* home);

}  // namespace launcher_test
