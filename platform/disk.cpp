#include "platform/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/flush.h"
#include "platform/testing.h"

namespace disk {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

void (*stepHook)() = nullptr;

void Step() {
    if (stepHook != nullptr) {
        stepHook();
    }
}

// The folder that holds a native path ("." for a bare name).
std::string FolderOf(const std::string& native) {
    const size_t slash = native.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : native.substr(0, slash);
}

// Removes `name` in the folder `at` (AT_FDCWD: the working folder) and, when
// it is a folder, everything below it, relative to descriptors opened
// without following links, so that a link met anywhere is removed itself
// and a link put in a folder's place meanwhile is never walked into. Keeps
// errno of the failed call across the clean-up after it.
bool RemoveTreeAt(int at, const char* name) {
    struct stat info;
    if (fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(info.st_mode)) {
        return unlinkat(at, name, 0) == 0;
    }
    bool removed = true;
    const int folder = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
        if (DIR* dir = fdopendir(folder)) {
            std::vector<std::string> names;
            while (const dirent* item = readdir(dir)) {
                const std::string entry = item->d_name;
                if (entry != "." && entry != "..") {
                    names.push_back(entry);
                }
            }
            for (const std::string& entry : names) {
                removed = RemoveTreeAt(dirfd(dir), entry.c_str()) && removed;
            }
            const int saved = errno;
            closedir(dir);
            errno = saved;
        } else {
            close(folder);
        }
    }
    return unlinkat(at, name, AT_REMOVEDIR) == 0 && removed;
}

bool RemoveNativeTree(const std::string& native) {
    return RemoveTreeAt(AT_FDCWD, native.c_str());
}

// What stands at `name` in the folder `at`, its last component not followed.
TKind KindAt(int at, const char* name) {
    struct stat info;
    if (fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return TKind::NOTHING;
    }
    if (S_ISLNK(info.st_mode)) {
        return TKind::LINK;
    }
    if (S_ISDIR(info.st_mode)) {
        return TKind::FOLDER;
    }
    if (!S_ISREG(info.st_mode)) {
        return TKind::SPECIAL;
    }
    return info.st_nlink == 1 ? TKind::OWN_FILE : TKind::SHARED_FILE;
}

// open of `name` in the folder `at` that keeps only a regular file with a
// single link; -1 for anything else, with errno saying what stood there.
int OpenRegularAt(int at, const char* name, int flags, unsigned mode) {
    // O_NONBLOCK: a FIFO would otherwise hold the open until a writer or a
    // reader comes, which may be never.
    const int descriptor =
        openat(at, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (descriptor < 0) {
        return -1;
    }
    struct stat info;
    int refused = 0;
    if (fstat(descriptor, &info) != 0) {
        refused = errno;
    } else if (S_ISDIR(info.st_mode)) {
        refused = EISDIR;
    } else if (!S_ISREG(info.st_mode)) {
        refused = ENXIO;
    } else if (info.st_nlink != 1) {
        // Another name of these bytes may lie outside the folder: writing
        // here would change the player's file there.
        refused = EMLINK;
    }
    const int status = refused == 0 ? fcntl(descriptor, F_GETFL) : -1;
    if (refused == 0 && (status < 0 || fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) != 0)) {
        refused = errno;
    }
    if (refused != 0) {
        close(descriptor);
        errno = refused;
        return -1;
    }
    return descriptor;
}

// The open flags of a stream mode OpenNoFollow takes; -1 for any other.
int FlagsOf(const char* mode) {
    if (std::strcmp(mode, "rb") == 0) {
        return O_RDONLY;
    }
    if (std::strcmp(mode, "ab") == 0) {
        return O_WRONLY | O_APPEND | O_CREAT;
    }
    if (std::strcmp(mode, "r+b") == 0) {
        return O_RDWR;
    }
    return -1;
}

FILE* StreamOf(int descriptor, const char* mode) {
    if (descriptor < 0) {
        return nullptr;
    }
    FILE* file = fdopen(descriptor, mode);
    if (file == nullptr) {
        const int saved = errno;
        close(descriptor);
        errno = saved;
    }
    return file;
}

