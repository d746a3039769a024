// Releases and rollout commands of the studio's tool for tests that keep a
// site as one folder: sources in root + "/program" and root + "/data", the
// site in root + "/site", signed with the development key.
#pragma once

#include <string>

#include "tests/support/dev_release.h"
#include "tools/publish/publish.h"
#include "tools/publish/rollout.h"

namespace publish_test {

// Publishes the sources as they are as `version`; `percent` -1 for an
// ordinary release, else the share of a rollout (which asks the other
// installs to fetch it ahead when `predownload`). False with `*error`.
[[nodiscard]] inline bool PublishSiteRelease(const std::string& root, const std::string& version, int percent,
                                             bool predownload, std::string* error) {
    publish::TReleaseOptions options;
    options.keyPath = support::DEV_KEY;
    options.programSource = root + "/program";
    options.gameDataSource = root + "/data";
    options.root = root + "/site";
    options.version = version;
    options.executable = "Brevarn";
    options.preset = 1;
    options.jobs = 2;
    options.rolloutPercent = percent;
    options.predownload = predownload;
    publish::TChannelReport program;
    publish::TChannelReport gameData;
    return publish::PublishRelease(options, &program, &gameData, error);
}

// The options of a rollout command on the site with the share `percent`.
inline publish::TRolloutOptions SiteRolloutOptions(const std::string& root, int percent) {
    publish::TRolloutOptions options;
    options.keyPath = support::DEV_KEY;
    options.root = root + "/site";
    options.percent = percent;
    return options;
}

}  // namespace publish_test
