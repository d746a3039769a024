// disk: the one place where engine paths become operating-system paths.
//
// An engine path is a wide string of Unicode code points in which both '\'
// and '/' separate folders; the system joins parts with '\'. Every path
// function converts with Native() and passes the result to the operating
// system: most make a single call (mkdir, lstat, stat, unlink, rmdir, rename,
// fopen), ReadNativeFile and ListNativeNames read one file or folder to its
// end, MakeFolder adds a stat when mkdir fails, MakeFolders and
// MakeNativeFolderPath make one stat and one mkdir per missing folder, List
// reads the folder and takes each entry's type from it (lstat where the file
// system records none), RemoveTree and ClearName walk a tree relative to
// folder descriptors opened without following links (fstatat, readdir,
// unlinkat), OpenNoFollow and its kin open, fstat and fcntl,
// MakeTemporaryFolder makes one mkdtemp and one chmod, Absolute reads the
// working folder, and Copy and SamePath go through std::filesystem. None
// keeps state, logs, throws or reports an error text: the outcome is the
// result alone (false, -1, null, an empty listing), with errno where a
// function says so. Callable from any thread; a TReplacement or a TOwnFolder,
// the objects here with state, by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace disk {

// One element of a folder listing. A symbolic link is never followed, so a
// link to a folder has `folder` false and `link` true.
struct TEntry {
    std::wstring name;
    bool folder = false;
    bool link = false;
};

// UTF-8 of a wide string. Values at or above 0x110000 and surrogates become
// U+FFFD; never fails.
std::string Utf8(const std::wstring& text);

// Wide string of UTF-8 bytes. Every byte that starts no complete sequence
// becomes U+FFFD on its own; overlong forms and encoded surrogates pass as
// decoded. Never fails.
std::wstring Wide(const std::string& text);

// Utf8(path) with every '\' turned into '/'. Nothing else changes.
std::string Native(const std::wstring& path);

// Creates one folder (mode 0755). True if created or already a folder
// (a link to a folder counts). Parents are never created.
bool MakeFolder(const std::wstring& path);

// Creates every folder leading to the path's last component, never the last
// component itself (the file the caller is about to write). Failures are
// ignored: the write that follows reports them. MakeNativeFolderPath of the
// folder that holds the path.
void MakeFolders(const std::wstring& path);

// Like `mkdir -p`: the native folder `path` and every missing folder leading
// to it, mode 0755 for those it creates. True when `path` is a folder at the
// end (links followed). On failure `*failed` holds the folder that could not
// be made and errno says why (ENOTDIR when something other than a folder
// stands there); folders made before it stay. A path too long for the
// system (PATH_MAX bytes or more) fails at once with ENAMETOOLONG, making
// nothing; time and memory stay linear in the path's length.
[[nodiscard]] bool MakeNativeFolderPath(const std::string& path, std::string* failed);

// Size of the file system that holds the path (statvfs: f_blocks × f_frsize)
// and its allocation unit (f_frsize). False if it cannot be read; the outputs
// are then untouched.
[[nodiscard]] bool FileSystemSize(const std::wstring& path, uint64_t* bytes, uint64_t* unit);

// True if anything, a dangling symbolic link included, exists at the path.
bool Exists(const std::wstring& path);

// Exists on a native path, for tools whose paths need not be UTF-8.
bool ExistsNative(const std::string& path);

// True if the path names a folder (links followed).
bool IsFolder(const std::wstring& path);

// True if the path names a folder (links followed) in which this process may
// create and remove entries: write and search permission, and a file system
// that is not read-only.
bool CanWriteIn(const std::wstring& path);

// True if the path itself (its last component, not followed) is a symbolic link.
bool IsLink(const std::wstring& path);

// Size of the regular file at the path (links followed); -1 for anything else.
int64_t Size(const std::wstring& path);

// True when the regular file at the path (links followed) has its owner's
// execute bit set; false for anything else.
bool IsExecutable(const std::wstring& path);

// unlink: removes a file or a symbolic link.
bool RemoveFile(const std::wstring& path);
// The same on a native path, for the publishing tool, whose paths are the
// system's own.
bool RemoveNativeFile(const std::string& path);

