// The check of a served site: reads it as a launcher would, over HTTP(S),
// and names every fault that would keep launchers from installing it, or
// that would hurt them later, each with its fix.
//
// Problems are faults a launcher does not get past (a missing stamp, list or
// packed file, a list that does not verify with the key, a compressed body,
// a stamp that names another list, a bookkeeping folder that is served);
// warnings are faults it gets past (no Range support, stamps and lists cached
// for long, a stamp in a form other than the publisher's, a chunk index or
// chunk missing or damaged, after which launchers take the whole file). The check runs on
// the calling thread; it sets the certificate authorities of the update
// library's downloads for the whole process (update/testing.h), so no other
// download may run meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace publish {

struct TCheckOptions {
    std::string url;            // the launchers' base URL, http(s)://host/launcher/ ("/" added when missing)
    std::string publicKeyPath;  // a ".pub" of keygen: the key the launcher is built with
    std::string caFile;         // a PEM file of authorities trusted instead of the system's; empty: the system's
    bool full = false;          // download, unpack and hash every packed file, chunk index, tree and group
                                // index, find every chunk
};

struct TCheckFinding {
    bool problem = false;  // false: a warning
    std::string text;      // what is wrong and its fix, one line
};

struct TCheckReport {
    std::vector<TCheckFinding> findings;  // in the order found
    size_t packedFiles = 0;               // distinct packed files looked at
    size_t chunkIndexes = 0;              // distinct chunk indexes looked at
    size_t chunkTrees = 0;                // distinct chunk trees looked at
    size_t groupIndexes = 0;              // distinct group indexes of trees looked at (--full only)
    size_t chunks = 0;                    // distinct chunks looked at (--full only)
    uint64_t downloaded = 0;              // body bytes fetched for --full
    size_t problems() const;
    size_t warnings() const;
};

// Checks the site at `options.url`. False only when the check cannot be made
// (the key file unreadable or not a ".pub", an address that is not http or
// https); `*error` then says why and `*report` is incomplete. Everything the
// site does wrong is a finding in `*report`.
[[nodiscard]] bool CheckSite(const TCheckOptions& options, TCheckReport* report, std::string* error);

// The public key of a ".pub" file (lines "modulus=<768 hex digits>" and
// "exponent=<6 hex digits>") as big-endian bytes. On failure `*error` names
// the file and the reason.
[[nodiscard]] bool ReadPublicKey(const std::string& path, std::string* modulus, std::string* exponent,
                                 std::string* error);

}  // namespace publish
