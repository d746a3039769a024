/*
 * Keeps downloads on disk in a form that a later attempt can continue. TPartialFile receives the
 * bytes, and a record beside the temporary says how many of them may be relied on. FlushedLength
 * takes that number at its word up to the file's size, so toStorage has to succeed before
 * WriteDownloadRecord names a new length. To continue, FlushedLength gives the length, HashPrefix
 * can hash those bytes again, and openAt cuts the file to them. The names come from one set of
 * constants, which ParseDownloadName also uses to recognise leftovers.
 */
#include "update/partial_download.h"

#include <algorithm>
#include <vector>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "crypto/hash_text.h"
#include "update/transfer.h"

namespace update {
namespace {

// These three are used for building names as well as for parsing them. After a change, files left
// under the old names are no longer recognised, neither continued nor cleaned up.
constexpr std::string_view PREFIX = "download-";
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
constexpr std::string_view RECORD_SUFFIX = ".length";

// The longest length a record may name: 19 digits always fit the type.
constexpr size_t MAX_LENGTH_DIGITS = 19;
// A record is read from its first bytes only: a longer one is no record of
// the launcher's (its tag is at most MAX_TAG_LENGTH bytes).
constexpr size_t RECORD_READ_BYTES = 511;

std::wstring Wide(std::string_view text) {
    return disk::Wide(std::string(text));
}

// Key "7" becomes "download-7.tmp" below the folder. The key is inserted unchecked, so a caller
// must make sure that it can stand in a file name.
std::wstring DownloadPath(const std::wstring& folder, const std::string& key) {
    return folder + L"\\" + Wide(PREFIX) + disk::Wide(key) + Wide(TEMPORARY_SUFFIX);
}

// False when there is no readable record: the download starts from zero.
bool ReadRecord(const std::wstring& temporary, TDownloadRecord* record) {
    // Anything but a file of its own at the record's name (a FIFO, a folder,
    // a hard link) is removed: the download then starts from zero.
    FILE* file = disk::OpenOwnFile(DownloadRecordPath(temporary), "rb");
    if (!file) {
        return false;
    }
    char text[RECORD_READ_BYTES + 1];
    const size_t read = std::fread(text, 1, RECORD_READ_BYTES, file);
    std::fclose(file);
    // The length is passed along because fread does not terminate the buffer. A record cut off by
    // the read limit before its second line feed is refused by the parser.
    return ParseDownloadRecord(std::string(text, read), record);
}

}  // namespace

std::wstring ResumableDownloadPath(const std::wstring& folder, const std::string& packedhash) {
    return DownloadPath(folder, packedhash);
}

std::wstring NumberedDownloadPath(const std::wstring& folder, size_t index) {
    return DownloadPath(folder, std::to_string(index));
}

// Cuts the last four characters without looking at them, then adds the new ending:
// "download-7.tmp" becomes "download-7.length".
std::wstring DownloadRecordPath(const std::wstring& temporary) {
    return temporary.substr(0, temporary.size() - TEMPORARY_SUFFIX.size()) + Wide(RECORD_SUFFIX);
}

bool ParseDownloadName(std::string_view name, std::string* key, TDownloadFile* kind) {
    if (!name.starts_with(PREFIX)) {
        return false;
    }
    const std::pair<std::string_view, TDownloadFile> suffixes[] = {{TEMPORARY_SUFFIX, TDownloadFile::TEMPORARY},
                                                                   {RECORD_SUFFIX, TDownloadFile::RECORD}};
    for (const auto& [suffix, named] : suffixes) {
        // The strict comparison demands a key: "download-.tmp" has 13 bytes, exactly prefix plus
        // suffix, and is refused, while "download-7.tmp" has 14 and yields "7". It also keeps the
        // length computed for substr from wrapping below zero.
        if (name.size() > PREFIX.size() + suffix.size() && name.ends_with(suffix)) {
            *key = std::string(name.substr(PREFIX.size(), name.size() - PREFIX.size() - suffix.size()));
            *kind = named;
            return true;
        }
    }
    return false;
}

std::string DownloadRecordText(const TDownloadRecord& record) {
    return std::to_string(record.length) + "\n" + record.tag + "\n";
}

bool ParseDownloadRecord(const std::string& text, TDownloadRecord* record) {
    const size_t end = text.find('\n');
    // The first byte that is no digit must be the first line feed itself, so "12x" before it
    // fails, as do a sign or a space. Nineteen nines still fit into 64 bits, so std::stoull below
    // cannot throw.
    if (end == 0 || end == std::string::npos || end > MAX_LENGTH_DIGITS ||
        text.find_first_not_of("0123456789") != end) {
        return false;
    }
    // The second line feed proves that the tag is whole. Nothing is stored before this check,
    // which keeps `*record` untouched on failure.
    const size_t tagEnd = text.find('\n', end + 1);
    if (tagEnd == std::string::npos) {
        return false;
    }
    record->length = std::stoull(text.substr(0, end));
    const std::string tag = text.substr(end + 1, tagEnd - end - 1);
    record->tag = IsStrongEntityTag(tag) ? tag : std::string();
    return true;
}

bool WriteDownloadRecord(const std::wstring& temporary, const TDownloadRecord& record) {
    return disk::ReplaceFile(DownloadRecordPath(temporary), DownloadRecordText(record), 0644) ==
           disk::TReplaceResult::REPLACED;
}

unsigned long long FlushedLength(const std::wstring& temporary, unsigned long long packedsize,
                                 TDownloadRecord* record) {
    if (!ReadRecord(temporary, record) || record->length > packedsize) {
        return 0;
    }
    const int64_t size = disk::Size(temporary);
    // With 4096 recorded, a file of 3000 bytes gives 3000 and one of 5000 gives 4096. The sign is
    // tested before the cast, as a negative size would turn into a huge count.
    return size > 0 ? std::min(record->length, static_cast<unsigned long long>(size)) : 0;
}

// Adds to the hash without finishing it, so the caller can go on with the bytes that follow. A
// length of 2500000 is read as 1048576, 1048576 and 402848 bytes; a length of 0 succeeds once the
// file opens.
bool HashPrefix(const std::wstring& path, unsigned long long length, TSha256* hash) {
    FILE* file = disk::OpenNoFollow(path, "rb");
    if (!file) {
        return false;
    }
    std::vector<char> buffer(1 << 20);
    unsigned long long left = length;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<unsigned long long>(left, buffer.size()));
        // A short read means an error or a file shorter than `length`. Its bytes are not hashed,
        // and `left` stays above 0, which makes the result false.
        if (std::fread(buffer.data(), 1, want, file) != want) {
            break;
        }
        hash->update(buffer.data(), want);
        left -= want;
    }
    std::fclose(file);
    return left == 0;
}

