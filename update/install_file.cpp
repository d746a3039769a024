#include "update/install_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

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

bool WriteAll(int descriptor, const std::string& content) {
    size_t written = 0;
    while (written < content.size()) {
        ssize_t result = write(descriptor, content.data() + written, content.size() - written);
        if (result <= 0) {
            return false;
        }
        written += static_cast<size_t>(result);
    }
    return true;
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

    // A folder that cannot be created shows up as a failure to open below.
    disk::MakeFolders(path);
    std::string native = disk::Native(path);
    std::string temporary = native + ".part";
    mode_t mode = file.executable ? 0755 : 0644;
    int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (descriptor < 0) {
        return Fail(file, ": cannot be written", error);
    }
    bool written = WriteAll(descriptor, content);
    // The file must be on stable storage before the rename makes it the
    // target, and its mode exact whatever the umask; close runs in any case.
    bool synced = fsync(descriptor) == 0;
    bool moded = fchmod(descriptor, mode) == 0;
    bool closed = close(descriptor) == 0;
    if (!written || !synced || !moded || !closed) {
        unlink(temporary.c_str());
        return Fail(file, ": cannot be written (is the disk full?)", error);
    }
    if (std::rename(temporary.c_str(), native.c_str()) != 0) {
        unlink(temporary.c_str());
        return Fail(file, ": cannot be replaced", error);
    }
    return true;
}

}  // namespace update