// rmdir: removes the folder only when it is empty.
bool RemoveEmptyFolder(const std::wstring& path);
bool RemoveEmptyNativeFolder(const std::string& path);

// rename: an existing target file is replaced in one step.
bool Rename(const std::wstring& from, const std::wstring& to);
bool RenameNative(const std::string& from, const std::string& to);

// Copies a regular file, replacing an existing target.
bool Copy(const std::wstring& from, const std::wstring& to);

// fopen of the native path; null on failure. The caller closes the stream.
FILE* Open(const std::wstring& path, const char* mode);

// What stands at a path, its last component never followed.
enum class TKind {
    NOTHING,      // nothing, or nothing that can be examined
    OWN_FILE,     // a regular file with a single link: its bytes have no other name
    SHARED_FILE,  // a regular file with further names (hard links), which may lie anywhere on the volume
    LINK,         // a symbolic link
    FOLDER,
    SPECIAL,  // a FIFO, a device or a socket
};

// lstat of the path, as a TKind.
TKind KindOf(const std::wstring& path);

// Like Open for the modes "rb", "ab" and "r+b" ("ab" creates a missing file,
// mode 0644; any other mode gives null), for the files the launcher keeps in
// the install and state folders. A final symbolic link is never followed, and
// the file is opened non-blocking (cleared once open), so a FIFO never holds
// the caller; what was opened must then be a regular file with a single link,
// else it is closed again and the result is null: a link, a FIFO, a device, a
// socket or a folder cannot take the launcher's bytes or feed it its own, and
// a file with a second name (a hard link to the player's file elsewhere) is
// never changed through this one. On failure errno is the open's, or EISDIR
// for a folder, ENXIO for a special file and EMLINK for a file with further
// names.
FILE* OpenNoFollow(const std::wstring& path, const char* mode);

// Removes whatever stands at a name that is the launcher's own: a file, a
// link (never followed) or a special file is unlinked, a folder removed with
// everything below it (RemoveTree). True when nothing stands there after.
bool ClearName(const std::wstring& path);

// OpenNoFollow of a file whose name is the launcher's own (its state files,
// its log, its temporaries and their records): when something other than a
// regular file with a single link stands there, it is removed (ClearName)
// and "ab" creates the file anew, while "rb" and "r+b" give null with errno
// ENOENT, as for a missing file. When that thing cannot be removed the result
// is null and `*blocked` (when not null) is set to true; it is never cleared.
FILE* OpenOwnFile(const std::wstring& path, const char* mode, bool* blocked = nullptr);

// A new, empty file for writing ("wb") at a name that is the launcher's own:
// whatever stood there is removed first (ClearName), then the file is created
// with O_EXCL | O_NOFOLLOW (mode 0644), so the bytes land only in a file made
// here. Null on failure; `*blocked` as OpenOwnFile sets it.
FILE* CreateFile(const std::wstring& path, bool* blocked = nullptr);

// The descriptor under OpenNoFollow, for the platform layer's own callers:
// open(2) of the native path with `flags` | O_NOFOLLOW | O_NONBLOCK |
// O_CLOEXEC (O_NONBLOCK cleared once open) and `mode` for a file it creates,
// kept only when it is a regular file with a single link. -1 with errno as
// OpenNoFollow sets it otherwise; the caller closes the descriptor.
[[nodiscard]] int OpenRegularNative(const std::string& path, int flags, unsigned mode);

// Like MakeFolder, but the last component is never followed: a link, a file
// or a special file at the name (the launcher's own) is removed and a folder
// made in its place. True when a folder of its own stands there at the end.
bool MakeOwnFolder(const std::wstring& path);

// A folder the launcher writes into, held open by a descriptor so that its
// files are reached relative to it: a link at the folder's name is never
// followed, and one put there after it was opened changes nothing. Names are
// plain names in the folder (no separator). One thread at a time.
class TOwnFolder {
public:
    TOwnFolder() = default;
    ~TOwnFolder();
    TOwnFolder(const TOwnFolder&) = delete;
    TOwnFolder& operator=(const TOwnFolder&) = delete;