// OpenNoFollow in the folder `at`.
FILE* OpenNoFollowAt(int at, const char* name, const char* mode) {
    const int flags = FlagsOf(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    return StreamOf(OpenRegularAt(at, name, flags, 0644), mode);
}

// ClearName in the folder `at`.
bool ClearNameAt(int at, const char* name) {
    const TKind kind = KindAt(at, name);
    if (kind == TKind::NOTHING) {
        return true;
    }
    if (kind == TKind::FOLDER) {
        (void)RemoveTreeAt(at, name);
    } else {
        (void)unlinkat(at, name, 0);
    }
    return KindAt(at, name) == TKind::NOTHING;
}

// OpenOwnFile in the folder `at`.
FILE* OpenOwnFileAt(int at, const char* name, const char* mode, bool* blocked) {
    if (FILE* file = OpenNoFollowAt(at, name, mode)) {
        return file;
    }
    const int saved = errno;
    const TKind kind = KindAt(at, name);
    if (kind == TKind::NOTHING || kind == TKind::OWN_FILE) {
        errno = saved;
        return nullptr;
    }
    if (!ClearNameAt(at, name)) {
        if (blocked != nullptr) {
            *blocked = true;
        }
        errno = saved;
        return nullptr;
    }
    if (std::strcmp(mode, "ab") != 0) {
        errno = ENOENT;
        return nullptr;
    }
    return OpenNoFollowAt(at, name, mode);
}

// CreateFile in the folder `at`.
FILE* CreateFileAt(int at, const char* name, bool* blocked) {
    if (!ClearNameAt(at, name)) {
        if (blocked != nullptr) {
            *blocked = true;
        }
        return nullptr;
    }
    return StreamOf(OpenRegularAt(at, name, O_WRONLY | O_CREAT | O_EXCL, 0644), "wb");
}

TReplaceResult Failed(TReplaceResult result, const std::string& temporary) {
    const int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    return result;
}

void AppendUtf8(char32_t c, std::string* out) {
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) {
        c = REPLACEMENT;
    }
    if (c <= 0x7F) {
        out->push_back(static_cast<char>(c));
    } else if (c <= 0x7FF) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0xFFFF) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The text that SamePath compares for one path.
std::string ComparableForm(const std::string& path) {
    const std::filesystem::path native(path);
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(native, error);
    if (error) {
        resolved = native.lexically_normal();
    }
    std::string text = resolved.string();
    while (text.size() >= 2 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string Utf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        AppendUtf8(static_cast<char32_t>(static_cast<uint32_t>(c)), &out);
    }
    return out;
}

std::wstring Wide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length;
        uint32_t value;
        if (lead <= 0x7F) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        } else if (lead <= 0xBF) {
            out.push_back(static_cast<wchar_t>(REPLACEMENT));
            ++i;
            continue;
        } else if (lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
        } else if (lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
        } else {
            // 0xF8 to 0xFF are taken as four-byte leads too; the values they
            // give are passed on, like overlong forms and surrogates.
            length = 4;
            value = lead & 0x07;
        }
        bool accepted = i + length <= size;
        for (size_t k = 1; accepted && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                accepted = false;
            } else {
                value = (value << 6) | (next & 0x3F);
            }
        }
        if (accepted) {
            out.push_back(static_cast<wchar_t>(value));
            i += length;
        } else {
            // Only the lead is consumed, so each stray continuation byte of a
            // broken sequence yields its own replacement.
            out.push_back(static_cast<wchar_t>(REPLACEMENT));
            ++i;
        }
    }
    return out;
}

std::string Native(const std::wstring& path) {
    std::string native = Utf8(path);
    for (char& c : native) {
        if (c == '\\') {
            c = '/';
        }
    }
    return native;
}

bool MakeFolder(const std::wstring& path) {
    const std::string native = Native(path);
    if (mkdir(native.c_str(), 0755) == 0) {
        return true;
    }
    struct stat info;
    return stat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void MakeFolders(const std::wstring& path) {
    const std::string native = Native(path);
    const size_t slash = native.find_last_of('/');
    // No separator, or only the root's: nothing leads to the last component.
    if (slash == std::string::npos || slash == 0) {
        return;
    }
    std::string failed;
    (void)MakeNativeFolderPath(native.substr(0, slash), &failed);
}

bool MakeNativeFolderPath(const std::string& path, std::string* failed) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return true;
        }
        *failed = path;
        errno = ENOTDIR;
        return false;
    }
    // A path the system refuses whole can never be made: nothing is tried,
    // and nothing is left of it, however many folders it names. This also
    // bounds the walk below by the system's own limit, whatever the caller
    // hands in.
    if (path.size() >= PATH_MAX) {
        *failed = path;
        errno = ENAMETOOLONG;
        return false;
    }
    // The folders to make, deepest first, up to the deepest one that exists
    // (the root of an absolute path is never attempted). A loop, not a
    // recursion: the stack stays flat however deep the path.
    std::vector<size_t> missing = {path.size()};
    for (size_t slash = path.find_last_of('/', path.size() - 1); slash != std::string::npos && slash > 0;
         slash = path.find_last_of('/', slash - 1)) {
        const std::string folder = path.substr(0, slash);
        if (stat(folder.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                break;
            }
            *failed = folder;
            errno = ENOTDIR;
            return false;
        }
        missing.push_back(slash);
    }
    for (auto length = missing.rbegin(); length != missing.rend(); ++length) {
        const std::string folder = path.substr(0, *length);
        // EEXIST: made meanwhile by someone else, or a trailing '/' already made.
        if (mkdir(folder.c_str(), 0755) != 0 &&
            !(errno == EEXIST && stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
            if (errno == EEXIST) {
                errno = ENOTDIR;
            }
            *failed = folder;
            return false;
        }
    }
    return true;
}

