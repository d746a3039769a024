/*
 * Fills in the options of a release signed with the development key and hands them to the real
 * publisher in a separate call, so a test can adjust them in between.
 */
#include "tests/support/dev_release.h"

namespace support {

publish::TReleaseOptions DevReleaseOptions(const std::string& programSource, const std::string& gameDataSource,
                                           const std::string& root) {
    publish::TReleaseOptions options;
    options.keyPath = DEV_KEY;
    options.programSource = programSource;
    options.gameDataSource = gameDataSource;
    options.root = root;
    options.version = "1.0";
    options.executable = "Brevarn";
    return options;
}

bool PublishDevRelease(const publish::TReleaseOptions& options, std::string* error, publish::TChannelReport* gameData) {
    publish::TChannelReport program;
    publish::TChannelReport ownGameData;
    // A local report stands in when the caller wants none.
    return publish::PublishRelease(options, &program, gameData ? gameData : &ownGameData, error);
}

}  // namespace support