    // Opens the folder at the engine path (O_DIRECTORY | O_NOFOLLOW on its
    // last component; the folders leading to it are followed). With `make`, a
    // missing folder is created (0755) and anything else at the name (a
    // link, a file, a FIFO) is removed first, the name being the launcher's.
    // False when no folder of its own can be opened there; a folder held
    // before is closed either way.
    [[nodiscard]] bool open(const std::wstring& path, bool make);
    // open() of the folder `name` inside `parent`.
    [[nodiscard]] bool openIn(const TOwnFolder& parent, const std::string& name, bool make);
    bool isOpen() const { return descriptor_ >= 0; }
    void close();

    // OpenNoFollow, OpenOwnFile, CreateFile, ClearName and KindOf of the
    // name in this folder. Null, false or NOTHING when no folder is open.
    FILE* openFile(const std::string& name, const char* mode) const;
    FILE* openOwnFile(const std::string& name, const char* mode, bool* blocked = nullptr) const;
    FILE* createFile(const std::string& name, bool* blocked = nullptr) const;
    bool clear(const std::string& name) const;
    TKind kindOf(const std::string& name) const;

private:
    [[nodiscard]] bool openAt(int at, const std::string& name, bool make);

    int descriptor_ = -1;  // the open folder, or -1
};

// Cuts an open file (opened for writing) to `length` bytes and puts the next
// write there. False when the file system refuses; errno then says why.
[[nodiscard]] bool CutOpenFile(FILE* file, uint64_t length);

// Writes an open file's buffered bytes and flushes them to stable storage
// (flush::ToStorage). False when either fails.
[[nodiscard]] bool FlushOpenFile(FILE* file);

// How ReplaceFile ended. Every failure but the last leaves the target as it
// was; none leaves a temporary file behind.
enum class TReplaceResult {
    REPLACED,      // the target holds all of the new bytes, on stable storage
    NOT_CREATED,   // the temporary file could not be created
    NOT_REPLACED,  // the rename onto the target failed
    NOT_WRITTEN,   // writing, flushing, setting the mode or closing failed;
                   // also a folder that cannot be flushed after the rename
                   // (the new file is then in place, but not yet durable)
};

// The one way the system replaces a file: removes whatever stands at path +
// ".part" (a leftover, a link, a folder: ClearName),
// creates it anew with O_CREAT | O_EXCL | O_NOFOLLOW (so a link planted there
// is never written through), writes `data`, fsyncs, sets `mode` exactly
// whatever the umask, closes, renames it over `path` in one step and fsyncs
// the folder so that the rename itself survives a power loss. The target is
// at every moment either its old self or the complete new file.
[[nodiscard]] TReplaceResult ReplaceFile(const std::wstring& path, const std::string& data, unsigned mode);

// ReplaceFile on native paths with a temporary name of the caller's, for
// tools that work on native paths. On failure errno describes the failed call.
[[nodiscard]] TReplaceResult ReplaceNativeFile(const std::string& path, const std::string& temporary,
                                               const std::string& data, unsigned mode);

// ReplaceFile in pieces, for content too large to hold in memory: open()
// creates path + ".part" exactly as ReplaceFile does, write() appends, commit()
// flushes, sets the mode, closes, renames over the target and flushes the
// folder. Until commit() succeeds the target is untouched; a replacement
// destroyed or abandoned before that closes and removes its temporary file.
// ReplaceFile and ReplaceNativeFile are this with a single write, so the steps
// and the step hook calls (platform/testing.h) are theirs. One thread at a time.
class TReplacement {
public:
    TReplacement() = default;
    ~TReplacement();
    TReplacement(const TReplacement&) = delete;
    TReplacement& operator=(const TReplacement&) = delete;