bool Exists(const std::wstring& path) {
    return ExistsNative(Native(path));
}

bool ExistsNative(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

bool IsLink(const std::wstring& path) {
    struct stat info;
    return lstat(Native(path).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool CutOpenFile(FILE* file, uint64_t length) {
    return std::fflush(file) == 0 && ftruncate(fileno(file), static_cast<off_t>(length)) == 0 &&
           fseeko(file, static_cast<off_t>(length), SEEK_SET) == 0;
}

bool FlushOpenFile(FILE* file) {
    return std::fflush(file) == 0 && flush::ToStorage(fileno(file));
}

int64_t Size(const std::wstring& path) {
    struct stat info;
    if (stat(Native(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

bool IsFolder(const std::wstring& path) {
    struct stat info;
    return stat(Native(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CanWriteIn(const std::wstring& path) {
    return IsFolder(path) && access(Native(path).c_str(), W_OK | X_OK) == 0;
}

bool IsExecutable(const std::wstring& path) {
    struct stat info;
    return stat(Native(path).c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

bool RemoveFile(const std::wstring& path) {
    return RemoveNativeFile(Native(path));
}

bool RemoveNativeFile(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

bool RemoveEmptyFolder(const std::wstring& path) {
    return RemoveEmptyNativeFolder(Native(path));
}

bool RemoveEmptyNativeFolder(const std::string& path) {
    return rmdir(path.c_str()) == 0;
}

bool Rename(const std::wstring& from, const std::wstring& to) {
    return RenameNative(Native(from), Native(to));
}

bool RenameNative(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

bool Copy(const std::wstring& from, const std::wstring& to) {
    std::error_code error;
    return std::filesystem::copy_file(std::filesystem::path(Native(from)), std::filesystem::path(Native(to)),
                                      std::filesystem::copy_options::overwrite_existing, error);
}

FILE* Open(const std::wstring& path, const char* mode) {
    return fopen(Native(path).c_str(), mode);
}

FILE* OpenNoFollow(const std::wstring& path, const char* mode) {
    return OpenNoFollowAt(AT_FDCWD, Native(path).c_str(), mode);
}

TKind KindOf(const std::wstring& path) {
    return KindAt(AT_FDCWD, Native(path).c_str());
}

bool ClearName(const std::wstring& path) {
    return ClearNameAt(AT_FDCWD, Native(path).c_str());
}

FILE* OpenOwnFile(const std::wstring& path, const char* mode, bool* blocked) {
    return OpenOwnFileAt(AT_FDCWD, Native(path).c_str(), mode, blocked);
}

FILE* CreateFile(const std::wstring& path, bool* blocked) {
    return CreateFileAt(AT_FDCWD, Native(path).c_str(), blocked);
}

int OpenRegularNative(const std::string& path, int flags, unsigned mode) {
    return OpenRegularAt(AT_FDCWD, path.c_str(), flags, mode);
}

bool MakeOwnFolder(const std::wstring& path) {
    TOwnFolder folder;
    return folder.open(path, true);
}

TOwnFolder::~TOwnFolder() {
    close();
}

void TOwnFolder::close() {
    if (descriptor_ >= 0) {
        ::close(std::exchange(descriptor_, -1));
    }
}

bool TOwnFolder::openAt(int at, const std::string& name, bool make) {
    close();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int descriptor = openat(at, name.c_str(), flags);
    if (descriptor < 0 && make && KindAt(at, name.c_str()) != TKind::FOLDER) {
        // The name is the launcher's: a link, a file or a FIFO in the
        // folder's place goes, and a folder of its own is made there.
        if (!ClearNameAt(at, name.c_str()) || (mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)) {
            return false;
        }
        descriptor = openat(at, name.c_str(), flags);
    }
    if (descriptor < 0) {
        return false;
    }
    descriptor_ = descriptor;
    return true;
}

bool TOwnFolder::open(const std::wstring& path, bool make) {
    const std::string native = Native(path);
    const size_t slash = native.find_last_of('/');
    if (slash == std::string::npos) {
        return openAt(AT_FDCWD, native, make);
    }
    // The folders leading to it may be links (an install moved to another
    // disk); only the last component is the launcher's own.
    const int parent = ::open(slash == 0 ? "/" : native.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        close();
        return false;
    }
    const bool opened = openAt(parent, native.substr(slash + 1), make);
    ::close(parent);
    return opened;
}

bool TOwnFolder::openIn(const TOwnFolder& parent, const std::string& name, bool make) {
    if (parent.descriptor_ < 0) {
        close();
        return false;
    }
    return openAt(parent.descriptor_, name, make);
}

FILE* TOwnFolder::openFile(const std::string& name, const char* mode) const {
    return OpenNoFollowAt(descriptor_, name.c_str(), mode);
}

FILE* TOwnFolder::openOwnFile(const std::string& name, const char* mode, bool* blocked) const {
    return OpenOwnFileAt(descriptor_, name.c_str(), mode, blocked);
}

FILE* TOwnFolder::createFile(const std::string& name, bool* blocked) const {
    return CreateFileAt(descriptor_, name.c_str(), blocked);
}

bool TOwnFolder::clear(const std::string& name) const {
    return descriptor_ >= 0 && ClearNameAt(descriptor_, name.c_str());
}

TKind TOwnFolder::kindOf(const std::string& name) const {
    return KindAt(descriptor_, name.c_str());
}

TReplacement::~TReplacement() {
    abandon();
}

bool TReplacement::open(const std::wstring& path, unsigned mode) {
    const std::string native = Native(path);
    return openNative(native, native + ".part", mode);
}

bool TReplacement::openNative(const std::string& path, const std::string& temporary, unsigned mode) {
    abandon();
    // A leftover (or something planted, a folder too: the name is the
    // launcher's) under the temporary name goes first; O_EXCL then refuses
    // anything that appears in between, and O_NOFOLLOW a link, so the bytes
    // land only in a file created here.
    (void)ClearNameAt(AT_FDCWD, temporary.c_str());
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  static_cast<mode_t>(mode));
    if (descriptor < 0) {
        return false;
    }
    path_ = path;
    temporary_ = temporary;
    mode_ = mode;
    descriptor_ = descriptor;
    Step();
    return true;
}

bool TReplacement::write(const char* data, size_t length) {
    if (descriptor_ < 0) {
        errno = EBADF;
        return false;
    }
    if (!WriteAll(descriptor_, data, length)) {
        abandon();
        return false;
    }
    return true;
}

TReplaceResult TReplacement::commit() {
    renamed_ = false;
    if (descriptor_ < 0) {
        errno = EBADF;
        return TReplaceResult::NOT_WRITTEN;
    }
    const int descriptor = std::exchange(descriptor_, -1);
    // The bytes must be on stable storage before the rename makes them the
    // target, and the mode exact whatever the umask; close runs in any case.
    bool written = flush::ToStorage(descriptor);
    written = written && fchmod(descriptor, static_cast<mode_t>(mode_)) == 0;
    int saved = errno;
    const bool closed = close(descriptor) == 0;
    if (!written || !closed) {
        errno = written ? errno : saved;
        return Failed(TReplaceResult::NOT_WRITTEN, temporary_);
    }
    Step();
    if (rename(temporary_.c_str(), path_.c_str()) != 0) {
        return Failed(TReplaceResult::NOT_REPLACED, temporary_);
    }
    renamed_ = true;
    Step();
    if (!SyncNativeFolder(FolderOf(path_))) {
        return TReplaceResult::NOT_WRITTEN;
    }
    return TReplaceResult::REPLACED;
}

void TReplacement::abandon() {
    if (descriptor_ < 0) {
        return;
    }
    const int saved = errno;
    close(std::exchange(descriptor_, -1));
    unlink(temporary_.c_str());
    errno = saved;
}

TReplaceResult ReplaceNativeFile(const std::string& path, const std::string& temporary, const std::string& data,
                                 unsigned mode) {
    TReplacement replacement;
    if (!replacement.openNative(path, temporary, mode)) {
        return TReplaceResult::NOT_CREATED;
    }
    if (!replacement.write(data.data(), data.size())) {
        return TReplaceResult::NOT_WRITTEN;
    }
    return replacement.commit();
}

TReplaceResult ReplaceFile(const std::wstring& path, const std::string& data, unsigned mode) {
    const std::string native = Native(path);
    return ReplaceNativeFile(native, native + ".part", data, mode);
}

bool AvailableSpace(const std::wstring& path, uint64_t* bytes) {
    struct statvfs info {};
    if (statvfs(Native(path).c_str(), &info) != 0) {
        return false;
    }
    *bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
}

bool SyncFolder(const std::wstring& folder) {
    return SyncNativeFolder(Native(folder));
}

bool SyncNativeFolder(const std::string& native) {
    const int descriptor = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    // Some file systems cannot flush a folder at all; they keep no separate
    // folder data to lose, so that is no failure.
    const bool synced = flush::ToStorage(descriptor) || errno == EINVAL || errno == ENOTSUP;
    const int saved = errno;
    close(descriptor);
    Step();
    errno = saved;
    return synced;
}

bool WriteAll(int descriptor, const char* data, size_t length) {
    size_t written = 0;
    while (written < length) {
        const ssize_t result = ::write(descriptor, data + written, length - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        written += static_cast<size_t>(result);
    }
    return true;
}

void SetStepHook(void (*hook)()) {
    stepHook = hook;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
    return ComparableForm(Native(a)) == ComparableForm(Native(b));
}

bool Encloses(const std::wstring& folder, const std::wstring& path) {
    return EnclosesNative(Native(folder), Native(path));
}

bool EnclosesNative(const std::string& folder, const std::string& path) {
    const std::string outer = ComparableForm(folder);
    const std::string inner = ComparableForm(path);
    if (inner == outer || outer == "/") {
        return true;
    }
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

std::wstring Absolute(const std::wstring& path) {
    if (path.empty() || path[0] == L'/' || path[0] == L'\\') {
        return path;
    }
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) == nullptr) {
        return path;
    }
    const std::wstring base = Wide(folder);
    return base.ends_with(L'/') ? base + path : base + L"/" + path;
}

std::wstring MakeTemporaryFolder(const std::wstring& prefix) {
    std::string pattern = Native(prefix) + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return std::wstring();
    }
    // mkdtemp gives 0700; a bundle folder is readable by everyone.
    if (chmod(pattern.c_str(), 0755) != 0) {
        (void)rmdir(pattern.c_str());
        return std::wstring();
    }
    return Wide(pattern);
}

bool RemoveTree(const std::wstring& path) {
    return RemoveNativeTree(Native(path));
}

std::vector<TEntry> List(const std::wstring& folder) {
    std::vector<TEntry> entries;
    const std::string native = Native(folder);
    DIR* dir = opendir(native.c_str());
    if (dir == nullptr) {
        return entries;
    }
    while (const dirent* item = readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        TEntry entry;
        // The type that the folder itself records spares a call per entry
        // (every start lists the whole install); only a file system that
        // records none needs lstat.
        if (item->d_type != DT_UNKNOWN) {
            entry.folder = item->d_type == DT_DIR;
            entry.link = item->d_type == DT_LNK;
        } else {
            struct stat info;
            if (lstat((native + "/" + name).c_str(), &info) != 0) {
                continue;
            }
            entry.folder = S_ISDIR(info.st_mode);
            entry.link = S_ISLNK(info.st_mode);
        }
        entry.name = Wide(name);
        entries.push_back(std::move(entry));
    }
    closedir(dir);
    return entries;
}

bool ListNativeNames(const std::string& folder, std::vector<std::string>* names) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    errno = 0;
    while (const dirent* item = readdir(dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") {
            names->push_back(std::move(name));
        }
        errno = 0;
    }
    // readdir gives null both at the end and on failure; only errno tells.
    const int saved = errno;
    closedir(dir);
    errno = saved;
    return saved == 0;
}

TReadResult ReadNativeFile(const std::string& path, std::string* data) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return TReadResult::NOT_OPENED;
    }
    std::string content;
    struct stat info;
    if (fstat(descriptor, &info) == 0 && info.st_size > 0) {
        content.reserve(static_cast<size_t>(info.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int saved = errno;
            close(descriptor);
            errno = saved;
            return TReadResult::NOT_READ;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    close(descriptor);
    *data = std::move(content);
    return TReadResult::READ;
}

bool FileSystemSize(const std::wstring& path, uint64_t* bytes, uint64_t* unit) {
    struct statvfs info;
    if (statvfs(Native(path).c_str(), &info) != 0) {
        return false;
    }
    *bytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    *unit = info.f_frsize;
    return true;
}

}  // namespace disk
