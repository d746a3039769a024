// A program for the tests of install::Start: writes where it runs and what it
// received to the file named by BREVARN_RECORD, one item per line:
//   cwd <working folder>
//   session <1 if it leads its own session, else 0>
//   group <its process group>
//   argc <count>
//   then each argument after the program path, between '[' and ']'.
// The file is written under a temporary name and renamed, so a reader sees it
// whole or not at all.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>

int main(int argc, char** argv) {
    const char* record = getenv("BREVARN_RECORD");
    if (record == nullptr) {
        return 2;
    }
    char cwd[PATH_MAX] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        return 3;
    }
    std::string text = std::string("cwd ") + cwd + "\n";
    text += std::string("session ") + (getsid(0) == getpid() ? "1" : "0") + "\n";
    text += "group " + std::to_string(getpgrp()) + "\n";
    text += "argc " + std::to_string(argc) + "\n";
    for (int i = 1; i < argc; ++i) {
        text += std::string("[") + argv[i] + "]\n";
    }
    const std::string part = std::string(record) + ".part";
    FILE* file = fopen(part.c_str(), "wb");
    if (file == nullptr) {
        return 4;
    }
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    return rename(part.c_str(), record) == 0 ? 0 : 5;
}
