#include "update/install_file.h"

#include "crypto/sha256.h"
#include "lzma/unpack.h"
#include "platform/disk.h"
#include "update/local_files.h"

namespace update {

namespace {

bool Fail(const TFile& file, const char* text, std::string* error) {
    *error = file.localfile + text;
    return false;
}

}  // namespace

bool InstallFile(const std::wstring& installFolder, const TFile& file, const std::string& packed,
                 std::string* error) {
    std::wstring path = LocalPath(installFolder, file.localfile);
    if (path.empty()) {
        return Fail(file, ": not a file of the install folder", error);
    }
    // The size is compared first so that a download of the wrong length is
    // not hashed at all.
    if (packed.size() != file.packedsize || Sha256Hex(packed.data(), packed.size()) != file.packedhash) {
        return Fail(file, ": the download is damaged", error);
    }
    std::string content;
    if (file.unpackedsize != 0) {
        if (!UnpackLzmaAlone(packed.data(), packed.size(), file.unpackedsize, &content)) {
            return Fail(file, ": the file does not unpack correctly", error);
        }
    } else if (!packed.empty()) {
        // An empty file is stored as an empty download, not as packed data.
        return Fail(file, ": the file does not unpack correctly", error);
    }
    if (Sha256Hex(content.data(), content.size()) != file.unpackedhash) {
        return Fail(file, ": the file does not unpack correctly", error);
    }

    // A folder that cannot be created shows up as a failure to create the
    // temporary file below.
    disk::MakeFolders(path);
    switch (disk::ReplaceFile(path, content, file.executable ? 0755 : 0644)) {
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

}  // namespace update
