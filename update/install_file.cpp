#include "update/install_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/sha256.h"
#include "lzma/unpack.h"
#include "platform/disk.h"
#include "update/local_files.h"

namespace update {

namespace {

// Packed bytes are handed to the unpacker in pieces of this size, which is
// also the step in which the bar moves through a file that arrived earlier.
constexpr unsigned long READ_PIECE = 64 * 1024;

bool Fail(const TFile& file, const char* text, std::string* error) {
    *error = file.localfile + text;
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
        if (file_) {
            count = std::fread(buffer, 1, piece, file_);
            if (count == 0 && std::ferror(file_)) return -1;
        } else {
            count = static_cast<size_t>(std::min<unsigned long long>(piece, packed_.data.size() - offset_));
            std::memcpy(buffer, packed_.data.data() + offset_, count);
        }
        offset_ += count;
        return static_cast<long long>(count);
    }

private:
    const TPacked& packed_;
    FILE* file_ = nullptr;
    unsigned long long offset_ = 0;
};

}  // namespace

bool InstallPacked(const std::wstring& installFolder, const TFile& file, const TPacked& packed,
                   const std::function<void(unsigned long long)>& consumed, std::string* error) {
    std::wstring path = LocalPath(installFolder, file.localfile);
    if (path.empty()) {
        return Fail(file, ": not a file of the install folder", error);
    }
    // The size is compared first so that a download of the wrong length is
    // not trusted for anything else.
    if (packed.size != file.packedsize || packed.hash != file.packedhash) {
        return Fail(file, ": the download is damaged", error);
    }
    // An empty file is stored as an empty download, not as packed data.
    if (file.unpackedsize == 0 && packed.size != 0) {
        return Fail(file, ": the file does not unpack correctly", error);
    }
    TPackedReader reader(packed);
    if (!reader.opened()) {
        return Fail(file, ": the download is damaged", error);
    }

    // A folder that cannot be created shows up as a failure to create the
    // temporary file below.
    disk::MakeFolders(path);
    disk::TReplacement target;
    if (!target.open(path, file.executable ? 0755 : 0644)) {
        return Fail(file, ": cannot be written", error);
    }
    TSha256 content;
    if (file.unpackedsize != 0) {
        const TUnpackResult result = UnpackLzmaAloneStream(
            [&reader, &consumed](char* buffer, unsigned long capacity) {
                const long long count = reader.read(buffer, capacity);
                if (count > 0 && consumed) consumed(reader.offset());
                return count;
            },
            file.unpackedsize,
            [&target, &content](const char* data, unsigned long length) {
                content.update(data, length);
                return target.write(data, length);
            });
        switch (result) {
            case TUnpackResult::UNPACKED:
                break;
            case TUnpackResult::READ_FAILED:
                return Fail(file, ": the download is damaged", error);
            case TUnpackResult::WRITE_FAILED:
                return Fail(file, ": cannot be written (is the disk full?)", error);
            case TUnpackResult::DAMAGED:
                return Fail(file, ": the file does not unpack correctly", error);
        }
    }
    unsigned char digest[32];
    content.finish(digest);
    if (HexText(digest, sizeof digest) != file.unpackedhash) {
        return Fail(file, ": the file does not unpack correctly", error);
    }
    switch (target.commit()) {
        case disk::TReplaceResult::REPLACED:
            break;
        case disk::TReplaceResult::NOT_CREATED:
            return Fail(file, ": cannot be written", error);
        case disk::TReplaceResult::NOT_WRITTEN:
            return Fail(file, ": cannot be written (is the disk full?)", error);
        case disk::TReplaceResult::NOT_REPLACED:
            return Fail(file, ": cannot be replaced", error);
    }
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
