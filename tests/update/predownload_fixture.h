// A staged rollout with pre-download as installs meet it: 1.0 current and
// installed, then 1.1 published as the next release for 0 % of installs
// with --predownload (every install stays outside it), against a server on
// 127.0.0.1. Shared by the pre-download tests, whose kill and full-disk rows
// run as suites of their own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "tests/publish/publish_fixture.h"
#include "tests/publish/rollout_fixture.h"
#include "tests/support/scripted_server.h"
#include "tools/publish/publish.h"
#include "tools/publish/rollout.h"
#include "update/manifest.h"
#include "update/updater.h"

namespace predownload_test {

using namespace publish_test;

// Pseudo-random bytes: they do not compress, so a packed file is as large
// as its content.
inline std::string Noise(size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned state = seed * 2654435761u + 7;
    for (char& byte : out) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    return out;
}

// One run's outcome.
struct TOutcome {
    int result = -1;
    std::string message;
    std::string lastStatus;
    std::vector<std::string> log;
    // Requests the server had seen when the run said the release in place
    // may be played (events.ready), and how often it said so.
    size_t requestsWhenReady = 0;
    int readyCalls = 0;

    bool logged(const std::string& part) const {
        for (const std::string& line : log) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

class TPredownloadSite {
public:
    // `root`: where the studio's sources, the site and (unless
    // `installRoot` is given) the installs live. `nextSize`: the size of the
    // file that 1.1 adds.
    void open(const std::string& root, size_t nextSize, const std::string& installRoot = "") {
        root_ = root;
        installRoot_ = installRoot.empty() ? root : installRoot;
        nextSize_ = nextSize;
        const std::string pub = ReadFile(DEV_PUB);
        modulus_ = FromHex(PubField(pub, "modulus"));
        exponent_ = FromHex(PubField(pub, "exponent"));
        WriteFile(root_ + "/program/Brevarn", "program 1.0", 0755);
        WriteFile(root_ + "/data/maps/one.map", TextLike(40000, 1));
        WriteFile(root_ + "/data/version.txt", "1.0");
        fs::create_directories(root_ + "/site");
        server_ = std::make_unique<support::TScriptedServer>(root_ + "/site");
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
    }

    // 1.0 as an ordinary release.
    void ReleaseCurrent() { Release("1.0", -1, false); }

    // 1.1 for 0 % of installs, fetched ahead by the others: a changed file,
    // a new one and the version.
    void ReleaseNext() {
        WriteFile(root_ + "/data/version.txt", "1.1");
        WriteFile(root_ + "/data/maps/one.map", TextLike(40000, 3));
        WriteFile(root_ + "/data/maps/two.map", Noise(nextSize_, 2));
        Release("1.1", 0, true);
    }

    void Release(const std::string& version, int percent, bool predownload) {
        std::string error;
        ASSERT_TRUE(PublishSiteRelease(root_, version, percent, predownload, &error)) << error;
    }

    publish::TRolloutOptions RolloutOptions(int percent) const { return SiteRolloutOptions(root_, percent); }

    void Promote() {
        publish::TRolloutReport report;
        std::string error;
        ASSERT_TRUE(publish::PromoteRollout(RolloutOptions(0), &report, &error)) << error;
    }

    void SetShare(int percent) {
        publish::TRolloutReport report;
        std::string error;
        ASSERT_TRUE(publish::ChangeRollout(RolloutOptions(percent), &report, &error)) << error;
    }

    std::string Install(const std::string& name) const { return installRoot_ + "/" + name; }

    std::string Folder(const std::string& name) const { return Install(name) + "/update/predownload"; }

    TOutcome Update(const std::string& name) const {
        const update::TUpdaterConfig config =
            KeyedConfig(server_->url("/launcher/"), Install(name), modulus_, exponent_);
        TOutcome outcome;
        update::TUpdaterEvents events;
        events.status = [&outcome](const std::string& line) { outcome.lastStatus = line; };
        events.log = [&outcome](const std::string& line) { outcome.log.push_back(line); };
        events.ready = [this, &outcome](const std::string&) {
            outcome.requestsWhenReady = server_->requests().size();
            ++outcome.readyCalls;
        };
        std::string executable;
        outcome.result = update::RunUpdate(config, events, &outcome.message, &executable);
        return outcome;
    }

    // The packed files of the next game data list whose content the
    // current one lacks: packed hash to installed name.
    std::map<std::string, std::string> NextFiles() const {
        const auto list = [this](const std::string& name) {
            update::TManifest manifest;
            std::string error;
            EXPECT_TRUE(
                update::ParseManifest(ReadFile(root_ + "/site/launcher/assets-current/" + name), &manifest, &error))
                << name << ": " << error;
            return manifest;
        };
        const update::TManifest current = list("assets.json");
        std::map<std::string, std::string> installed;
        for (const update::TFile& file : current.files) {
            installed[file.localfile] = file.unpackedhash;
        }
        std::map<std::string, std::string> next;
        for (const update::TFile& file : list("assets.json.next").files) {
            if (installed[file.localfile] != file.unpackedhash) {
                next[file.packedhash] = file.localfile;
            }
        }
        return next;
    }

    // The packed files the server was asked for since the last clear.
    std::vector<std::string> PackedRequests() const {
        std::vector<std::string> packed;
        for (const std::string& request : server_->requests()) {
            if (request.find("/files/") != std::string::npos) {
                packed.push_back(request);
            }
        }
        return packed;
    }

    support::TScriptedServer& server() { return *server_; }

    // What lies in the install's pre-download folder: packed files by
    // name, and whether each holds the bytes its name is the hash of.
    std::map<std::string, bool> Kept(const std::string& name) const {
        std::map<std::string, bool> kept;
        std::error_code ignored;
        if (!fs::is_directory(Folder(name), ignored)) {
            return kept;
        }
        for (const auto& entry : fs::directory_iterator(Folder(name))) {
            const std::string file = entry.path().filename().string();
            if (file.find(".json") != std::string::npos) {
                continue;
            }
            const std::string bytes = ReadFile(entry.path().string());
            kept[file] = update::Sha256Hex(bytes.data(), bytes.size()) == file;
        }
        return kept;
    }

private:
    std::string root_;
    std::string installRoot_;
    size_t nextSize_ = 0;
    std::string modulus_;
    std::string exponent_;
    std::unique_ptr<support::TScriptedServer> server_;
};

}  // namespace predownload_test
