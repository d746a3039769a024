#include "update/install_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/sha256.h"
#include "lzma/unpack.h"
#include "platform/disk.h"
#include "update/messages.h"
#include "update/local_files.h"

namespace update {

namespace {

// Packed bytes are handed to the unpacker in pieces of this size, which is
// also the step in which the bar moves through a file that arrived earlier.
constexpr unsigned long READ_PIECE = 64 * 1024;

bool Fail(const TFile& file, const char* reason, std::string* error) {
    *error = FileFailure(file.localfile, reason);
    return false;
}

// Where the packed bytes come from: memory or the temporary file.
class TPackedReader {
public:
    explicit TPackedReader(const TPacked& packed) : packed_(packed) {
        if (!packed.path.empty()) file_ = disk::OpenNoFollow(packed.path, "rb");
    }
    ~TPackedReader() {
        if (file_) std::fclose(file_);
    }
    TPackedReader(const TPackedReader&) = delete;
    TPackedReader& operator=(const TPackedReader&) = delete;

    bool opened() const { return packed_.path.empty() || file_; }
    unsigned long long offset() const { return offset_; }

    long long read(char* buffer, unsigned long capacity) {
        const unsigned long piece = std::min(capacity, READ_PIECE);
        size_t count;
        if (packed_.stream) {
            const long long got = packed_.stream(buffer, piece);
            if (got < 0) {
                return -1;
            }
            count = static_cast<size_t>(got);
        } else if (file_) {
            count = std::fread(buffer, 1, piece, file_);
            if (count == 0 && std::ferror(file_)) return -1;
        } else {
            count = static_cast<size_t>(std::min<unsigned long long>(piece, packed_.data.size() - offset_));
            std::memcpy(buffer, packed_.data.data() + offset_, count);
        }
        offset_ += count;
        return static_cast<long long>(count);
    }

    // Reads what is left; false when reading fails.
    bool drain() {
        char rest[READ_PIECE];
        long long got = 0;
        while ((got = read(rest, sizeof rest)) > 0) {
        }
        return got == 0;
    }

private:
    const TPacked& packed_;
    FILE* file_ = nullptr;
    unsigned long long offset_ = 0;
};

// The folders made for one file, removed again (when empty) unless the file
// was installed: a failed file leaves nothing of its own behind.
class TMadeFolders {
public:
    // Makes every missing folder leading to `path` inside `installFolder`.
    TMadeFolders(const std::wstring& installFolder, const std::wstring& path) : path_(path) {
        // Only '\' counts: it is what LocalPath puts between the parts of a
        // name, and the install folder itself is never made here. The walk
        // goes down from the install folder and ends at the first missing
        // folder, so a name of any depth costs only the folders that exist.
        for (size_t p = path.find(L'\\', installFolder.size() + 1); p != std::wstring::npos;
             p = path.find(L'\\', p + 1)) {
            if (!disk::Exists(path.substr(0, p))) {
                top_ = p;
                break;
            }
        }
        // A folder that cannot be created shows up as a failure to create
        // the temporary file.
        disk::MakeFolders(path);
    }
    ~TMadeFolders() {
        for (size_t p = path_.rfind(L'\\'); !kept_ && top_ != std::wstring::npos && p != std::wstring::npos && p >= top_;
             p = path_.rfind(L'\\', p - 1)) {
            if (!disk::RemoveEmptyFolder(path_.substr(0, p))) {
                break;
            }
        }
    }
    TMadeFolders(const TMadeFolders&) = delete;
    TMadeFolders& operator=(const TMadeFolders&) = delete;

