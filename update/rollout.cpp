/*
 * Turns the rollout file as served into a decision for this install: whether it takes the next
 * release. ReadRolloutFile splits the file, checks the signature and only then lets ParseRollout
 * fill a TRollout, so a caller reaches the channel entries through verified text. The update run
 * then looks up each channel with find and, where needed, passes the id from LoadOrMakeInstallId
 * with the salt and percentage to InRollout. The answer stays stable because the id is kept on
 * disk and the bucket depends on nothing but id and salt.
 */
#include "update/rollout.h"

#include <random>

#include "crypto/hash_text.h"
#include "crypto/sha256.h"
#include "update/json.h"
#include "update/layout.h"
#include "update/state.h"
#include "update/testing.h"

namespace update {
namespace {

// Counted in hex digits, not bytes, and shared by salt and install id; an id is therefore made
// from 16 random bytes.
constexpr size_t SALT_LENGTH = 32;

// Process-wide and without a lock, so it may change only while no run is reading it.
bool rolloutRoad = true;

// A count a list or a rollout states exactly (a double holds 2^53 exactly).
bool ReadCount(const TJsonValue& object, const char* key, uint64_t* count) {
    const TJsonValue* value = FindMember(object, key);
    // The negated comparison also refuses NaN, and the range is tested before the cast, which is
    // undefined for a double that does not fit. A fraction fails the round trip: 1.5 becomes 1,
    // which differs.
    if (!value || value->kind != TJsonValue::NUMBER || !(value->number >= 0) || value->number > 9007199254740991.0 ||
        value->number != static_cast<double>(static_cast<uint64_t>(value->number))) {
        return false;
    }
    *count = static_cast<uint64_t>(value->number);
    return true;
}

bool ReadString(const TJsonValue& object, const char* key, std::string* text) {
    const TJsonValue* value = FindMember(object, key);
    if (!value || value->kind != TJsonValue::STRING) {
        return false;
    }
    *text = value->string;
    return true;
}

// The name is appended to the channel's folder address, so a separator would lead into another
// folder; refusing a leading dot also rules out "..".
bool IsPlainName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// Stops at the first bad member and leaves the earlier ones filled in, so the entry is usable only
// on true. The next sequence must be strictly higher: 17 over 12 passes, 12 over 12 does not.
bool ReadChannel(const TJsonValue& entry, TRolloutChannel* channel) {
    return ReadString(entry, "channel", &channel->channel) && !channel->channel.empty() &&
           ReadString(entry, "list", &channel->list) && IsPlainName(channel->list) &&
           ReadString(entry, "version", &channel->version) && ReadCount(entry, "sequence", &channel->sequence) &&
           ReadString(entry, "stamp", &channel->stamp) && IsHashText(channel->stamp) &&
           ReadString(entry, "current", &channel->current) && !channel->current.empty() &&
           ReadCount(entry, "currentsequence", &channel->currentSequence) &&
           channel->sequence > channel->currentSequence;
}

}  // namespace

std::string NextListName(const std::string& listName) {
    return listName + ".next";
}

// Needs the body as received, since TrimRight would strip the mark.
bool MarksRollout(const std::string& stampText) {
    return stampText.ends_with(ROLLOUT_MARK);
}

// The pointer leads into `channels` and is valid only while that vector is unchanged.
const TRolloutChannel* TRollout::find(const std::string& channel) const {
    for (const TRolloutChannel& entry : channels) {
        if (entry.channel == channel) {
            return &entry;
        }
    }
    return nullptr;
}

bool SplitSignedFile(const std::string& file, std::string* text, std::string* signature) {
    // Trimming first makes the last newline the one before the signature. "{}\nSIG\n" gives the
    // text "{}\n", whose newline is part of what was signed, and "SIG".
    const std::string trimmed = TrimRight(file);
    const size_t line = trimmed.rfind('\n');
    if (line == std::string::npos || line + 1 >= trimmed.size()) {
        return false;
    }
    *text = trimmed.substr(0, line + 1);
    *signature = trimmed.substr(line + 1);
    return true;
}

bool ParseRollout(const std::string& text, TRollout* rollout, std::string* error) {
    TJsonValue root;
    TJsonReader reader;
    reader.text = &text;
    if (!ParseJsonValue(reader, &root, 0) || root.kind != TJsonValue::OBJECT) {
        *error = "the rollout is not JSON";
        return false;
    }
    *rollout = TRollout();
    uint64_t percent = 0;
    const TJsonValue* predownload = FindMember(root, "predownload");
    const TJsonValue* channels = FindMember(root, "channels");
    if (!ReadString(root, "salt", &rollout->salt) || !IsHexText(rollout->salt, SALT_LENGTH)) {
        *error = "the rollout has no salt";
        return false;
    }
    if (!ReadCount(root, "percent", &percent) || percent > 100) {
        *error = "the rollout's share is not a percentage";
        return false;
    }
    rollout->percent = static_cast<unsigned>(percent);
    // Optional, unlike the other members: absent or not a boolean means false, not an error.
    rollout->predownload = predownload && predownload->kind == TJsonValue::BOOLEAN && predownload->boolean;
    if (!channels || channels->kind != TJsonValue::ARRAY) {
        *error = "the rollout names no channels";
        return false;
    }
    for (const TJsonValue& entry : channels->array) {
        TRolloutChannel channel;
        // Looking among the entries already added refuses a channel named twice; an empty array
        // passes.
        if (!ReadChannel(entry, &channel) || rollout->find(channel.channel)) {
            *error = "a channel of the rollout is incomplete";
            return false;
        }
        rollout->channels.push_back(std::move(channel));
    }
    return true;
}

bool ReadRolloutFile(const TUpdaterConfig& config, const std::string& file, TRollout* rollout, std::string* error) {
    std::string text;
    std::string signature;
    if (!SplitSignedFile(file, &text, &signature) || !SignedByTrustedKey(config, text, signature)) {
        *error = "the rollout is not signed by Brevarn";
        return false;
    }
    return ParseRollout(text, rollout, error);
}

uint64_t InstallBucket(const std::string& installId, const std::string& salt) {
    // The salt comes last and is the studio's: one id lands in unrelated
    // buckets for unrelated rollouts, and nobody can pick an id's bucket.
    const std::string input = installId + "\n" + salt;
    const std::string hash = Sha256Hex(input.data(), input.size());
    // Fifteen hex digits are 60 bits, which fit the integer. A prefix worth 11000 gives bucket
    // 1000. Changing this formula would move installs to other buckets in the middle of a rollout.
    return std::stoull(hash.substr(0, 15), nullptr, 16) % ROLLOUT_BUCKETS;
}

bool InRollout(const std::string& installId, const std::string& salt, unsigned percent) {
    // 25 % admits buckets 0 to 2499, 0 admits none and 100 admits all 10000.
    return InstallBucket(installId, salt) < static_cast<uint64_t>(percent) * (ROLLOUT_BUCKETS / 100);
}

bool LoadOrMakeInstallId(const std::wstring& installFolder, std::string* id) {
    const std::wstring path = StatePath(installFolder, INSTALL_ID_NAME);
    std::string text;
    // A missing, shortened or otherwise malformed id file is replaced by a new id, and with it the
    // install's buckets change.
    if (LoadText(path, &text) && IsHexText(TrimRight(text), SALT_LENGTH)) {
        *id = TrimRight(text);
        return true;
    }
    std::random_device random;
    unsigned char bytes[SALT_LENGTH / 2];
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(random() & 0xff);
    }
    const std::string made = HexText(bytes, sizeof bytes);
    // The id is handed out only once saved; an unsaved one would differ on the next run and could
    // flip the install in or out of the rollout.
    if (!SaveText(path, made + "\n")) {
        return false;
    }
    *id = made;
    return true;
}

bool RolloutRoad() {
    return rolloutRoad;
}

void SetRolloutRoad(bool enabled) {
    rolloutRoad = enabled;
}

}  // namespace update
