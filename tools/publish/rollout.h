// Staged rollouts on the studio's side: the rollout file (update/rollout.h)
// that offers each changed channel's next list to a share of installs, the
// change of that share, and the promotion of the next lists to current.
//
// The site stays a static folder. A release published as a rollout leaves
// every channel's current list and signature as they are (launchers that
// know no rollouts keep installing them), writes the next list and its
// signature beside them, then the signed rollout file at the site's
// "launcher/rollout.json", and last marks the channels' stamps
// (update::ROLLOUT_MARK), which those launchers read as unchanged. Promotion
// puts each next list and signature in place of the current ones (lists and
// signatures first, game data before program), then the stamps, and only
// then removes the rollout file and the next lists.
//
// Every call holds the publisher's lock of both channel folders and refuses
// a rollout file in place that --key did not sign, unless `newKey`. On
// failure `*error` names the file or option and the reason. Any thread.
#pragma once

#include <string>
#include <vector>

#include "tools/publish/signing.h"
#include "update/rollout.h"

namespace publish {

// root + "/launcher/rollout.json", beside the channel folders.
std::string RolloutPath(const std::string& root);

// 32 random lowercase hex digits: a new rollout's salt.
std::string NewSalt();

// The rollout text (the signed part of the file): fixed key order, one
// channel a line.
std::string RolloutText(const update::TRollout& rollout);

// Reads the rollout file at `path`. False with `*present` false when there
// is none; false with `*error` (and `*present` true) when it cannot be read,
// or `key` did not sign it and `newKey` is not given (the text names both
// keys and --new-key). True with `*rollout` filled otherwise.
[[nodiscard]] bool ReadRolloutInPlace(const std::string& path, const TSigningKey& key, bool newKey,
                                      update::TRollout* rollout, bool* present, std::string* error);

// Signs `rollout` with `key` and puts the file in place at `path` through
// `staging` (a name beside it, on the same disk), flushed.
[[nodiscard]] bool PlaceRollout(const std::string& path, const std::string& staging, const TSigningKey& key,
                                const update::TRollout& rollout, std::string* error);

struct TRolloutOptions {
    std::string keyPath;
    std::string passphraseFile;
    std::string root;
    int percent = 0;  // the rollout command's new share, 0 to 100
    bool dryRun = false;
    bool newKey = false;
};

// What a rollout command did (a dry run: would do).
struct TRolloutReport {
    unsigned percentBefore = 0;
    unsigned percentAfter = 0;
    bool predownload = false;
    struct TChannelLine {
        std::string label;    // "program", "game data"
        std::string current;  // the current list's version
        std::string next;     // the next list's version
    };
    std::vector<TChannelLine> channels;
};

// Sets the rollout's share to `options.percent`, its salt and lists kept: a
// higher share takes more installs in, the same ones as before among them;
// 0 halts it (no further install takes the next release; those that took
// it keep it). Refused without a rollout in place.
[[nodiscard]] bool ChangeRollout(const TRolloutOptions& options, TRolloutReport* report, std::string* error);

// Makes every next list of the rollout current for everyone. Refused
// without a rollout in place, when a next list is missing or not signed by
// --key, or when a channel's current stamp is no longer the one the rollout
// was made against (a release published over it).
[[nodiscard]] bool PromoteRollout(const TRolloutOptions& options, TRolloutReport* report, std::string* error);

}  // namespace publish