    void keep() { kept_ = true; }

private:
    std::wstring path_;
    size_t top_ = std::wstring::npos;  // where the shallowest made folder ends
    bool kept_ = false;
};

}  // namespace

bool InstallPacked(const std::wstring& installFolder, const TFile& file, const TPacked& packed,
                   const std::function<void(unsigned long long)>& consumed, std::string* error) {
    std::wstring path = LocalPath(installFolder, file.localfile);
    if (path.empty()) {
        return Fail(file, NOT_IN_INSTALL_FOLDER, error);
    }
    // The size is compared first so that a download of the wrong length is
    // not trusted for anything else; a stream's only once it is complete.
    const bool streamed = static_cast<bool>(packed.stream);
    const auto damaged = [&file, &packed] { return packed.size != file.packedsize || packed.hash != file.packedhash; };
    // An empty file is stored as an empty download, not as packed data.
    const auto notEmpty = [&file, &packed] { return file.unpackedsize == 0 && packed.size != 0; };
    if (!streamed && damaged()) {
        return Fail(file, DOWNLOAD_DAMAGED, error);
    }
    if (!streamed && notEmpty()) {
        return Fail(file, DOES_NOT_UNPACK, error);
    }
    TPackedReader reader(packed);
    if (!reader.opened()) {
        return Fail(file, DOWNLOAD_DAMAGED, error);
    }

    TMadeFolders folders(installFolder, path);
    disk::TReplacement target;
    // A target that cannot be created still has its content checked, so
    // that a bad download is called what it is.
    const bool created = target.open(path, file.executable ? 0755 : 0644);
    TSha256 content;
    TUnpackResult result = TUnpackResult::UNPACKED;
    if (file.unpackedsize != 0) {
        result = UnpackLzmaAloneStream(
            [&reader, &consumed](char* buffer, unsigned long capacity) {
                const long long count = reader.read(buffer, capacity);
                if (count > 0 && consumed) consumed(reader.offset());
                return count;
            },
            file.unpackedsize,
            [&target, &content, created](const char* data, unsigned long length) {
                content.update(data, length);
                return !created || target.write(data, length);
            });
    }
    if (streamed && result != TUnpackResult::WRITE_FAILED) {
        if (result == TUnpackResult::READ_FAILED || !reader.drain()) {
            return Fail(file, DOWNLOAD_DAMAGED, error);
        }
        if (damaged()) {
            return Fail(file, DOWNLOAD_DAMAGED, error);
        }
        if (notEmpty()) {
            return Fail(file, DOES_NOT_UNPACK, error);
        }
    }
    switch (result) {
        case TUnpackResult::UNPACKED:
            break;
        case TUnpackResult::READ_FAILED:
            return Fail(file, DOWNLOAD_DAMAGED, error);
        case TUnpackResult::WRITE_FAILED:
            return Fail(file, DISK_FULL, error);
        case TUnpackResult::DAMAGED:
            return Fail(file, DOES_NOT_UNPACK, error);
    }
    unsigned char digest[32];
    content.finish(digest);
    if (HexText(digest, sizeof digest) != file.unpackedhash) {
        return Fail(file, DOES_NOT_UNPACK, error);
    }
    if (!created) {
        return Fail(file, CANNOT_BE_WRITTEN, error);
    }
    switch (target.commit()) {
        case disk::TReplaceResult::REPLACED:
            break;
        case disk::TReplaceResult::NOT_CREATED:
            return Fail(file, CANNOT_BE_WRITTEN, error);
        case disk::TReplaceResult::NOT_WRITTEN:
            // After the rename the target holds the whole new content; only
            // the folder's flush failed, so the file is installed (a power
            // loss may yet bring the old one back, which the next run's
            // check finds and repairs).
            if (!target.renamed()) {
                return Fail(file, DISK_FULL, error);
            }
            break;
        case disk::TReplaceResult::NOT_REPLACED:
            return Fail(file, CANNOT_BE_REPLACED, error);
    }
    folders.keep();
    return true;
}

bool InstallProduced(const std::wstring& installFolder, const TFile& file, const TProduceFile& produce) {
    const std::wstring path = LocalPath(installFolder, file.localfile);
    if (path.empty()) {
        return false;
    }
    TMadeFolders folders(installFolder, path);
    disk::TReplacement target;
    if (!target.open(path, file.executable ? 0755 : 0644)) {
        return false;
    }
    TSha256 content;
    unsigned long long written = 0;
    const bool produced = produce([&](const char* data, size_t length) {
        if (length > file.unpackedsize - written) {
            return false;
        }
        written += length;
        content.update(data, length);
        return target.write(data, length);
    });
    unsigned char digest[32];
    content.finish(digest);
    if (!produced || written != file.unpackedsize || HexText(digest, sizeof digest) != file.unpackedhash) {
        return false;
    }
    const disk::TReplaceResult result = target.commit();
    if (result != disk::TReplaceResult::REPLACED && !(result == disk::TReplaceResult::NOT_WRITTEN && target.renamed())) {
        return false;
    }
    folders.keep();
    return true;
}

bool InstallFile(const std::wstring& installFolder, const TFile& file, const std::string& packed,
                 std::string* error) {
    TPacked download;
    download.data = packed;
    download.size = packed.size();
    download.hash = Sha256Hex(packed.data(), packed.size());
    return InstallPacked(installFolder, file, download, nullptr, error);
}

}  // namespace update
