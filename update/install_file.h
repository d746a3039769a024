// Installation of one downloaded, packed file.
//
// Checks the download against the list, unpacks, checks the content, writes
// it under the target's name + ".part", flushes it to stable storage and
// renames it over the target, so the file on disk is always either the old
// one or the complete new one. Runs on the update run's thread.
#pragma once

#include <string>

#include "update/manifest.h"

namespace update {

// True once the file is in place (mode 0755 if executable, else 0644).
// On false `*error` is the entry's localfile followed by ": not a file of the
// install folder", ": the download is damaged", ": the file does not unpack
// correctly", ": cannot be written", ": cannot be written (is the disk
// full?)" or ": cannot be replaced"; the old file is untouched and no ".part"
// file remains. `*error` is untouched on success.
[[nodiscard]] bool InstallFile(const std::wstring& installFolder, const TFile& file, const std::string& packed,
                               std::string* error);

}  // namespace update
