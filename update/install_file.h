// Installation of one downloaded, packed file.
//
// Checks the download against the list (size, then hash), unpacks it into
// the target's name + ".part" while hashing the content, checks the content,
// flushes it to stable storage and renames it over the target, so the file on
// disk is always either the old one or the complete new one. Runs on the
// update run's thread.
#pragma once

#include <functional>
#include <string>

#include "update/manifest.h"

namespace update {

// Where a streamed download's bytes come from while they arrive: fills at
// most `capacity` bytes and returns how many, waiting for them; 0 once the
// download is complete, -1 once it failed.
using TPackedStream = std::function<long long(char* buffer, unsigned long capacity)>;

// One downloaded packed file: its bytes in memory, in a temporary file, or
// still arriving.
struct TPacked {
    std::string data;             // the bytes, when `path` is empty and there is no `stream`
    std::wstring path;            // else the file that holds them
    TPackedStream stream;         // else the download itself, read as it arrives
    unsigned long long size = 0;  // bytes received (for a stream: once it returned 0)
    std::string hash;             // their SHA-256 as 64 lowercase hexadecimal digits (likewise)
};

// InstallFile for a download that was hashed as it arrived and may be held in
// a file. The content is unpacked straight into the ".part" file and hashed on
// the way, so memory does not grow with the file. `consumed` (may be empty)
// gets the packed bytes read so far as the unpacking goes through them. On
// false `*error` is one of InstallFile's texts; a temporary file that cannot
// be read, or a stream that fails, counts as a damaged download. A streamed
// download is unpacked into the ".part" as it arrives and read to its end
// (the unpacker may stop before the last bytes) before its size and hash are
// judged, except after a failed write, which ends it at once.
[[nodiscard]] bool InstallPacked(const std::wstring& installFolder, const TFile& file, const TPacked& packed,
                                 const std::function<void(unsigned long long)>& consumed, std::string* error);

// Hands its writer the unpacked bytes of a file in order; false abandons the
// file (the writer's own false, a full disk, stops it too).
using TProduceFile = std::function<bool(const std::function<bool(const char* data, size_t length)>& write)>;

// InstallPacked for a file whose unpacked bytes `produce` makes (rebuilt
// from pieces rather than unpacked from one download): the same ".part",
// checks of size and hash, mode, flush and rename. False when `produce`
// fails, the bytes are not the list's or the file cannot be put in place;
// the target is then untouched and no ".part" remains. Same thread rules.
[[nodiscard]] bool InstallProduced(const std::wstring& installFolder, const TFile& file, const TProduceFile& produce);

// True once the file is in place (mode 0755 if executable, else 0644).
// On false `*error` is the entry's localfile followed by ": not a file of the
// install folder", ": the download is damaged", ": the file does not unpack
// correctly", ": cannot be written", ": cannot be written (is the disk
// full?)" or ": cannot be replaced"; the old file is untouched and no ".part"
// file remains. `*error` is untouched on success.
[[nodiscard]] bool InstallFile(const std::wstring& installFolder, const TFile& file, const std::string& packed,
                               std::string* error);

}  // namespace update
