// The update list as JSON text.
//
// The text is a pure function of the manifest: fixed key order, one file
// entry a line, numbers in plain decimal, so that an unchanged release gives
// byte-identical lists (and so an unchanged stamp). Any thread.
#pragma once

#include <string>

#include "update/manifest.h"

namespace publish {

// `text` as a JSON string literal: quote and backslash escaped, control bytes
// as \u00XX, every other byte (UTF-8 included) as it is.
std::string JsonString(const std::string& text);

// The list text: "version", "sequence" (when not 0), "channel" (when not
// empty), "executable" and "files" with every field of each entry, in the
// order of `manifest.files`; "chunks" last in an entry, only when it has one.
std::string ListText(const update::TManifest& manifest);

}  // namespace publish
