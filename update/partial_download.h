// The downloads that lie on disk while they arrive: the temporary files of
// the state folder, the records that make them resumable, and what a later
// attempt (in the same run or a later one) may continue.
//
// A download too large for memory is received into a temporary file:
// "download-<packedhash>.tmp" for the first file of a run with that signed
// hash, which is resumable and survives the run, or "download-<n>.tmp" (n its
// place in the run's list) for any other. Beside a resumable one its record
// "download-<packedhash>.length" names how many of its bytes are on stable
// storage and the entity tag they came with ("<length>\n<tag>\n"). These
// names are built here and read back by ParseDownloadName alone.
//
// Plain functions on engine paths, callable from any thread; a TPartialFile
// is used by one thread at a time.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

class TSha256;

namespace update {

// folder + "\download-<packedhash>.tmp": the resumable temporary of the file
// with this signed hash.
std::wstring ResumableDownloadPath(const std::wstring& folder, const std::string& packedhash);

// folder + "\download-<index>.tmp": the temporary of a file of the run that
// is not resumable (a second file of the same content, or one whose signed
// hash cannot name a file).
std::wstring NumberedDownloadPath(const std::wstring& folder, size_t index);

// The record beside a temporary made by the two functions above.
// REQUIRES: `temporary` ends with ".tmp".
std::wstring DownloadRecordPath(const std::wstring& temporary);

// What a download name of the state folder names.
enum class TDownloadFile {
    TEMPORARY,  // "download-<key>.tmp"
    RECORD,     // "download-<key>.length"
};

// True when `name` (a plain file name) is a temporary or a record of a
// download, with a key of at least one byte; `*key` (the packed hash or the
// number, or whatever someone else put there) and `*kind` then hold what it
// names. On false both are untouched.
[[nodiscard]] bool ParseDownloadName(std::string_view name, std::string* key, TDownloadFile* kind);

// A resumable download's record.
struct TDownloadRecord {
    unsigned long long length = 0;  // bytes of the temporary on stable storage
    std::string tag;                // the strong entity tag they came with, or empty
};

// "<length>\n<tag>\n".
std::string DownloadRecordText(const TDownloadRecord& record);

// Reads a record's text: a length of 1 to 19 digits, a line feed, the tag, a
// line feed, and anything after. A tag that is no strong entity tag (anyone
// may have written the record) is read as none: the bytes are continued
// without If-Range, and the tag is never written back. False for any other
// text; `*record` is then untouched.
[[nodiscard]] bool ParseDownloadRecord(const std::string& text, TDownloadRecord* record);

// Replaces the record beside `temporary` (disk::ReplaceFile); false when it
// could not be replaced, the record then naming what it named before.
[[nodiscard]] bool WriteDownloadRecord(const std::wstring& temporary, const TDownloadRecord& record);

// The bytes of the download at `temporary` that the next attempt may
// continue: those its record names as flushed, and no more than the file
// holds (a tail written after the last record may be torn). 0 when the
// record is missing, unreadable or names more than `packedsize`; `*record`
// holds what the record says when one was read.
unsigned long long FlushedLength(const std::wstring& temporary, unsigned long long packedsize, TDownloadRecord* record);

// Hashes the first `length` bytes of the file at `path` into `*hash`; false
// when they cannot be read (`*hash` then holds part of them).
[[nodiscard]] bool HashPrefix(const std::wstring& path, unsigned long long length, TSha256* hash);

// Removes a download's temporary and its record, whatever stands at their
// names.
void RemovePartialDownload(const std::wstring& temporary);

// Removes the temporary files and records of downloads that a killed or
// failed run left in `folder`, except the resumable downloads of files whose
// signed packed hash is in `wantedHashes`.
void RemoveDownloadLeftovers(const std::wstring& folder, const std::set<std::string>& wantedHashes);

// The bytes of the file with this signed hash and size that an earlier run
// left in `folder` and the next download continues (0 for none).
unsigned long long ResumableBytes(const std::wstring& folder, const std::string& packedhash,
                                  unsigned long long packedsize);

// The temporary file a download receives into, closed in one place whatever
// ends the transfer.
class TPartialFile {
public:
    TPartialFile() = default;
    ~TPartialFile() { (void)close(); }
    TPartialFile(const TPartialFile&) = delete;
    TPartialFile& operator=(const TPartialFile&) = delete;

    // Starts the file anew, removing whatever stood at its name; false when
    // it cannot be created, `*blocked` then true when something that cannot
    // be removed is in its way.
    [[nodiscard]] bool open(const std::wstring& path, bool* blocked);
    // Keeps the file's first `length` bytes and appends after them; false
    // when it cannot be opened or cut.
    [[nodiscard]] bool openAt(const std::wstring& path, unsigned long long length);
    bool isOpen() const { return file_ != nullptr; }
    // REQUIRES: isOpen().
    [[nodiscard]] bool write(const char* data, size_t length);
    // Puts what was written on stable storage; false when nothing is open or
    // the flush fails.
    [[nodiscard]] bool toStorage();
    // False when buffered bytes could not be written.
    [[nodiscard]] bool close();

private:
    FILE* file_ = nullptr;
};

}  // namespace update
