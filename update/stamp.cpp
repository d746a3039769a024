/*
 * Checks a served stamp against hashes of the downloaded texts and returns either that stamp or
 * the hash computed here.
 */
#include "update/stamp.h"

#include "crypto/sha256.h"

namespace update {
namespace {

bool IsSha256Hex(const std::string& text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// SHA-256 of `first` followed by `second`, without joining them: a list may
// be tens of megabytes.
std::string HashOfBoth(const std::string& first, const std::string& second) {
    TSha256 hash;
    hash.update(first.data(), first.size());
    // No separator or length goes in between, so "ab" then "c" hashes the same as "abc".
    hash.update(second.data(), second.size());
    unsigned char digest[32];
    hash.finish(digest);
    return HexText(digest, sizeof digest);
}

}  // namespace

std::string StampToSave(const std::string& stamp, const TManifest& manifest, const std::string& manifestText,
                        const std::string& servedSignature) {
    // An empty or uppercase stamp leaves here unhashed; sequence 0 with a channel name goes on.
    if (!IsSha256Hex(stamp) || (manifest.sequence == 0 && manifest.channel.empty())) {
        return stamp;
    }
    const std::string named = HashOfBoth(manifestText, servedSignature);
    // The list is hashed a second time only when the first comparison fails.
    if (stamp == named || stamp == HashOfBoth(manifestText, std::string())) {
        return stamp;
    }
    return named;
}

}  // namespace update
