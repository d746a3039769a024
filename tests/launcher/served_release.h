// A release for the launcher's tests: source files written by the test,
// published with the development key by the publishing library, and served on
// 127.0.0.1 by an in-process update server. One instance per test.
#pragma once

#include <memory>
#include <string>

#include "tests/launcher/launcher_test_support.h"
#include "tests/support/scripted_server.h"

namespace launcher_test {

class TServedRelease {
public:
    TServedRelease();

    // A file of the program channel (relative path, as installed); mode 0755
    // when executable.
    void program(const std::string& path, const std::string& content, bool executable = false);
    // A file of the game data channel.
    void gameData(const std::string& path, const std::string& content);
    // Publishes both channels as `version` with `executable` as the program
    // name; fails the test on error.
    void publish(const std::string& version, const std::string& executable);
    // Starts the server on the first call; fails the test if it cannot.
    support::TScriptedServer& server();
    std::string baseUrl() { return server().url("/launcher/"); }
    // The address of the packed form of a program channel entry, relative to
    // the base URL (for the server's answers); empty when not listed.
    std::string programFileAddress(const std::string& name) const;
    // From now on requests for `address` (relative to the base URL) get `answer`.
    void script(const std::string& address, const support::TScriptedAnswer& answer);
    // The published bytes at `address`, relative to the base URL.
    std::string published(const std::string& address) const;

private:
    TTempFolder root_;
    std::unique_ptr<support::TScriptedServer> server_;
};

}  // namespace launcher_test
