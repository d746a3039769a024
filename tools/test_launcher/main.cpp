// The launcher's start-up (launcher::Start) and headless road with one test
// seam reachable from outside: the environment variable BREVARN_TEST_CA_FILE
// names a PEM file of certificate authorities that downloads trust instead of
// the system's store, so that tests and benchmarks can run it against a
// server with a test certificate. Without --headless it starts nothing and
// ends with exit code 3.
// Built for tests and benchmarks only; the shipped launcher has no such way
// to change what it trusts.
#include <cstdio>
#include <cstdlib>

#include "launcher/options.h"
#include "launcher/start.h"
#include "update/testing.h"

int main(int argc, char** argv) {
    if (const char* file = std::getenv("BREVARN_TEST_CA_FILE"); file != nullptr && *file != '\0') {
        update::SetCertificateAuthorities(file);
    }
    launcher::TRoads roads;
    roads.window = [](const launcher::TLaunchOptions&) {
        std::fputs("brevarn-test-launcher: only --headless is supported\n", stderr);
        return 3;
    };
    return launcher::Start(argc, argv, roads);
}
