#include "update/local_files.h"

#include <cstdio>
#include <vector>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "update/layout.h"

namespace update {

namespace {

const size_t HASH_BUFFER_SIZE = 1048576;

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

std::wstring LocalPath(const std::wstring& installFolder, const std::string& localfile) {
    // A NUL byte ends the native path early, so the file reached would not
    // be the one named (and "..\0x" would pass as a plain name).
    if (localfile.empty() || IsSeparator(localfile[0]) || localfile.find(':') != std::string::npos ||
        localfile.find('\0') != std::string::npos) {
        return std::wstring();
    }
    std::wstring path = installFolder;
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < localfile.size() && !IsSeparator(localfile[end])) {
            ++end;
        }
        std::string component = localfile.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return std::wstring();
        }
        path += L'\\';
        // Bytes are widened one by one, not decoded: the list's names are
        // mapped the same way whatever bytes they hold.
        for (unsigned char c : component) {
            path += static_cast<wchar_t>(c);
        }
        if (end == localfile.size()) {
            return path;
        }
        start = end + 1;
    }
}

bool BehindLink(const std::wstring& installFolder, const std::wstring& path) {
    for (size_t at = path.find(L'\\', installFolder.size() + 1); at != std::wstring::npos;
         at = path.find(L'\\', at + 1)) {
        const std::wstring folder = path.substr(0, at);
        if (disk::IsLink(folder)) {
            return true;
        }
        // Nothing lies below a folder that is not there, links included: the
        // walk ends with the folders that exist, however deep the name.
        if (!disk::Exists(folder)) {
            return false;
        }
    }
    return false;
}

bool NameHoldsSeparator(const std::wstring& name) {
    return name.find(L'\\') != std::wstring::npos;
}

std::vector<disk::TEntry> FollowableEntries(const std::wstring& folder) {
    std::vector<disk::TEntry> entries = disk::List(folder);
    std::erase_if(entries, [](const disk::TEntry& entry) { return entry.link || NameHoldsSeparator(entry.name); });
    return entries;
}

bool Sha256File(const std::wstring& path, std::string* hash, unsigned long long* size) {
    // Not a regular file of its own (a FIFO, which would block the read; a
    // link; a hard link): not the installed file, which the rename of a new
    // one then replaces without touching what it leads to.
    FILE* file = disk::OpenNoFollow(path, "rb");
    if (!file) {
        return false;
    }
    std::vector<unsigned char> buffer(HASH_BUFFER_SIZE);
    TSha256 sha;
    unsigned long long total = 0;
    for (;;) {
        size_t read = std::fread(buffer.data(), 1, buffer.size(), file);
        if (read == 0) {
            break;
        }
        sha.update(buffer.data(), read);
        total += read;
    }
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        return false;
    }
    unsigned char digest[32];
    sha.finish(digest);
    *hash = HexText(digest, sizeof digest);
    *size = total;
    return true;
}

std::vector<TFile> FilesToUpdate(const TManifest& manifest, const std::wstring& installFolder, bool quick,
                                 bool launcherInFull) {
    std::vector<TFile> result;
    for (const TFile& entry : manifest.files) {
        std::wstring path = LocalPath(installFolder, entry.localfile);
        // The installation would refuse such a name as well.
        if (path.empty()) {
            continue;
        }
        int64_t size = disk::Size(path);
        // A program that lost its execute bit cannot be started, whatever its
        // bytes. The other way round is left alone: some file systems show
        // every file as executable, and reinstalling would not change that.
        bool outdated = size < 0 || static_cast<uint64_t>(size) != entry.unpackedsize ||
                        (entry.executable && !disk::IsExecutable(path));
        if (!outdated && (!quick || (launcherInFull && IsLauncherFile(entry.localfile)))) {
            std::string hash;
            unsigned long long hashed = 0;
            outdated = !Sha256File(path, &hash, &hashed) || hash != entry.unpackedhash;
        }
        if (outdated) {
            result.push_back(entry);
        }
    }
    return result;
}

}  // namespace update
