// The one rule that keeps a stamp from vouching for a list it does not name.
#include "update/stamp.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/sha256.h"

namespace {

// Takes the length from the string, so the bytes hashed are exactly the text's own, with no
// terminating zero.
std::string Hash(const std::string& text) {
    return update::Sha256Hex(text.data(), text.size());
}

TEST(StampToSave, OnlyAPublisherStampOfAnotherListIsReplaced) {
    const std::string list = "{\"version\": \"1.0\", \"files\": []}\n";
    const std::string signature = std::string(768, 'a') + "\n";
    // A stamp names a list together with its signature: the hash runs over the list's bytes
    // followed directly by the signature's, final line feed included.
    const std::string named = Hash(list + signature);
    // Well formed but for a different list, so only the comparison with this list and signature
    // can tell it from `named`.
    const std::string other = Hash("another list" + signature);
    // `saved` equals `stamp` wherever the stamp must pass through unchanged. Only the third row
    // changes it, and the fourth differs from that row in the manifest alone.
    struct TCase {
        const char* what;
        std::string stamp;
        bool fromThePublisher;  // the list carries a sequence and a channel
        std::string saved;
    };
    const TCase cases[] = {
        {"the stamp of this list and signature", named, true, named},
        {"a SHA-256 of the list alone", Hash(list), true, Hash(list)},
        {"the stamp of another list", other, true, named},
        {"the stamp of another list without sequence or channel", other, false, other},
        {"a hash in capitals", std::string(64, 'A'), true, std::string(64, 'A')},
        {"63 hex digits", other.substr(1), true, other.substr(1)},
        {"a version text", "release 1.1", true, "release 1.1"},
        {"nothing", "", true, ""},
    };
    // The manifest starts empty each round, so a row that is not from the publisher has neither a
    // sequence nor a channel.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        update::TManifest manifest;
        if (c.fromThePublisher) {
            manifest.sequence = 3;
            manifest.channel = "assets-current";
        }
        EXPECT_EQ(update::StampToSave(c.stamp, manifest, list, signature), c.saved);
    }
    // Either member alone marks the publishing tool's list.
    update::TManifest sequenceOnly;
    sequenceOnly.sequence = 1;
    update::TManifest channelOnly;
    channelOnly.channel = "brevarn-mac-current";
    EXPECT_EQ(update::StampToSave(other, sequenceOnly, list, signature), named);
    EXPECT_EQ(update::StampToSave(other, channelOnly, list, signature), named);
}

}  // namespace
