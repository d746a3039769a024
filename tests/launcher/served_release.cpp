/*
 * Keeps a release in three folders below one temporary root: the test's sources go to program and
 * data, publish reads both and writes site, and the server and the read-back methods work from
 * site. Sources therefore have to be written before publish, and programFileAddress needs the
 * manifest that publish leaves behind.
 */
#include "tests/launcher/served_release.h"

#include <gtest/gtest.h>

#include "tests/support/dev_release.h"
#include "update/manifest.h"

namespace launcher_test {

TServedRelease::TServedRelease() = default;

void TServedRelease::program(const std::string& path, const std::string& content, bool executable) {
    WriteFile(root_.path() + "/program/" + path, content, executable ? 0755 : 0644);
}

void TServedRelease::gameData(const std::string& path, const std::string& content) {
    WriteFile(root_.path() + "/data/" + path, content);
}

void TServedRelease::publish(const std::string& version, const std::string& executable) {
    publish::TReleaseOptions options =
        support::DevReleaseOptions(root_.path() + "/program", root_.path() + "/data", root_.path() + "/site");
    options.version = version;
    options.executable = executable;
    options.preset = 1;
    std::string error;
    // A failed ASSERT leaves just this function; a caller that must stop as well wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(support::PublishDevRelease(options, &error)) << error;
}

support::TScriptedServer& TServedRelease::server() {
    if (!server_) {
        server_ = std::make_unique<support::TScriptedServer>(root_.path() + "/site");
        std::string error;
        EXPECT_TRUE(server_->start(&error)) << error;
    }
    return *server_;
}

void TServedRelease::script(const std::string& address, const support::TScriptedAnswer& answer) {
    server().script("/launcher/" + address, answer);
}

std::string TServedRelease::published(const std::string& address) const {
    return ReadFile(root_.path() + "/site/launcher/" + address);
}

std::string TServedRelease::programFileAddress(const std::string& name) const {
    const std::string folder = "brevarn-mac-current/";
    update::TManifest list;
    std::string error;
    if (!update::ParseManifest(ReadFile(root_.path() + "/site/launcher/" + folder + "package.json"), &list, &error)) {
        ADD_FAILURE() << error;
        return std::string();
    }
    // An entry holds its installed name in localfile and its packed address in url, which is
    // relative to the manifest's folder, so the folder goes back in front.
    for (const update::TFile& file : list.files) {
        if (file.localfile == name) {
            return folder + file.url;
        }
    }
    return std::string();
}

}  // namespace launcher_test
