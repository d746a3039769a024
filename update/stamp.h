// Whether a channel's stamp vouches for the list and signature fetched with it.
//
// brevarn-publish writes as a channel's stamp the SHA-256 (64 lowercase hex
// digits) of the list text followed by the signature text, exactly as served.
// A cache or an upload in the wrong order can serve a new stamp with an old
// list; saved together, they would make every later run find the stamp
// unchanged and keep the old release for good. StampToSave is the one rule
// that prevents it. Pure computation; any thread.
#pragma once

#include <string>

#include "update/manifest.h"

namespace update {

// The stamp to save with a list and signature that this run downloaded,
// verified and parsed. `stamp` is the server's stamp, trimmed;
// `servedSignature` is the signature as served, before trimming.
//
// `stamp` itself, unless all of these hold, in which case the stamp that the
// list and signature do name (the SHA-256 of the two texts):
//   - `stamp` is 64 lowercase hex digits (the publishing tool's form);
//   - the list carries a sequence or a channel (the publishing tool's lists,
//     whose stamps are that tool's);
//   - `stamp` is neither the SHA-256 of list and served signature nor the
//     SHA-256 of the list alone.
// A stamp of any other form is opaque text and is saved as it came.
std::string StampToSave(const std::string& stamp, const TManifest& manifest, const std::string& manifestText,
                        const std::string& servedSignature);

}  // namespace update