void RemovePartialDownload(const std::wstring& temporary) {
    (void)disk::ClearName(temporary);
    (void)disk::ClearName(DownloadRecordPath(temporary));
}

void RemoveDownloadLeftovers(const std::wstring& folder, const std::set<std::string>& wantedHashes) {
    for (const disk::TEntry& entry : disk::List(folder)) {
        std::string key;
        TDownloadFile kind = TDownloadFile::TEMPORARY;
        // A temporary and its record share one key, so both stay or both go. A numbered download
        // has a key such as "7", which is no hash, and is therefore removed.
        if (ParseDownloadName(disk::Utf8(entry.name), &key, &kind) && !wantedHashes.contains(key)) {
            // A folder planted at such a name goes too: the name is the launcher's.
            (void)disk::ClearName(folder + L"\\" + entry.name);
        }
    }
}

unsigned long long ResumableBytes(const std::wstring& folder, const std::string& packedhash,
                                  unsigned long long packedsize) {
    // The hash becomes part of a path, so it is checked before the path is built.
    if (!IsHashText(packedhash)) {
        return 0;
    }
    TDownloadRecord record;
    return FlushedLength(ResumableDownloadPath(folder, packedhash), packedsize, &record);
}

bool TPartialFile::open(const std::wstring& path, bool* blocked) {
    (void)close();
    file_ = disk::CreateFile(path, blocked);
    return file_ != nullptr;
}

bool TPartialFile::openAt(const std::wstring& path, unsigned long long length) {
    (void)close();
    // "r+b" keeps the existing bytes, which a "w" mode would discard. No seek follows here, so
    // appending depends on where CutOpenFile leaves the position.
    file_ = disk::OpenNoFollow(path, "r+b");
    if (file_ && !disk::CutOpenFile(file_, length)) {
        (void)close();
    }
    return file_ != nullptr;
}

// True means only that the stream took the bytes. They may still be buffered, so a full disk can
// first show up in toStorage or close.
bool TPartialFile::write(const char* data, size_t length) {
    return std::fwrite(data, 1, length, file_) == length;
}

bool TPartialFile::toStorage() {
    return file_ && disk::FlushOpenFile(file_);
}

bool TPartialFile::close() {
    if (!file_) {
        return true;
    }
    const bool closed = std::fclose(file_) == 0;
    // The stream is gone even when fclose fails, so the pointer is cleared either way. A second
    // close then returns true: the failure is reported once, and the destructor drops it, so a
    // caller who needs the result must call close itself.
    file_ = nullptr;
    return closed;
}

}  // namespace update
