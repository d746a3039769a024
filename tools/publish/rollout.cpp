/*
 * Changes the share of a staged rollout, or ends it by making its lists current. ChangeRollout and
 * PromoteRollout both begin with Open, which loads the key, takes the locks unless it is a dry
 * run, reads the rollout file, and then checks each list that file names; no list, stamp or
 * rollout file is written before all of this has passed. ChangeRollout then signs the same rollout
 * again with another percent, while PromoteRollout writes out the list texts that Open already
 * read and checked. The vector of channels keeps the order of rollout.channels, because the report
 * and the final cleanup pair the two by index.
 */
#include "tools/publish/rollout.h"

#include <deque>
#include <random>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "tools/publish/file_io.h"
#include "tools/publish/list_json.h"
#include "tools/publish/packed_store.h"
#include "update/layout.h"
#include "update/manifest.h"
#include "update/server_layout.h"
#include "update/state.h"

namespace publish {
namespace {

// One channel of a rollout in place, checked against its folder.
struct TNextChannel {
    // Points into update::CHANNELS rather than at a copy. ReadNextChannels stops before pushing an
    // entry whose row is null, so later code uses it unchecked.
    const update::TChannel* row = nullptr;
    std::string folder;
    std::string list;       // the next list's text
    std::string signature;  // its signature file's text
    // Only for the report: stays empty when the current list cannot be read or parsed.
    std::string currentVersion;
};

// Matches the whole channel name; null means the name is not in the table, which ReadNextChannels
// turns into an error.
const update::TChannel* RowOf(const std::string& channel) {
    for (const update::TChannel& row : update::CHANNELS) {
        if (update::ChannelName(row) == channel) {
            return &row;
        }
    }
    return nullptr;
}

// Both channel folders locked for the call, as a release locks them.
bool LockChannels(const std::string& root, std::deque<disk::TFolderLock>* locks, std::string* error) {
    for (const update::TChannel& row : update::CHANNELS) {
        const std::string bookkeeping = BookkeepingFolder(update::ServerChannelFolder(root, row));
        // The lock is created inside the deque first and filled there, since it cannot be moved in
        // afterwards. If the second channel fails, the first lock stays in the caller's deque
        // until that is destroyed.
        locks->emplace_back();
        if (!MakeFolders(bookkeeping, error) || !LockForPublishing(bookkeeping + "/lock", &locks->back(), error)) {
            return false;
        }
    }
    return true;
}

// The key, the locks and the rollout in place, read and checked.
bool OpenRollout(const TRolloutOptions& options, std::deque<disk::TFolderLock>* locks, TSigningKey* key,
                 update::TRollout* rollout, std::string* error) {
    const std::string root = WithoutTrailingSlashes(options.root);
    bool present = false;
    // The key comes first, so a wrong path or passphrase fails before LockChannels makes any
    // folder. A dry run takes no locks, so a release running at the same time can change what it
    // reads.
    if (!LoadSigningKey(options.keyPath, options.passphraseFile, key, error) ||
        (!options.dryRun && !LockChannels(root, locks, error))) {
        return false;
    }
    // With no file in place ReadRolloutInPlace returns false without writing a text, so `present`
    // decides whether this function has to supply one.
    if (!ReadRolloutInPlace(RolloutPath(root), *key, options.newKey, rollout, &present, error)) {
        if (!present) {
            *error = RolloutPath(root) + ": no rollout in place; publish one with release --rollout PERCENT";
        }
        return false;
    }
    return true;
}

// Every channel of the rollout with its next list and signature, each checked
// as a launcher will: signed by `key`, of the stamp the rollout names, and
// made against the current stamp in place.
bool ReadNextChannels(const std::string& root, const TSigningKey& key, const update::TRollout& rollout,
                      std::vector<TNextChannel>* channels, std::string* error) {
    // One entry is pushed for each rollout channel, in the same order, or the whole call fails.
    // Describe and PromoteRollout index both vectors with the same `i` because of this.
    for (const update::TRolloutChannel& entry : rollout.channels) {
        TNextChannel next;
        next.row = RowOf(entry.channel);
        if (!next.row) {
            *error = RolloutPath(root) + ": names a channel of no release (" + entry.channel + ")";
            return false;
        }
        next.folder = update::ServerChannelFolder(root, *next.row);
        const std::string listPath = next.folder + "/" + entry.list;
        std::string stamp;
        std::string current;
        std::string ignored;
        if (!ReadWholeFile(listPath, &next.list, error) || !ReadWholeFile(listPath + ".sig", &next.signature, error) ||
            !ReadWholeFile(next.folder + "/" + next.row->stampName, &stamp, error)) {
            return false;
        }
        // The stamp covers the list and the signature file byte for byte, including the newline at
        // the signature's end: 768 hex digits plus "\n" as SignText makes them. Only the signature
        // check gets the trimmed text; hashing the trimmed one would give another stamp.
        const std::string signedText = next.list + next.signature;
        // This check ignores --new-key, which waives only the signature of the rollout file: the
        // next lists must be signed by the key given now.
        if (!LauncherAccepts(key, next.list, update::TrimRight(next.signature)) ||
            update::Sha256Hex(signedText.data(), signedText.size()) != entry.stamp) {
            *error = listPath +
                     ": not the next list the rollout names, signed by --key; publish the release "
                     "again with --rollout";
            return false;
        }
        // Trimmed because stamp files end in a newline, as the ones PromoteRollout writes do. A
        // difference means that promoting would replace a release the rollout does not know of.
        if (update::TrimRight(stamp) != entry.current) {
            *error = next.folder + "/" + next.row->stampName +
                     ": another release is current than the one the rollout was made against; publish the release "
                     "again with --rollout";
            return false;
        }
        std::string currentList;
        update::TManifest manifest;
        // A failure here is no error: the version is only shown, and what the rollout depends on
        // was checked above. The reason goes to `ignored` so that `*error` stays clean.
        if (ReadWholeFile(next.folder + "/" + next.row->manifestName, &currentList, &ignored) &&
            update::ParseManifest(currentList, &manifest, &ignored)) {
            next.currentVersion = manifest.version;
        }
        channels->push_back(std::move(next));
    }
    return true;
}

// What both commands hold while they work: the locks, the key, the rollout
// in place and its channels, checked.
struct TOpened {
    std::deque<disk::TFolderLock> locks;  // neither copied nor moved
    TSigningKey key;
    update::TRollout rollout;
    std::vector<TNextChannel> channels;
};

// The order matters: ReadNextChannels needs the key and the rollout that OpenRollout fills, and
// outside a dry run it must read the lists and stamps with the locks already held.
bool Open(const TRolloutOptions& options, TOpened* opened, std::string* error) {
    return OpenRollout(options, &opened->locks, &opened->key, &opened->rollout, error) &&
           ReadNextChannels(WithoutTrailingSlashes(options.root), opened->key, opened->rollout, &opened->channels,
                            error);
}

void Describe(const update::TRollout& rollout, const std::vector<TNextChannel>& channels, TRolloutReport* report) {
    report->predownload = rollout.predownload;
    // The current version comes from the list in place, the next one from the rollout entry with
    // the same index.
    for (size_t i = 0; i < channels.size(); ++i) {
        report->channels.push_back({channels[i].row->label, channels[i].currentVersion, rollout.channels[i].version});
    }
}

}  // namespace

std::string RolloutPath(const std::string& root) {
    // A root given as "site" or "site/" leads to the same path.
    return WithoutTrailingSlashes(root) + "/launcher/" + update::ROLLOUT_FILE_NAME;
}

std::string NewSalt() {
    std::random_device random;
    unsigned char bytes[16];
    for (unsigned char& byte : bytes) {
        // Each draw gives one byte from its low 8 bits, so 16 draws become the 32 hex digits.
        byte = static_cast<unsigned char>(random() & 0xff);
    }
    return update::HexText(bytes, sizeof bytes);
}

// The signature covers exactly these bytes, so any change in spacing or key order gives a text
// that an older signature no longer fits. The text ends in a newline, which makes the signature
// that PlaceRollout appends start on its own line.
std::string RolloutText(const update::TRollout& rollout) {
    std::string text = "{\"salt\": " + JsonString(rollout.salt) + ", \"percent\": " + std::to_string(rollout.percent) +
                       ", \"predownload\": " + (rollout.predownload ? "true" : "false") + ",\n\"channels\": [";
    for (size_t i = 0; i < rollout.channels.size(); ++i) {
        const update::TRolloutChannel& c = rollout.channels[i];
        // The comma goes before each entry but the first: two channels give "[", newline, first
        // entry, ",", newline, second entry, so none trails the last.
        text += std::string(i == 0 ? "" : ",") + "\n{\"channel\": " + JsonString(c.channel) +
                ", \"list\": " + JsonString(c.list) + ", \"version\": " + JsonString(c.version) +
                ", \"sequence\": " + std::to_string(c.sequence) + ", \"stamp\": " + JsonString(c.stamp) +
                ", \"current\": " + JsonString(c.current) +
                ", \"currentsequence\": " + std::to_string(c.currentSequence) + "}";
    }
    return text + "\n]}\n";
}

bool ReadRolloutInPlace(const std::string& path, const TSigningKey& key, bool newKey, update::TRollout* rollout,
                        bool* present, std::string* error) {
    *present = disk::ExistsNative(path);
    std::string file;
    std::string text;
    std::string signature;
    if (!*present || !ReadWholeFile(path, &file, error)) {
        return false;
    }
    // Comes before the signature check and applies with `newKey` too: a file that cannot be split
    // or parsed is refused whichever key is given.
    if (!update::SplitSignedFile(file, &text, &signature) || !update::ParseRollout(text, rollout, error)) {
        *error = path +
                 ": not a rollout file of brevarn-publish; remove it, or publish the release again with "
                 "--rollout";
        return false;
    }
    // The signature is checked over the text as read from the file, not over a text rebuilt from
    // `rollout`.
    if (!newKey && !LauncherAccepts(key, text, signature)) {
        *error = path + ": signed by another key than --key (" + KeyFingerprint(key) +
                 "); launchers that trust only the key in place would ignore the rollout. If you are changing "
                 "keys on purpose, give --new-key (see key rotation in the README)";
        return false;
    }
    return true;
}

bool PlaceRollout(const std::string& path, const std::string& staging, const TSigningKey& key,
                  const update::TRollout& rollout, std::string* error) {
    const std::string text = RolloutText(rollout);
    std::string signature;
    // When signing fails, ReplaceFile is not reached and the file in place stays as it was.
    return SignText(key, text, &signature, error) && ReplaceFile(path, staging, text + signature, 0644, error);
}

bool ChangeRollout(const TRolloutOptions& options, TRolloutReport* report, std::string* error) {
    const std::string root = WithoutTrailingSlashes(options.root);
    // Tested while the value is still signed and before any lock is taken; cast to unsigned first,
    // -1 would turn into a huge share.
    if (options.percent < 0 || options.percent > 100) {
        *error = "--percent " + std::to_string(options.percent) + ": not a share from 0 to 100";
        return false;
    }
    TOpened opened;
    if (!Open(options, &opened, error)) {
        return false;
    }
    update::TRollout& rollout = opened.rollout;
    // The old share is saved before `rollout.percent` is overwritten: going from 10 to 25 reports
    // 10 and 25. The report is filled before the write, so it also serves a dry run.
    report->percentBefore = rollout.percent;
    report->percentAfter = static_cast<unsigned>(options.percent);
    Describe(rollout, opened.channels, report);
    rollout.percent = report->percentAfter;
    // The staging name lies in the program channel's folder, under the same root as the rollout
    // file it will replace.
    const std::string staging =
        StagingPath(update::ServerChannelFolder(root, update::PROGRAM_ROW), update::ROLLOUT_FILE_NAME);
    return options.dryRun || PlaceRollout(RolloutPath(root), staging, opened.key, rollout, error);
}

bool PromoteRollout(const TRolloutOptions& options, TRolloutReport* report, std::string* error) {
    const std::string root = WithoutTrailingSlashes(options.root);
    TOpened opened;
    if (!Open(options, &opened, error)) {
        return false;
    }
    const update::TRollout& rollout = opened.rollout;
    const std::vector<TNextChannel>& channels = opened.channels;
    report->percentBefore = rollout.percent;
    // The report says 100 although no such share is written: the rollout file is removed instead.
    report->percentAfter = 100;
    Describe(rollout, channels, report);
    // By now Open has made every check, so a dry run fails for the same bad lists, signatures and
    // stamps as a real promotion.
    if (options.dryRun) {
        return true;
    }
    // Game data before program, each list before its signature, and the
    // stamps last: a launcher that saved a channel fetches its list again
    // only after its stamp changed, and then finds list and signature whole.
    // The next lists stay until the rollout file is gone, so that a launcher
    // in the rollout finds what the file names all along.
    auto place = [&](const TNextChannel& c, const std::string& name, const std::string& text) {
        return ReplaceFile(c.folder + "/" + name, StagingPath(c.folder, name), text, 0644, error);
    };
    // Walks backward, so the channel the rollout names last is placed first. No stamp changes in
    // this loop, so after a failure here a second run still finds the stamps that Open compares.
    for (auto c = channels.rbegin(); c != channels.rend(); ++c) {
        if (!place(*c, c->row->manifestName, c->list) ||
            !place(*c, std::string(c->row->manifestName) + ".sig", c->signature)) {
            *error += " (the promotion is only partly in place; promote again)";
            return false;
        }
    }
    // A loop of its own, so that no stamp changes until the lists and signatures of all channels
    // are in place. The digest is taken over the same bytes as in ReadNextChannels and so equals
    // the rollout entry's stamp.
    for (auto c = channels.rbegin(); c != channels.rend(); ++c) {
        const std::string signedText = c->list + c->signature;
        if (!place(*c, c->row->stampName, update::Sha256Hex(signedText.data(), signedText.size()) + "\n")) {
            *error += " (the promotion is only partly in place; promote again)";
            return false;
        }
    }
    const std::string rolloutPath = RolloutPath(root);
    if (!disk::RemoveNativeFile(rolloutPath) || !SyncFolder(root + "/launcher", error)) {
        *error = SystemError(rolloutPath, "cannot be removed") + " (the next release is current; remove it)";
        return false;
    }
    // Results are ignored: the release is already current and no rollout file names these files
    // any more, so a leftover does not undo the promotion.
    for (size_t i = 0; i < channels.size(); ++i) {
        const std::string next = channels[i].folder + "/" + rollout.channels[i].list;
        (void)disk::RemoveNativeFile(next);
        (void)disk::RemoveNativeFile(next + ".sig");
    }
    return true;
}

}  // namespace publish
