// Staged rollouts: a release offered to a share of installs before everyone.
//
// During a rollout the site holds, beside each channel's current list,
// signature and stamp (which every launcher reads, and which stay exactly as
// they were), the channel's next list and its signature under names of
// their own (NextListName), and one rollout file at the launchers' base URL
// (ROLLOUT_FILE_NAME). The rollout file is a JSON object followed by its
// signature text (update::SignedByTrustedKey's form, the file's last line):
//
//   {"salt": "<32 hex digits>", "percent": 25, "predownload": false,
//    "channels": [{"channel": "assets-current", "list": "assets.json.next",
//                  "version": "1.1", "sequence": 17, "stamp": "<sha-256>",
//                  "current": "<sha-256>", "currentsequence": 12}]}
//
// Per channel it names the next list (relative to the channel folder), that
// list's sequence and its stamp (the SHA-256 of the next list and its
// signature, as served), and the stamp and sequence of the current list it
// was made against: a rollout whose current stamp is not the server's is
// out of date and ignored. The stamps of a site with a rollout end in
// ROLLOUT_MARK. An install is in the rollout when its bucket
// (InstallBucket, from its own random id and the rollout's salt) is below
// the share; the salt stays while the share changes, so a rising share only
// takes installs in, and one install gets one answer for both channels.
//
// The install id lives in the state folder and is never sent anywhere.
// Parsing and bucketing are pure; LoadOrMakeInstallId touches the state
// folder. Any thread; the run calls them on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/updater.h"

namespace update {

// The rollout file's name below the launchers' base URL (the site's
// "launcher/" folder).
inline constexpr char ROLLOUT_FILE_NAME[] = "rollout.json";

// What ends a channel's stamp file while a rollout is on the site, in place
// of the plain line end: launchers compare stamps without trailing spaces
// and line ends, so those that know no rollouts read the same stamp, and the
// others learn that there is a rollout file to ask for without asking for it
// on every run.
inline constexpr char ROLLOUT_MARK[] = " \n";

// True when a stamp file's text ends with ROLLOUT_MARK.
bool MarksRollout(const std::string& stampText);

// Buckets per install: a share is counted in hundredths of a percent.
inline constexpr uint64_t ROLLOUT_BUCKETS = 10000;

// A channel's next list on the server: `listName` + ".next" (its signature
// is that + ".sig").
std::string NextListName(const std::string& listName);

struct TRolloutChannel {
    std::string channel;    // the channel's server folder name, without "/"
    std::string list;       // the next list, relative to the channel folder
    std::string version;    // the next list's version, for the log
    uint64_t sequence = 0;  // the next list's sequence
    std::string stamp;      // SHA-256 of the next list and its signature
    std::string current;    // the current stamp the rollout was made against
    uint64_t currentSequence = 0;
};

struct TRollout {
    std::string salt;      // 32 lowercase hex digits
    unsigned percent = 0;  // 0 to 100
    bool predownload = false;
    std::vector<TRolloutChannel> channels;

    // The entry of `channel` (a server folder name without "/"); null when
    // the rollout has none.
    const TRolloutChannel* find(const std::string& channel) const;
};

// Splits a signed file into the text that is signed and the signature text
// (its last line, trailing spaces, CR and LF removed). False when the file
// has no such last line.
[[nodiscard]] bool SplitSignedFile(const std::string& file, std::string* text, std::string* signature);

// Reads a rollout text (the signed part). False, with `*error` saying which
// member is missing or wrong, for anything else; `*rollout` is then not for
// use. A list name must be a plain file name (no "/", not starting with ".").
[[nodiscard]] bool ParseRollout(const std::string& text, TRollout* rollout, std::string* error);

// Verifies (a key of `config`) and reads a rollout file as served. False,
// with `*error`, for a file that is not signed by a trusted key or cannot be
// read: such a rollout is ignored.
[[nodiscard]] bool ReadRolloutFile(const TUpdaterConfig& config, const std::string& file, TRollout* rollout,
                                   std::string* error);

// The install's bucket for a rollout with `salt`: 0 to ROLLOUT_BUCKETS - 1,
// from the SHA-256 of id and salt.
uint64_t InstallBucket(const std::string& installId, const std::string& salt);

// True when the bucket is below `percent` %.
bool InRollout(const std::string& installId, const std::string& salt, unsigned percent);

// The install's id: read from the state folder, or made (32 random hex
// digits) and saved there the first time. False when there is none and none
// can be saved (a folder that cannot be written): the install then takes no
// rollout.
// False only in tests that play a launcher that knows no rollouts
// (SetRolloutRoad in update/testing.h).
bool RolloutRoad();

[[nodiscard]] bool LoadOrMakeInstallId(const std::wstring& installFolder, std::string* id);

}  // namespace update
