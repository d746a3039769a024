// The two update channels and the server layout.
#pragma once

#include <string>
#include <vector>

#include "update/manifest.h"

namespace update {

struct TChannel {
    const char* serverFolder;  // ends in "/"
    const char* manifestName;
    const char* stampName;
    const char* label;
};

inline constexpr const char PROGRAM_CHANNEL[] = "brevarn-mac-current/";

inline constexpr TChannel CHANNELS[2] = {
    {PROGRAM_CHANNEL, "package.json", "package.json.version", "program"},
    {"assets-current/", "assets.json", "assets.json.sha256", "game data"},
};

// The channel's server folder name without the final "/", as lists name
// their channel.
inline std::string ChannelName(const TChannel& channel) {
    const std::string folder = channel.serverFolder;
    return folder.substr(0, folder.size() - 1);
}

// The working record of one channel during one run.
struct TChannelRun {
    const TChannel* channel = nullptr;
    TManifest manifest;
    std::string manifestText;
    std::string signatureText;
    std::string stamp;
    std::vector<TFile> toUpdate;
    std::string previousManifestText;
    // The state folder already holds exactly these list, signature and stamp
    // texts: saving them again would only cost writes and flushes.
    bool saved = false;
    // The list carries a valid signature (false until it is checked).
    bool signedByBrevarn = false;
    // The name of the list (and, + ".sig", its signature) to fetch from the
    // channel folder when the stamp changed: a staged rollout's next list
    // (update/rollout.h); empty for the channel's own list.
    std::string listName;
};

}  // namespace update
