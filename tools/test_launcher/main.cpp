// The launcher's headless road with one test seam reachable from outside: the
// environment variable BREVARN_TEST_CA_FILE names a PEM file of certificate
// authorities that downloads trust instead of the system's store, so that
// tests and benchmarks can run it against a server with a test certificate.
// Built for tests and benchmarks only; the shipped launcher has no such way
// to change what it trusts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/headless.h"
#include "launcher/options.h"
#include "launcher/startup.h"
#include "update/http.h"

int main(int argc, char** argv) {
    if (const char* file = std::getenv("BREVARN_TEST_CA_FILE"); file != nullptr && *file != '\0') {
        update::SetCertificateAuthorities(file);
    }
    launcher::TLaunchOptions options;
    std::string fault;
    if (!launcher::ParseCommandLine(argc, argv, &options, &fault)) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        return 1;
    }
    if (!options.headless) {
        std::fputs("brevarn-test-launcher: only --headless is supported\n", stderr);
        return 3;
    }
    std::string refusal;
    if (!launcher::PrepareInstallFolder(&options, &refusal)) {
        std::printf("FAILED: %s\n", refusal.c_str());
        return 1;
    }
    return launcher::RunHeadless(options);
}