    // False (TReplaceResult::NOT_CREATED's case) when the temporary file
    // cannot be created. A replacement still open is abandoned first.
    [[nodiscard]] bool open(const std::wstring& path, unsigned mode);
    // open() on native paths with a temporary name of the caller's; on failure
    // errno describes the failed call.
    [[nodiscard]] bool openNative(const std::string& path, const std::string& temporary, unsigned mode);
    // False (NOT_WRITTEN's case) when writing fails; the temporary is then
    // removed, errno describes the failed call, and the replacement is over
    // (so is one never opened).
    [[nodiscard]] bool write(const char* data, size_t length);
    // REPLACED, or NOT_WRITTEN / NOT_REPLACED exactly as ReplaceFile reports
    // them, with errno as ReplaceNativeFile leaves it. Either way the
    // replacement is over; NOT_WRITTEN without an open temporary.
    [[nodiscard]] TReplaceResult commit();
    // Closes and removes the temporary file (nothing if none is open). errno
    // is kept.
    void abandon();
    // True once commit() renamed the new file over the target: the target
    // then holds the complete new content, even when commit() went on to
    // report NOT_WRITTEN because the folder could not be flushed.
    bool renamed() const { return renamed_; }

private:
    std::string path_;
    std::string temporary_;
    unsigned mode_ = 0;
    int descriptor_ = -1;  // the open temporary, or -1
    bool renamed_ = false;
};

// Bytes an unprivileged process may still write on the file system that
// holds the path (statvfs: f_bavail × f_frsize). False if it cannot be read.
[[nodiscard]] bool AvailableSpace(const std::wstring& path, uint64_t* bytes);

// fsync of a folder, so that renames and removals in it survive a power loss.
// False when the folder cannot be opened or flushed. A file system that cannot
// flush a folder at all (EINVAL, ENOTSUP) keeps no separate folder data to
// lose, so that is no failure.
[[nodiscard]] bool SyncFolder(const std::wstring& folder);

// SyncFolder on a native path; on failure errno describes the failed call.
[[nodiscard]] bool SyncNativeFolder(const std::string& folder);

// Writes all of `data` to the open descriptor, again after EINTR. False on the
// first failed write; errno then describes it (a write that wrote nothing
// leaves errno as the system set it).
[[nodiscard]] bool WriteAll(int descriptor, const char* data, size_t length);

// True when both paths name the same place: each is resolved through the
// existing part of the file system (weakly canonical) and compared byte for
// byte after trailing '/' are dropped. Case-sensitive everywhere.
bool SamePath(const std::wstring& a, const std::wstring& b);

// True when `path` is `folder` itself or lies anywhere below it, both taken
// in the form SamePath compares (resolved through the existing part of the
// file system). Case-sensitive everywhere.
bool Encloses(const std::wstring& folder, const std::wstring& path);

// Encloses on native paths, for tools whose paths need not be UTF-8.
bool EnclosesNative(const std::string& folder, const std::string& path);

// `path` made absolute against the current working folder: a path that
// starts with a separator, or an empty one, is returned unchanged; any other
// gets the working folder and "/" in front (nothing else is normalised).
// Unchanged when the working folder cannot be read.
std::wstring Absolute(const std::wstring& path);

// Creates a new folder, mode 0755, named `prefix` followed by six random
// characters, that did not exist before (mkdtemp), so nothing planted there
// in advance can be written through. Empty when it cannot be created.
std::wstring MakeTemporaryFolder(const std::wstring& prefix);

// Removes `path` and, when it is a folder, everything below it. Symbolic
// links are removed themselves, never followed. False when anything stays.
bool RemoveTree(const std::wstring& path);

// The folder's entries in the order the system delivers them, without "." and
// "..". Missing or unreadable folder: empty listing.
std::vector<TEntry> List(const std::wstring& folder);

// The names in a native folder, without "." and "..", appended to `*names` in
// the order the system delivers them; nothing is examined further. False when
// the folder cannot be opened or read to its end; errno then describes it,
// and names read before the failure may have been appended.
[[nodiscard]] bool ListNativeNames(const std::string& folder, std::vector<std::string>* names);

// How ReadNativeFile ended.
enum class TReadResult {
    READ,        // `*data` holds the whole file
    NOT_OPENED,  // the file could not be opened
    NOT_READ,    // reading failed part way
};

// The whole native file (links followed) in `*data`. On failure `*data` is
// unchanged and errno describes the failed call.
[[nodiscard]] TReadResult ReadNativeFile(const std::string& path, std::string* data);

}  // namespace disk
