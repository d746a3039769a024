// Releases signed with the development key, for tests that need lists a
// launcher built with that key trusts. The key pair lives in the source tree;
// PublishDevRelease runs the real publisher. On failure `*error` holds the
// publisher's reason. Any thread; one release folder per call at a time.
#pragma once

#include <string>

#include "tools/publish/publish.h"

namespace support {

// The development key pair: the private key, its ".pub" text and its public PEM.
inline const std::string DEV_KEY = std::string(BREVARN_DEV_KEYS) + "/brevarn-dev.pem";
inline const std::string DEV_PUB = std::string(BREVARN_DEV_KEYS) + "/brevarn-dev.pub";
inline const std::string DEV_PUB_PEM = std::string(BREVARN_DEV_KEYS) + "/brevarn-dev.pub.pem";

// A release of the files below `programSource` and `gameDataSource` into
// `root` ("<root>/launcher/..."), version "1.0" with the program "Brevarn",
// signed with the development key; the publisher's defaults otherwise.
publish::TReleaseOptions DevReleaseOptions(const std::string& programSource, const std::string& gameDataSource,
                                           const std::string& root);

// Publishes both channels with `options`, whose key is the development key;
// `*gameData` (when given) receives the game data channel's report.
[[nodiscard]] bool PublishDevRelease(const publish::TReleaseOptions& options, std::string* error,
                                     publish::TChannelReport* gameData = nullptr);

}  // namespace support
