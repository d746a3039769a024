/*
 * Checks the disk layer against real files, going from text and path conversion through folders,
 * reading and copying to replacement by a temporary file, planted links and the folder lock. The
 * folder tests share a fixture with two spellings of one path: Path gives the wide form, joined
 * with a backslash, for disk, and NativeOf gives the byte form for the standard library and POSIX
 * calls that set up and inspect. Things planted at a name come from Plants, and PlantOutside
 * before a step with ExpectOutsideUnchanged after it shows that nothing was reached through them.
 * The current folder, the umask, the alarm and the step hook belong to the whole process, so a
 * test that changes one puts it back, and these tests must not run side by side in threads.
 */
#include "platform/disk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/folder_lock.h"
#include "platform/testing.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Code points given as numbers, so that surrogates and values beyond Unicode
// can be written at all.
std::wstring Chars(std::initializer_list<uint32_t> values) {
    // wchar_t holds 32 bits on this platform, so a value such as 0x1F600 stays one element and
    // needs no surrogate pair.
    std::wstring text;
    for (uint32_t value : values) {
        text.push_back(static_cast<wchar_t>(value));
    }
    return text;
}

// The values sit on both sides of each change in encoded length: 0x7F and 0x80, 0x7FF and 0x800,
// 0xFFFF and 0x10000. Surrogates and values above 0x10FFFF have no valid encoding and come out as
// U+FFFD, the bytes EF BF BD.
TEST(DiskUtf8, EncodesShortestFormAndReplacesInvalidValues) {
    struct TCase {
        std::wstring text;
        std::string utf8;
    };
    // 0xFFFFFFFF becomes negative where wchar_t is signed, so a range check done on the signed
    // value would take it for a small one. The text with a zero inside is built with an explicit
    // length, because a plain literal would end at the zero.
    const std::vector<TCase> cases = {
        {L"", ""},
        {L"plain", "plain"},
        {Chars({0x7F}), "\x7F"},
        {Chars({0x80}), "\xC2\x80"},
        {Chars({0x7FF}), "\xDF\xBF"},
        {Chars({0x800}), "\xE0\xA0\x80"},
        {Chars({0x20AC}), "\xE2\x82\xAC"},
        {Chars({0xFFFF}), "\xEF\xBF\xBF"},
        {Chars({0x10000}), "\xF0\x90\x80\x80"},
        {Chars({0x10FFFF}), "\xF4\x8F\xBF\xBF"},
        {Chars({0xD800}), "\xEF\xBF\xBD"},
        {Chars({0xDFFF}), "\xEF\xBF\xBD"},
        {Chars({0x110000}), "\xEF\xBF\xBD"},
        {Chars({0xFFFFFFFF}), "\xEF\xBF\xBD"},
        {Chars({'a', 0, 'b'}), std::string("a\0b", 3)},
        {Chars({'x', 0xD7FF, 0xE000, 'y'}), "x\xED\x9F\xBF\xEE\x80\x80y"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.utf8);
        EXPECT_EQ(disk::Utf8(test.text), test.utf8);
    }
}

// A lead byte whose sequence is cut short costs one U+FFFD, and decoding resumes at the very next
// byte. So E2 82 41 gives U+FFFD for E2, another for the now stray 82, and then 'A'; skipping the
// whole broken sequence would lose the count of bytes.
TEST(DiskWide, DecodesAndReplacesEachBrokenByte) {
    struct TCase {
        std::string utf8;
        std::wstring text;
    };
    // The accepted but invalid sequences fix the plain bit arithmetic: F8 88 80 80 keeps the low
    // three bits of F8, which are 0, and the 8 from 88 shifted by 12, giving 0x8000. Literals such
    // as "\xBF" "a" are split because a hex escape would otherwise take the following 'a' as
    // another digit.
    const std::vector<TCase> cases = {
        {"", L""},
        {"plain", L"plain"},
        {"\xC3\xA9", Chars({0xE9})},
        {"\xE2\x82\xAC", Chars({0x20AC})},
        {"\xF0\x9F\x98\x80", Chars({0x1F600})},
        {"\x80", Chars({0xFFFD})},
        {"\xBF" "a", Chars({0xFFFD, 'a'})},
        {"\xC3", Chars({0xFFFD})},
        {"\xC3" "A", Chars({0xFFFD, 'A'})},
        {"\xE2\x82\x41", Chars({0xFFFD, 0xFFFD, 'A'})},
        {"\xF0\x9F\x98", Chars({0xFFFD, 0xFFFD, 0xFFFD})},
        // Accepted sequences are passed on without further checks.
        {std::string("\xC0\x80", 2), Chars({0})},
        {"\xED\xA0\x80", Chars({0xD800})},
        {"\xF4\x90\x80\x80", Chars({0x110000})},
        {"\xF8\x88\x80\x80", Chars({0x8000})},
        {"\xFF\xBF\xBF\xBF", Chars({0x1FFFFF})},
        {std::string("a\0b", 3), Chars({'a', 0, 'b'})},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.utf8);
        EXPECT_EQ(disk::Wide(test.utf8), test.text);
    }
}

// Surrogates are left out because Utf8 turns them into U+FFFD, which cannot come back as the
// original. Their neighbours 0xD7FF and 0xE000 are in, and so is U+FFFD itself, which must survive
// as an ordinary character.
TEST(DiskWide, RoundTripsEveryValidCodePointClass) {
    const std::wstring text = Chars({'A', 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF});
    EXPECT_EQ(disk::Wide(disk::Utf8(text)), text);
}

// Native is a change of separator and encoding, not a normalisation: a doubled slash at the start,
// "." and ".." parts and a trailing separator all stay where they were.
TEST(DiskNative, TurnsBackslashesIntoSlashesAndNothingElse) {
    struct TCase {
        std::wstring path;
        std::string native;
    };
    const std::vector<TCase> cases = {
        {L"a\\b/c\\", "a/b/c/"},
        {L"\\\\server\\x", "//server/x"},
        {L"rel\\.\\..\\f.txt", "rel/./../f.txt"},
        {L"/home/u/Library\\update\\launcher.log", "/home/u/Library/update/launcher.log"},
        {Chars({'d', 0xE9, '\\', 0x1F600}), "d\xC3\xA9/\xF0\x9F\x98\x80"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.native);
        EXPECT_EQ(disk::Native(test.path), test.native);
    }
}

// A fresh folder under the system's temporary folder. Paths handed to disk
// are built the way the engine builds them: joined with '\'.
class DiskFolderTest : public testing::Test {
public:
    void SetUp() override {
        // Resolved, so that paths which SamePath cannot resolve compare equal
        // to resolved ones.
        root = fs::canonical(temp.path()).string();
    }

    // Only the joint is sure to be a backslash. Slashes inside the relative part are kept, so
    // Path("a/b") hands disk a path with both separators, and Path("") is the root with a trailing
    // backslash.
    std::wstring Path(const std::string& relative) const { return disk::Wide(root) + L"\\" + disk::Wide(relative); }
    // Backslashes become slashes here, so the same relative name can be given to Path and to this
    // method and mean the same file.
    std::string NativeOf(const std::string& relative) const {
        std::string path = root + "/" + relative;
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    }
    // The stream is a temporary, so the file is truncated, written and closed within this one
    // statement and the next line already sees the content on disk.
    void Write(const std::string& relative, const std::string& content) const {
        std::ofstream(NativeOf(relative), std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty string; use IsThere where absent and empty
    // must be told apart. Links are followed.
    std::string Read(const std::string& relative) const {
        std::ifstream in(NativeOf(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Makes missing parents too and accepts a folder that already exists, so cases may call it
    // repeatedly.
    void Folder(const std::string& relative) const { fs::create_directories(NativeOf(relative)); }
    // The target is stored exactly as given, so a relative one is resolved from the folder that
    // holds the link. The assertion leaves this helper alone on failure; the calling test runs on.
    void Link(const std::string& target, const std::string& relative) const {
        ASSERT_EQ(symlink(target.c_str(), NativeOf(relative).c_str()), 0);
    }
    // Follows links, so a link to a folder counts as a folder here.
    bool IsFolder(const std::string& relative) const { return fs::is_directory(NativeOf(relative)); }
    // Looks at the name itself without following it, so a dangling link is there; a plain exists()
    // would report it as gone.
    bool IsThere(const std::string& relative) const { return fs::exists(fs::symlink_status(NativeOf(relative))); }
    // What links planted in the folder may lead to.
    void PlantOutside() const {
        Folder("outside/folder");
        Write("outside/file", "the player's file");
        Write("outside/folder/inside", "the player's file");
    }
    // `unlinked`: no hard link inside the folder leads to the outside file any more.
    void ExpectOutsideUnchanged(bool unlinked = true) const {
        EXPECT_EQ(Read("outside/file"), "the player's file");
        EXPECT_EQ(Read("outside/folder/inside"), "the player's file");
        // Comparing the full set of names catches a file created outside through a link as well as
        // one removed there. The iterator does not descend into linked folders by default.
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(NativeOf("outside"))) {
            names.insert(entry.path().lexically_relative(NativeOf("outside")).string());
        }
        EXPECT_EQ(names, (std::set<std::string>{"file", "folder", "folder/inside"}));
        // The link count shows what the content cannot: with a hard link still inside the test
        // folder it is 2, and it falls to 1 once that name is removed. Callers pass false where
        // the planted link is meant to stay.
        struct stat info {};
        ASSERT_EQ(lstat(NativeOf("outside/file").c_str(), &info), 0);
        if (unlinked) {
            EXPECT_EQ(info.st_nlink, 1u) << "still linked from inside";
        }
    }

    support::TTempFolder temp;
    std::string root;
};

// An existing folder counts as success, also when reached through a link, while a file at the name
// or a missing parent is a failure.
TEST_F(DiskFolderTest, MakeFolderCreatesOneLevelOnly) {
    Folder("existing");
    Write("file", "x");
    Link(NativeOf("existing"), "link");

    EXPECT_TRUE(disk::MakeFolder(Path("new")));
    EXPECT_TRUE(IsFolder("new"));
    struct stat info;
    ASSERT_EQ(stat(NativeOf("new").c_str(), &info), 0);
    // Leaves just the permission bits beyond 0755, so a stricter umask still passes but write
    // access for group or others does not: 0775 would leave 0020.
    EXPECT_EQ(info.st_mode & 0777 & ~0755, 0u);

    EXPECT_TRUE(disk::MakeFolder(Path("existing")));
    EXPECT_TRUE(disk::MakeFolder(Path("link")));
    EXPECT_FALSE(disk::MakeFolder(Path("file")));
    EXPECT_FALSE(disk::MakeFolder(Path("missing\\child")));
    EXPECT_FALSE(IsThere("missing"));
}

// What follows the last separator is taken as a file name and not created. A path that ends in a
// separator has an empty last component, so its whole chain of folders is made.
TEST_F(DiskFolderTest, MakeFoldersCreatesTheFoldersBeforeTheLastComponent) {
    disk::MakeFolders(Path("a\\b/c\\file.dat"));
    EXPECT_TRUE(IsFolder("a/b/c"));
    EXPECT_FALSE(IsThere("a/b/c/file.dat"));

    disk::MakeFolders(Path("t\\u\\"));
    EXPECT_TRUE(IsFolder("t/u"));

    // A file in the way stops the folders below it, silently.
    Write("blocker", "x");
    disk::MakeFolders(Path("blocker\\d\\file.dat"));
    EXPECT_FALSE(IsThere("blocker/d"));
}

// A name without a separator has no folder part, so "lonely.dat" must create nothing at all.
TEST_F(DiskFolderTest, MakeFoldersOnRelativePaths) {
    const fs::path previous = fs::current_path();
    ASSERT_EQ(chdir(root.c_str()), 0);
    disk::MakeFolders(L"x\\y\\file.dat");
    disk::MakeFolders(L"lonely.dat");
    // Back to the old folder before the checks, so that a failed one cannot leave later tests
    // running in a folder that goes away with this test.
    ASSERT_EQ(chdir(previous.c_str()), 0);

    EXPECT_TRUE(IsFolder("x/y"));
    EXPECT_FALSE(IsThere("x/y/file.dat"));
    EXPECT_FALSE(IsThere("lonely.dat"));
    // One entry in the root, the folder "x", proves that neither call left anything else behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

// On failure the function names the first component that is not a folder, not the full path asked
// for: for "blocker/x/y" that is "blocker".
TEST_F(DiskFolderTest, MakeNativeFolderPathMakesEveryFolderOrNamesTheOneInTheWay) {
    Folder("existing");
    Link(NativeOf("existing"), "link");
    Write("blocker", "x");

    struct TCase {
        std::string path;
        bool made;
        std::string failed;  // relative; empty when made
    };
    const std::vector<TCase> cases = {
        {"p/q/r", true, ""},
        {"s/t/", true, ""},
        {"existing", true, ""},
        {"link/new/deeper", true, ""},
        {"blocker", false, "blocker"},
        {"blocker/x/y", false, "blocker"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.path);
        std::string failed;
        // Cleared first, so that an ENOTDIR left over from an earlier case cannot satisfy the
        // check below. The other tests that examine errno do the same.
        errno = 0;
        const bool made = disk::MakeNativeFolderPath(NativeOf(test.path), &failed);
        EXPECT_EQ(made, test.made);
        if (test.made) {
            EXPECT_TRUE(IsFolder(test.path));
            EXPECT_TRUE(failed.empty());
        } else {
            EXPECT_EQ(failed, NativeOf(test.failed));
            EXPECT_EQ(errno, ENOTDIR);
        }
    }
    // The folders on the way get the same permissions as the last one, so an intermediate one is
    // examined.
    struct stat info;
    ASSERT_EQ(stat(NativeOf("p/q").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777 & ~0755, 0u);
    EXPECT_TRUE(IsFolder("existing/new/deeper"));
    EXPECT_FALSE(IsThere("blocker/x"));

    // A path longer than the system takes could never be made: nothing of
    // it is, however many folders it names.
    std::string deep = "deep";
    // PATH_MAX includes the terminating zero, so a path of exactly PATH_MAX characters is already
    // too long, and the loop may stop there.
    while (NativeOf(deep).size() < PATH_MAX) {
        deep += "/d";
    }
    std::string failed;
    errno = 0;
    EXPECT_FALSE(disk::MakeNativeFolderPath(NativeOf(deep), &failed));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(failed, NativeOf(deep));
    // The length has to be judged before the first mkdir. Creating from the top until the system
    // refuses would leave "deep" and a long chain below it.
    EXPECT_FALSE(IsThere("deep"));
}

// Both paths are resolved before they are compared, so links and ".." cannot disguise where a path
// lies, and parts that do not exist yet are still accepted. The comparison must end at a
// separator: "dirt" begins with "dir" but is not inside it.
TEST_F(DiskFolderTest, EnclosesTakesTheFolderAndWhatLiesBelowIt) {
    Folder("dir/sub");
    Folder("dirt");
    Link(NativeOf("dir"), "link");

    struct TCase {
        std::string folder;
        std::string path;
        bool encloses;
    };
    const std::vector<TCase> cases = {
        {"dir", "dir", true},
        {"dir/", "dir/sub", true},
        {"dir", "dir/sub/not_yet/deeper", true},
        {"link", "dir/sub", true},
        {"dir", "link/sub", true},
        {"dir", "dirt", false},
        {"dir/sub", "dir", false},
        {"dir", "dir/sub/../../dirt", false},
        // Names that are not UTF-8 are compared byte for byte, never as the
        // U+FFFD both would become.
        {"caf\xE9", "caf\xE9/menu", true},
        {"caf\xE9", "caf\xEB/menu", false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.folder + " encloses " + test.path);
        EXPECT_EQ(disk::EnclosesNative(NativeOf(test.folder), NativeOf(test.path)), test.encloses);
    }
    EXPECT_TRUE(disk::Encloses(Path("dir"), Path("dir\\sub")));
    EXPECT_FALSE(disk::Encloses(Path("dir\\sub"), Path("dir")));
    // The root already ends in a slash. Appending another one before comparing prefixes would look
    // for "//" and find nothing below the root.
    EXPECT_TRUE(disk::EnclosesNative("/", NativeOf("dir")));
    EXPECT_TRUE(disk::Encloses(L"/", Path("anything")));
}

// A regular file could be flushed as well, but it is refused with ENOTDIR, so true means that a
// folder was flushed.
TEST_F(DiskFolderTest, SyncNativeFolderFlushesAFolderAndSaysWhyItCannot) {
    Folder("dir");
    Write("file", "x");
    EXPECT_TRUE(disk::SyncNativeFolder(NativeOf("dir")));
    EXPECT_TRUE(disk::SyncFolder(Path("dir")));

    errno = 0;
    EXPECT_FALSE(disk::SyncNativeFolder(NativeOf("missing")));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(disk::SyncNativeFolder(NativeOf("file")));
    EXPECT_EQ(errno, ENOTDIR);
}

// The result separates a failed open from a failed read. A folder shows the difference: it can be
// opened for reading, and the read then fails with EISDIR. A dangling link fails at the open, with
// ENOENT, like a missing file.
TEST_F(DiskFolderTest, ReadNativeFileReadsAllOrSaysWhichStepFailed) {
    const std::string big(200000, 'r');
    Write("empty", "");
    Write("big", big);
    Folder("folder");
    Link("big", "link");
    Link("nowhere", "dangling");

    struct TCase {
        std::string name;
        disk::TReadResult result;
        std::string data;  // when read
        int error;         // errno when not read
    };
    const std::vector<TCase> cases = {
        {"empty", disk::TReadResult::READ, "", 0},
        {"big", disk::TReadResult::READ, big, 0},
        {"link", disk::TReadResult::READ, big, 0},
        {"missing", disk::TReadResult::NOT_OPENED, "", ENOENT},
        {"dangling", disk::TReadResult::NOT_OPENED, "", ENOENT},
        {"folder", disk::TReadResult::NOT_READ, "", EISDIR},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.name);
        // The output must be left alone on failure, so it starts with a value that neither a read
        // nor a clear would produce.
        std::string data = "before";
        errno = 0;
        EXPECT_EQ(disk::ReadNativeFile(NativeOf(test.name), &data), test.result);
        if (test.result == disk::TReadResult::READ) {
            EXPECT_EQ(data, test.data);
        } else {
            EXPECT_EQ(data, "before");
            EXPECT_EQ(errno, test.error);
        }
    }
}

// Names come back as raw bytes, so the one that is not UTF-8 stays distinct, and a dangling link
// is listed by its own name. "." and ".." are left out.
TEST_F(DiskFolderTest, ListNativeNamesAppendsEveryNameOrSaysWhyNot) {
    Folder("dir/sub");
    Write("dir/file", "x");
    Write("dir/caf\xE9", "x");
    Link("nowhere", "dir/dangling");
    Write("file", "x");

    std::vector<std::string> names = {"kept"};
    ASSERT_TRUE(disk::ListNativeNames(NativeOf("dir"), &names));
    // The order in which a folder yields its names is unspecified, so the new ones are sorted; the
    // entry that was there before the call is kept out of the sort to show that names are appended
    // behind it.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "caf\xE9", "dangling", "file", "sub"}));

    names.clear();
    EXPECT_TRUE(disk::ListNativeNames(NativeOf("dir/sub"), &names));
    EXPECT_TRUE(names.empty());
    errno = 0;
    EXPECT_FALSE(disk::ListNativeNames(NativeOf("missing"), &names));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(disk::ListNativeNames(NativeOf("file"), &names));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(names.empty());
}

// The first and last bytes differ from the rest, so data that is cut short, shifted or written
// twice does not compare equal.
TEST_F(DiskFolderTest, WriteAllWritesEveryByteOrSaysWhyNot) {
    std::string data(300000, 'b');
    data[0] = 'a';
    data.back() = 'z';
    const int descriptor = open(NativeOf("file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(descriptor, 0);
    EXPECT_TRUE(disk::WriteAll(descriptor, data.data(), data.size()));
    close(descriptor);
    EXPECT_EQ(Read("file"), data);

    // The open mode alone makes the write fail, with EBADF, whatever the device behind the
    // descriptor would do with the byte.
    const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    errno = 0;
    EXPECT_FALSE(disk::WriteAll(readOnly, "x", 1));
    EXPECT_EQ(errno, EBADF);
    close(readOnly);
}

// Exists asks about the name itself, so a dangling link exists. Size follows the link and gives -1
// for whatever is not a regular file in the end, which keeps an empty file, size 0, apart from a
// folder or a missing one.
TEST_F(DiskFolderTest, ExistsAndSize) {
    Folder("folder");
    Write("empty", "");
    Write("five", "12345");
    Link(NativeOf("five"), "link_to_file");
    Link(NativeOf("gone"), "dangling");
    Link(NativeOf("folder"), "link_to_folder");

    struct TCase {
        const char* name;
        bool exists;
        int64_t size;
        bool link;
    };
    const std::vector<TCase> cases = {
        {"folder", true, -1, false},       {"empty", true, 0, false},      {"five", true, 5, false},
        {"link_to_file", true, 5, true},   {"dangling", true, -1, true},   {"missing", false, -1, false},
        {"link_to_folder", true, -1, true},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(disk::Exists(Path(test.name)), test.exists);
        EXPECT_EQ(disk::Size(Path(test.name)), test.size);
        EXPECT_EQ(disk::IsLink(Path(test.name)), test.link);
    }
}

// Each function takes its own kind: RemoveFile refuses even an empty folder, and RemoveEmptyFolder
// refuses one with content. A link to a folder counts as a file and goes without touching what it
// leads to.
TEST_F(DiskFolderTest, RemoveFileAndRemoveEmptyFolder) {
    Write("file", "x");
    Folder("full");
    Write("full/inside", "x");
    Folder("empty");
    Link(NativeOf("full"), "link_to_folder");

    EXPECT_TRUE(disk::RemoveFile(Path("file")));
    EXPECT_FALSE(IsThere("file"));
    EXPECT_FALSE(disk::RemoveFile(Path("file")));
    EXPECT_FALSE(disk::RemoveFile(Path("empty")));
    EXPECT_TRUE(disk::RemoveFile(Path("link_to_folder")));
    EXPECT_FALSE(IsThere("link_to_folder"));
    EXPECT_EQ(Read("full/inside"), "x");

    EXPECT_FALSE(disk::RemoveEmptyFolder(Path("full")));
    EXPECT_EQ(Read("full/inside"), "x");
    EXPECT_TRUE(disk::RemoveEmptyFolder(Path("empty")));
    EXPECT_FALSE(IsThere("empty"));
}

TEST_F(DiskFolderTest, RenameReplacesTheTarget) {
    Write("new.part", "new content");
    Write("target", "old content");

    EXPECT_TRUE(disk::Rename(Path("new.part"), Path("target")));
    EXPECT_EQ(Read("target"), "new content");
    EXPECT_FALSE(IsThere("new.part"));
    // The source was used up by the first rename, so this one fails, and a failed rename must
    // leave the target as it was.
    EXPECT_FALSE(disk::Rename(Path("new.part"), Path("target")));
    EXPECT_EQ(Read("target"), "new content");
}

// The old target is longer than the source, so a copy that did not truncate would leave a tail
// behind. The source is 14 bytes with a zero in the middle: 5 for "bytes", 1 for the zero and 8
// for "and more".
TEST_F(DiskFolderTest, CopyReplacesTheTargetAndNeedsARegularSource) {
    Write("source", std::string("bytes\0and more", 14));
    Write("target", "a longer old content that must not survive");
    Folder("folder");

    EXPECT_TRUE(disk::Copy(Path("source"), Path("fresh")));
    EXPECT_EQ(Read("fresh"), std::string("bytes\0and more", 14));
    EXPECT_TRUE(disk::Copy(Path("source"), Path("target")));
    EXPECT_EQ(Read("target"), std::string("bytes\0and more", 14));
    EXPECT_EQ(Read("source"), std::string("bytes\0and more", 14));

    EXPECT_FALSE(disk::Copy(Path("missing"), Path("other")));
    EXPECT_FALSE(IsThere("other"));
    EXPECT_FALSE(disk::Copy(Path("folder"), Path("other")));
    EXPECT_FALSE(disk::Copy(Path("source"), Path("missing\\target")));
}

// The same file is written through a backslash path and then appended to through a slash path. Had
// the first been taken literally, the backslash would be part of a file name and the two texts
// would land in different files. Together they are 4 + 3 = 7 bytes.
TEST_F(DiskFolderTest, OpenUsesTheNativePath) {
    Folder("sub");
    FILE* file = disk::Open(Path("sub\\log.txt"), "wb");
    ASSERT_NE(file, nullptr);
    fputs("one ", file);
    fclose(file);
    file = disk::Open(Path("sub/log.txt"), "ab");
    ASSERT_NE(file, nullptr);
    fputs("two", file);
    fclose(file);
    EXPECT_EQ(Read("sub/log.txt"), "one two");

    file = disk::Open(Path("sub\\log.txt"), "rb");
    ASSERT_NE(file, nullptr);
    char buffer[16] = {};
    EXPECT_EQ(fread(buffer, 1, sizeof buffer, file), 7u);
    fclose(file);

    EXPECT_EQ(disk::Open(Path("missing.txt"), "rb"), nullptr);
}

// Existing parts are resolved through links and the rest is appended, so "dir\not_yet" equals
// "link\not_yet" although neither exists. Where resolving fails, as with the link to itself, the
// paths are compared after "." and ".." are removed from the text. Case matters.
TEST_F(DiskFolderTest, SamePath) {
    Folder("dir/sub");
    Link(NativeOf("dir"), "link");
    Link("loop", "loop");  // cannot be resolved: compared in its lexical form

    struct TCase {
        std::wstring a;
        std::wstring b;
        bool same;
    };
    const std::vector<TCase> cases = {
        {Path("dir/sub/"), Path("dir\\sub"), true},
        {Path("dir\\\\sub\\\\"), Path("dir/sub"), true},
        {Path("dir\\.\\sub"), Path("dir\\sub"), true},
        {Path("dir\\sub\\..\\sub"), Path("dir\\sub"), true},
        {Path("link"), Path("dir"), true},
        {Path("link\\sub"), Path("dir\\sub"), true},
        {Path("missing\\x\\..\\y\\"), Path("missing\\y"), true},
        {Path("dir\\not_yet"), Path("link\\not_yet"), true},
        {Path("Dir"), Path("dir"), false},
        {Path("dir"), Path("dir\\sub"), false},
        {Path("missing\\a"), Path("missing\\b"), false},
        {Path("loop\\.\\"), Path("loop"), true},
        {Path("loop\\..\\dir"), Path("dir"), true},
        {Path("loop"), Path("dir"), false},
        {L"/", L"//", true},
        {L"/", disk::Wide(root), false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(disk::Utf8(test.a) + " ~ " + disk::Utf8(test.b));
        EXPECT_EQ(disk::SamePath(test.a, test.b), test.same);
        // The answer may not depend on the order of the two paths, though each may be resolved by
        // a different route.
        EXPECT_EQ(disk::SamePath(test.b, test.a), test.same);
    }
}

TEST_F(DiskFolderTest, SamePathResolvesRelativePathsAgainstTheCurrentFolder) {
    Folder("dir");
    const fs::path previous = fs::current_path();
    ASSERT_EQ(chdir(NativeOf("dir").c_str()), 0);
    // Both answers are taken while the folder is current and checked after the return, so no
    // assertion on them can leave the test between the two chdir calls.
    const bool same = disk::SamePath(L".", disk::Wide(NativeOf("dir")));
    const bool parent = disk::SamePath(L"..\\dir", disk::Wide(NativeOf("dir")));
    ASSERT_EQ(chdir(previous.c_str()), 0);
    EXPECT_TRUE(same);
    EXPECT_TRUE(parent);
}

// RemoveTree removes links themselves: what they point to, a folder or a
// file outside, stays whole. Names with a backslash are plain names here.
TEST_F(DiskFolderTest, RemoveTreeNeverFollowsLinks) {
    Folder("outside/deep");
    Write("outside/deep/kept.txt", "kept");
    Write("outside/file.txt", "kept");
    Folder("tree/a/b");
    Write("tree/a/b/one", "1");
    Write("tree/odd\\name", "2");
    // The links sit both deep in the tree and at its top, and lead to a folder, a file and
    // nothing, so the removal meets each of them while walking and not just as the path it was
    // given.
    Link(root + "/outside", "tree/a/to-folder");
    Link(root + "/outside/file.txt", "tree/to-file");
    Link(root + "/nowhere", "tree/dangling");
    EXPECT_TRUE(disk::RemoveTree(Path("tree")));
    EXPECT_FALSE(IsThere("tree"));
    EXPECT_EQ(Read("outside/deep/kept.txt"), "kept");
    EXPECT_EQ(Read("outside/file.txt"), "kept");
    // A link at the top goes, its target stays; a file or nothing is fine too.
    Link(root + "/outside", "top-link");
    EXPECT_TRUE(disk::RemoveTree(Path("top-link")));
    EXPECT_FALSE(IsThere("top-link"));
    EXPECT_TRUE(IsFolder("outside/deep"));
    Write("lone", "x");
    EXPECT_TRUE(disk::RemoveTree(Path("lone")));
    EXPECT_TRUE(disk::RemoveTree(Path("missing")));
}

// A temporary folder is new each time, beside the prefix, readable by all.
TEST_F(DiskFolderTest, MakeTemporaryFolderMakesANewFolderEachTime) {
    const std::wstring first = disk::MakeTemporaryFolder(Path("x.part-"));
    const std::wstring second = disk::MakeTemporaryFolder(Path("x.part-"));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    // The result is compared with the slash spelling although the prefix was given with a
    // backslash: the returned path is built from the native form.
    EXPECT_TRUE(first.starts_with(disk::Wide(NativeOf("x.part-"))));
    // The name is the prefix plus six generated characters.
    EXPECT_EQ(first.size(), disk::Wide(NativeOf("x.part-")).size() + 6);
    struct stat info;
    ASSERT_EQ(stat(disk::Native(first).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // An exact comparison, including the set-id and sticky bits: a folder open to its owner alone,
    // 0700, would fail here.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // An empty path is the sign of failure, so callers have to test for it before joining anything
    // to the result.
    EXPECT_TRUE(disk::MakeTemporaryFolder(Path("missing/x-")).empty());
}

// A leading slash or backslash both make a path absolute, and such a path comes back as given,
// with its separators unchanged. The empty path stays empty instead of turning into the working
// folder, and "./a" keeps its dot.
TEST(DiskAbsolute, PrefixesTheWorkingFolderToARelativePathOnly) {
    const std::wstring here = disk::Wide(fs::current_path().string());
    // In the root folder the working path already ends in a slash, and a second one would make the
    // expected value wrong.
    const std::wstring prefix = here.ends_with(L'/') ? here : here + L"/";
    EXPECT_EQ(disk::Absolute(L"/a/b"), L"/a/b");
    EXPECT_EQ(disk::Absolute(L"\\a\\b"), L"\\a\\b");
    EXPECT_EQ(disk::Absolute(L""), L"");
    EXPECT_EQ(disk::Absolute(L"a/b"), prefix + L"a/b");
    EXPECT_EQ(disk::Absolute(L"./a"), prefix + L"./a");
}

// An entry is described by what it is, not by what it leads to: a link to a folder has link set
// and folder clear, so a caller that descends into folders does not leave the tree by a link.
TEST_F(DiskFolderTest, ListNamesEntriesWithoutFollowingLinks) {
    Folder("top/folder");
    Write("top/file", "x");
    Link(NativeOf("top/folder"), "top/link_to_folder");
    Link(NativeOf("top/gone"), "top/dangling");
    Write("top/\xFF" "name", "x");
    Write("top/caf\xC3\xA9", "x");

    struct TExpected {
        bool folder;
        bool link;
    };
    // The byte 0xFF is not valid UTF-8, so that name arrives with U+FFFD in its place, while C3 A9
    // is decoded to the single character 0xE9.
    const std::map<std::wstring, TExpected> expected = {
        {L"folder", {true, false}},
        {L"file", {false, false}},
        {L"link_to_folder", {false, true}},
        {L"dangling", {false, true}},
        {Chars({0xFFFD, 'n', 'a', 'm', 'e'}), {false, false}},
        {Chars({'c', 'a', 'f', 0xE9}), {false, false}},
    };
    for (const std::wstring& folder : {Path("top"), Path("top\\")}) {
        const std::vector<disk::TEntry> entries = disk::List(folder);
        // The count is checked before the lookups, because those alone would not notice an entry
        // that is missing.
        ASSERT_EQ(entries.size(), expected.size());
        for (const disk::TEntry& entry : entries) {
            SCOPED_TRACE(disk::Utf8(entry.name));
            const auto found = expected.find(entry.name);
            ASSERT_NE(found, expected.end());
            EXPECT_EQ(entry.folder, found->second.folder);
            EXPECT_EQ(entry.link, found->second.link);
        }
    }
}

// List gives the same empty result for an empty folder, a missing one and a file. ListNativeNames
// is the one that tells them apart.
TEST_F(DiskFolderTest, ListOfEmptyMissingOrNonFolderIsEmpty) {
    Folder("empty");
    Write("file", "x");
    EXPECT_TRUE(disk::List(Path("empty")).empty());
    EXPECT_TRUE(disk::List(Path("missing")).empty());
    EXPECT_TRUE(disk::List(Path("file")).empty());
}

// ReplaceFile in one piece, and TReplacement with the same bytes in pieces.
struct TReplaceForm {
    // A plain function pointer is enough, since neither form needs state, and it lets one table
    // run the same cases over both.
    const char* name;
    disk::TReplaceResult (*replace)(const std::wstring& path, const std::string& data, unsigned mode);
};

// Leaving early destroys the replacement without a commit, which removes its temporary file, so
// this helper needs no cleanup of its own.
disk::TReplaceResult ReplaceInPieces(const std::wstring& path, const std::string& data, unsigned mode) {
    disk::TReplacement replacement;
    if (!replacement.open(path, mode)) {
        return disk::TReplaceResult::NOT_CREATED;
    }
    // Two bytes at a time, with the rest in the last piece: "new" goes out as "ne" and "w". Empty
    // data writes nothing and still commits an empty file.
    for (size_t done = 0; done < data.size(); done += 2) {
        if (!replacement.write(data.data() + done, std::min<size_t>(2, data.size() - done))) {
            return disk::TReplaceResult::NOT_WRITTEN;
        }
    }
    return replacement.commit();
}

const TReplaceForm REPLACE_FORMS[] = {{"whole", disk::ReplaceFile}, {"in pieces", ReplaceInPieces}};

// Whatever stands under the temporary name (a leftover, a planted link, a
// folder), the bytes land only in a file that ReplaceFile created itself.
TEST_F(DiskFolderTest, ReplaceFileNeverWritesThroughWhatStandsAtTheTemporaryName) {
    Write("outside", "outside stays");
    struct TCase {
        const char* name;
        std::function<void()> plant;
        disk::TReplaceResult result;
        std::string target;  // content afterwards
    };
    // Each plant would show a different mistake. Writes to /dev/full fail for lack of space, so
    // success there proves that the link was not followed. Truncating the hard link would empty
    // the file outside, opening the FIFO for writing would wait for a reader, and a folder with
    // content cannot be removed by a single unlink or rmdir.
    const std::vector<TCase> cases = {
        {"nothing", [] {}, disk::TReplaceResult::REPLACED, "new"},
        {"leftover", [this] { Write("t.part", "an older, longer leftover"); }, disk::TReplaceResult::REPLACED, "new"},
        {"link", [this] { fs::create_symlink(NativeOf("outside"), NativeOf("t.part")); },
         disk::TReplaceResult::REPLACED, "new"},
        {"link to a full device", [this] { fs::create_symlink("/dev/full", NativeOf("t.part")); },
         disk::TReplaceResult::REPLACED, "new"},
        // The temporary name is the system's own: even a folder there goes.
        {"folder", [this] { Folder("t.part"); }, disk::TReplaceResult::REPLACED, "new"},
        {"folder with files",
         [this] {
             Write("outside.part", "x");
             Folder("t.part/deep");
             Write("t.part/deep/f", "x");
         },
         disk::TReplaceResult::REPLACED, "new"},
        {"hard link", [this] { ASSERT_EQ(link(NativeOf("outside").c_str(), NativeOf("t.part").c_str()), 0); },
         disk::TReplaceResult::REPLACED, "new"},
        {"fifo", [this] { ASSERT_EQ(mkfifo(NativeOf("t.part").c_str(), 0644), 0); }, disk::TReplaceResult::REPLACED,
         "new"},
    };
    for (const TReplaceForm& form : REPLACE_FORMS) {
        for (const TCase& test : cases) {
            SCOPED_TRACE(std::string(form.name) + ", " + test.name);
            // Each round ends with "new" in the target, so the old content is put back first;
            // otherwise a replacement that did nothing would pass from the second round on.
            Write("t", "old");
            test.plant();
            EXPECT_EQ(form.replace(Path("t"), "new", 0640), test.result);
            EXPECT_EQ(Read("t"), test.target);
            EXPECT_EQ(Read("outside"), "outside stays");
            if (test.result == disk::TReplaceResult::REPLACED) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(NativeOf("t.part"))));
                struct stat info {};
                ASSERT_EQ(lstat(NativeOf("t").c_str(), &info), 0);
                // The mode is the one asked for, not that of the file replaced, which was created
                // with the usual default.
                EXPECT_EQ(info.st_mode & 07777, 0640u);
            }
            fs::remove_all(NativeOf("t.part"));
        }
    }
}

// A file cannot be renamed over a folder, so the failure comes at the last step, after the bytes
// were written, and the temporary file still has to go. With a missing parent the first step fails
// already.
TEST_F(DiskFolderTest, ReplaceFileReportsTheStepThatFailed) {
    Folder("target");
    Write("target\\inside", "x");
    EXPECT_EQ(disk::ReplaceFile(Path("target"), "new", 0644), disk::TReplaceResult::NOT_REPLACED);
    EXPECT_FALSE(fs::exists(NativeOf("target.part")));
    EXPECT_EQ(disk::ReplaceFile(Path("missing\\t"), "new", 0644), disk::TReplaceResult::NOT_CREATED);
}

// Ends the test process when a step blocks (a FIFO opened without
// O_NONBLOCK would wait for a writer for ever): a failure, never a hang.
class TWatchdog {
public:
    // SIGALRM has no handler here, so its default action ends the process after 20 seconds. A
    // process has one alarm, so two of these alive at once would cancel each other.
    TWatchdog() { alarm(20); }
    ~TWatchdog() { alarm(0); }
    TWatchdog(const TWatchdog&) = delete;
    TWatchdog& operator=(const TWatchdog&) = delete;
};

// A thing planted at a name in the test folder; "outside/" holds what a link
// may lead to.
struct TPlant {
    // The kind is what KindOf must report for the plant before anything has touched it.
    const char* name;
    // The fixture is passed in rather than captured because the table outlives any single test.
    std::function<void(const DiskFolderTest&, const std::string&)> make;
    disk::TKind kind;
};

const std::vector<TPlant>& Plants() {
    // Built on first use and then shared by the tests, each of which has its own fixture object. A
    // lambda that captured one would point to a destroyed fixture in the next test.
    static const std::vector<TPlant> plants = {
        {"hard link to a file outside",
         [](const DiskFolderTest& t, const std::string& name) {
             ASSERT_EQ(link(t.NativeOf("outside/file").c_str(), t.NativeOf(name).c_str()), 0);
         },
         disk::TKind::SHARED_FILE},
        {"link to a file outside",
         [](const DiskFolderTest& t, const std::string& name) { t.Link(t.NativeOf("outside/file"), name); },
         disk::TKind::LINK},
        {"link to a folder outside",
         [](const DiskFolderTest& t, const std::string& name) { t.Link(t.NativeOf("outside/folder"), name); },
         disk::TKind::LINK},
        {"dangling link",
         [](const DiskFolderTest& t, const std::string& name) { t.Link(t.NativeOf("outside/none"), name); },
         disk::TKind::LINK},
        {"fifo",
         [](const DiskFolderTest& t, const std::string& name) { ASSERT_EQ(mkfifo(t.NativeOf(name).c_str(), 0644), 0); },
         disk::TKind::SPECIAL},
        {"socket",
         [](const DiskFolderTest& t, const std::string& name) {
             ASSERT_TRUE(support::MakeSocketFile(t.NativeOf(name)));
         },
         disk::TKind::SPECIAL},
        {"folder", [](const DiskFolderTest& t, const std::string& name) { t.Folder(name); }, disk::TKind::FOLDER},
        {"folder with a link to outside inside",
         [](const DiskFolderTest& t, const std::string& name) {
             // A folder that contains a link out of the tree: clearing it takes a recursive
             // removal, and that removal must take the link and stop there.
             t.Folder(name + "/deep");
             t.Write(name + "/deep/own", "x");
             t.Link(t.NativeOf("outside/folder"), name + "/deep/out");
         },
         disk::TKind::FOLDER},
    };
    return plants;
}

// "wb" is refused even for an ordinary file, because that mode would truncate it as part of the
// open, before it could be examined. "ab" creates a missing file, and "rb" reads it back.
TEST_F(DiskFolderTest, OpenNoFollowRefusesALinkAndOpensAFile) {
    Write("real", "content");
    fs::create_symlink(NativeOf("real"), NativeOf("link"));
    EXPECT_EQ(disk::OpenNoFollow(Path("link"), "rb"), nullptr);
    EXPECT_EQ(disk::OpenNoFollow(Path("link"), "ab"), nullptr);
    EXPECT_EQ(disk::OpenNoFollow(Path("real"), "wb"), nullptr);
    EXPECT_EQ(Read("real"), "content");
    FILE* file = disk::OpenNoFollow(Path("new"), "ab");
    ASSERT_NE(file, nullptr);
    std::fputs("line", file);
    std::fclose(file);
    file = disk::OpenNoFollow(Path("new"), "rb");
    ASSERT_NE(file, nullptr);
    // Filled with zeros and longer than the four bytes read, so the text is terminated for the
    // string comparison.
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, file), 4u);
    std::fclose(file);
    EXPECT_STREQ(text, "line");
}

// Every way to open a file of the folder refuses what is not a regular file
// with a single link, without blocking on a FIFO and without changing what a
// link leads to; the launcher's own names are cleared and made anew.
TEST_F(DiskFolderTest, OpenNoFollowTakesOnlyAFileOfItsOwnAndOwnNamesAreMadeAnew) {
    const TWatchdog watchdog;
    struct TUse {
        const char* name;
        std::function<FILE*(const std::wstring&, bool*)> open;
        bool opened;   // a stream comes back
        bool cleared;  // the thing at the name is gone (or replaced by a file of its own)
    };
    // OpenNoFollow leaves the plant standing and returns null. OpenOwnFile clears the name in each
    // mode, but "rb" and "r+b" do not create a file, so they then find nothing and return null
    // too; "ab" and CreateFile go on to make a new one.
    const TUse uses[] = {
        {"OpenNoFollow rb", [](const std::wstring& p, bool*) { return disk::OpenNoFollow(p, "rb"); }, false, false},
        {"OpenNoFollow ab", [](const std::wstring& p, bool*) { return disk::OpenNoFollow(p, "ab"); }, false, false},
        {"OpenNoFollow r+b", [](const std::wstring& p, bool*) { return disk::OpenNoFollow(p, "r+b"); }, false, false},
        {"OpenOwnFile rb", [](const std::wstring& p, bool* b) { return disk::OpenOwnFile(p, "rb", b); }, false, true},
        {"OpenOwnFile r+b", [](const std::wstring& p, bool* b) { return disk::OpenOwnFile(p, "r+b", b); }, false, true},
        {"OpenOwnFile ab", [](const std::wstring& p, bool* b) { return disk::OpenOwnFile(p, "ab", b); }, true, true},
        {"CreateFile", [](const std::wstring& p, bool* b) { return disk::CreateFile(p, b); }, true, true},
    };
    for (const TPlant& plant : Plants()) {
        for (const TUse& use : uses) {
            SCOPED_TRACE(std::string(plant.name) + ", " + use.name);
            PlantOutside();
            plant.make(*this, "name");
            EXPECT_EQ(disk::KindOf(Path("name")), plant.kind);
            // Must stay false for each plant, also where null comes back, so a null stream by
            // itself does not mean that the name was blocked.
            bool blocked = false;
            FILE* file = use.open(Path("name"), &blocked);
            EXPECT_EQ(file != nullptr, use.opened);
            EXPECT_FALSE(blocked);
            if (file != nullptr) {
                EXPECT_EQ(std::fputs("launcher's", file), 1);
                EXPECT_EQ(std::fclose(file), 0);
                // Read after fclose, since the buffered text reaches the file at the latest then.
                EXPECT_EQ(Read("name"), "launcher's");
            }
            const disk::TKind after = disk::KindOf(Path("name"));
            if (!use.cleared) {
                EXPECT_EQ(after, plant.kind);
            } else {
                // A cleared name holds a new file if a stream came back and nothing otherwise:
                // after "OpenOwnFile ab" it is OWN_FILE, after "OpenOwnFile rb" it is NOTHING.
                EXPECT_EQ(after, use.opened ? disk::TKind::OWN_FILE : disk::TKind::NOTHING);
            }
            // Where the plant stays, a hard link still counts on the outside file, so the link
            // count is examined just for the uses that clear it.
            ExpectOutsideUnchanged(use.cleared);
            // Both are removed after each use, so the next one starts with a fresh plant;
            // remove_all takes a link itself and not its target.
            fs::remove_all(NativeOf("name"));
            fs::remove_all(NativeOf("outside"));
        }
    }
    // A file of its own opens every way; CreateFile starts it empty.
    Write("own", "kept");
    EXPECT_EQ(disk::KindOf(Path("own")), disk::TKind::OWN_FILE);
    EXPECT_EQ(disk::KindOf(Path("missing")), disk::TKind::NOTHING);
    // None of these modes truncates, so the content must still be there after all three.
    // CreateFile below is the one that empties it.
    for (const char* mode : {"rb", "r+b", "ab"}) {
        FILE* file = disk::OpenOwnFile(Path("own"), mode);
        ASSERT_NE(file, nullptr) << mode;
        std::fclose(file);
    }
    EXPECT_EQ(Read("own"), "kept");
    FILE* file = disk::CreateFile(Path("own"));
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    EXPECT_EQ(Read("own"), "");
    EXPECT_EQ(disk::OpenOwnFile(Path("missing"), "rb"), nullptr);
    EXPECT_EQ(disk::OpenNoFollow(Path("own"), "wb"), nullptr);
}

// A folder opened as the launcher's own is never reached through a link, and
// its files stay in it even when its name is turned into a link afterwards.
TEST_F(DiskFolderTest, OwnFolderIsNeverReachedThroughALink) {
    const TWatchdog watchdog;
    for (const TPlant& plant : Plants()) {
        SCOPED_TRACE(plant.name);
        PlantOutside();
        plant.make(*this, "state");
        disk::TOwnFolder missing;
        // Opening without permission to create succeeds on a real folder alone and must leave
        // other things in place. It comes first for that reason: the next open, with true, still
        // has to find the plant and replace it.
        EXPECT_EQ(missing.open(Path("state"), false), plant.kind == disk::TKind::FOLDER);
        disk::TOwnFolder state;
        ASSERT_TRUE(state.open(Path("state"), true));
        EXPECT_EQ(disk::KindOf(Path("state")), disk::TKind::FOLDER);
        disk::TOwnFolder chunks;
        ASSERT_TRUE(chunks.openIn(state, "chunks", true));
        // The folder is moved and a link put at its old name while it is open. The new file still
        // lands in "moved/chunks", which shows that the open folder is used and the path is not
        // looked up again; a lookup would now end outside.
        fs::rename(NativeOf("state"), NativeOf("moved"));
        Link(NativeOf("outside/folder"), "state");
        FILE* file = chunks.createFile("chunk");
        ASSERT_NE(file, nullptr);
        std::fputs("bytes", file);
        std::fclose(file);
        EXPECT_EQ(Read("moved/chunks/chunk"), "bytes");
        EXPECT_EQ(chunks.kindOf("chunk"), disk::TKind::OWN_FILE);
        EXPECT_TRUE(chunks.clear("chunk"));
        EXPECT_EQ(chunks.kindOf("chunk"), disk::TKind::NOTHING);
        ExpectOutsideUnchanged();
        fs::remove_all(NativeOf("state"));
        fs::remove_all(NativeOf("moved"));
        fs::remove_all(NativeOf("outside"));
    }
    // A link planted at "chunks" inside the folder is replaced, not followed.
    PlantOutside();
    // The same two steps one level down: openIn with false refuses the link and leaves it, and
    // with true replaces it by a folder.
    Folder("state");
    Link(NativeOf("outside/folder"), "state/chunks");
    disk::TOwnFolder state;
    ASSERT_TRUE(state.open(Path("state"), false));
    disk::TOwnFolder chunks;
    EXPECT_FALSE(chunks.openIn(state, "chunks", false));
    ASSERT_TRUE(chunks.openIn(state, "chunks", true));
    EXPECT_EQ(disk::KindOf(Path("state\\chunks")), disk::TKind::FOLDER);
    ExpectOutsideUnchanged();
    // A real folder at the name is accepted as it is; the link in the next lines is replaced by a
    // folder.
    EXPECT_TRUE(disk::MakeOwnFolder(Path("state")));
    Link(NativeOf("outside/folder"), "other");
    EXPECT_TRUE(disk::MakeOwnFolder(Path("other")));
    EXPECT_EQ(disk::KindOf(Path("other")), disk::TKind::FOLDER);
    ExpectOutsideUnchanged();
}

// Sets the umask for one scope.
class TUmask {
public:
    // umask sets the new mask and returns the old one in a single call, and there is no way to
    // read it without setting it, so the initialiser does both.
    explicit TUmask(mode_t mask) : previous_(umask(mask)) {}
    ~TUmask() { umask(previous_); }

private:
    mode_t previous_;
};

TEST_F(DiskFolderTest, ReplacementInPiecesLeavesTheTargetUntilCommit) {
    std::string large;
    // Numbered lines up to 3 MiB (3 << 20 bytes), so a block that is lost, repeated or out of
    // order changes the content, which equal bytes would hide.
    for (int i = 0; large.size() < (size_t{3} << 20); ++i) {
        large += "line " + std::to_string(i) + "\n";
    }
    // An empty piece must neither fail nor end the file, and the last one starts with a zero byte,
    // so it needs its length of 5 given explicitly.
    const std::vector<std::string> pieces = {"head ", "", large, std::string("\0tail", 5)};
    struct TCase {
        mode_t umask;
        unsigned mode;
    };
    // The mode must come out exact whatever the umask. Passed to open alone, 0755 under 077 would
    // become 0700 and 0666 under 022 would become 0644, so it has to be set on the file
    // separately.
    for (const TCase& test : {TCase{0, 0600}, TCase{077, 0755}, TCase{022, 0666}}) {
        SCOPED_TRACE(std::to_string(test.mode) + " under umask " + std::to_string(test.umask));
        const TUmask mask(test.umask);
        Write("t", "old");
        disk::TReplacement replacement;
        ASSERT_TRUE(replacement.open(Path("t"), test.mode));
        std::string expected;
        for (const std::string& piece : pieces) {
            ASSERT_TRUE(replacement.write(piece.data(), piece.size()));
            expected += piece;
            // Checked after each piece: a reader of the target sees the old content in full until
            // the commit.
            EXPECT_EQ(Read("t"), "old");
        }
        EXPECT_TRUE(IsThere("t.part"));
        ASSERT_EQ(replacement.commit(), disk::TReplaceResult::REPLACED);
        EXPECT_TRUE(replacement.renamed());
        // A comparison inside EXPECT_TRUE, so a failure does not print megabytes of text.
        EXPECT_TRUE(Read("t") == expected);
        EXPECT_FALSE(IsThere("t.part"));
        struct stat info {};
        ASSERT_EQ(lstat(NativeOf("t").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, test.mode);
        // Over: a second commit or write finds nothing open, and renames nothing.
        EXPECT_EQ(replacement.commit(), disk::TReplaceResult::NOT_WRITTEN);
        // The earlier success is not remembered: after a commit that had nothing to rename,
        // renamed() is false again.
        EXPECT_FALSE(replacement.renamed());
        EXPECT_FALSE(replacement.write("x", 1));
        EXPECT_TRUE(Read("t") == expected);
    }
}

// The free space of the file system that holds a path: readable for a folder
// and a file in it, not for a path that does not exist.
TEST_F(DiskFolderTest, AvailableSpaceIsReadWhereThePathExists) {
    Write("f", "content");
    // The empty name stands for the test folder itself, the other for a file in it.
    for (const std::string& name : {std::string(), std::string("f")}) {
        uint64_t bytes = 0;
        EXPECT_TRUE(disk::AvailableSpace(Path(name), &bytes)) << name;
        EXPECT_GT(bytes, 0u) << name;
    }
    // A failed call must leave the output alone, so it starts with a value that can be recognised
    // afterwards.
    uint64_t untouched = 7;
    EXPECT_FALSE(disk::AvailableSpace(Path("missing/below"), &untouched));
    EXPECT_EQ(untouched, 7u);
}

TEST_F(DiskFolderTest, ReplacementNotCommittedRemovesItsTemporaryFile) {
    struct TCase {
        const char* name;
        std::function<void(disk::TReplacement*)> end;  // null: destroyed without a word
    };
    // Each way of giving up must remove "t.part" and keep the target. Opening again gives up the
    // first replacement at once, so its temporary file is already gone while the second is still
    // being written.
    const std::vector<TCase> cases = {
        {"destroyed", nullptr},
        {"abandoned", [](disk::TReplacement* replacement) { replacement->abandon(); }},
        {"abandoned twice", [](disk::TReplacement* replacement) {
             replacement->abandon();
             replacement->abandon();
         }},
        {"opened again for another target",
         [this](disk::TReplacement* replacement) {
             ASSERT_TRUE(replacement->open(Path("other"), 0644));
             ASSERT_TRUE(replacement->write("other", 5));
             EXPECT_FALSE(IsThere("t.part"));
             EXPECT_EQ(replacement->commit(), disk::TReplaceResult::REPLACED);
         }},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.name);
        Write("t", "old");
        {
            // A scope of its own, so the destructor has run before the checks below look for the
            // temporary file.
            disk::TReplacement replacement;
            ASSERT_TRUE(replacement.open(Path("t"), 0644));
            ASSERT_TRUE(replacement.write("new", 3));
            if (test.end) {
                test.end(&replacement);
                // In the cases with an end step nothing is open any more, so a write fails and a
                // commit must report NOT_WRITTEN rather than rename anything.
                EXPECT_FALSE(replacement.write("more", 4));
                EXPECT_EQ(replacement.commit(), disk::TReplaceResult::NOT_WRITTEN);
            }
        }
        EXPECT_EQ(Read("t"), "old");
        EXPECT_FALSE(IsThere("t.part"));
    }
    // The last case committed its second target, and giving up the first must not have disturbed
    // that.
    EXPECT_EQ(Read("other"), "other");
}

// What the disk shows at each step hook call; one run at a time.
std::vector<std::string> stepsSeen;
// Kept outside the test because the hook is a plain function without captures; the test puts its
// own description here before it sets the hook.
std::function<std::string()> describeDisk;

void RecordStep() {
    stepsSeen.push_back(describeDisk());
}

// Both forms change the disk in the same steps, each announced to the hook:
// the temporary created, then complete and closed, then renamed, then the
// folder flushed.
TEST_F(DiskFolderTest, ReplacementTakesTheStepsOfReplaceFile) {
    describeDisk = [this] {
        return (IsThere("t.part") ? "part '" + Read("t.part") + "'" : std::string("no part")) + ", target '" +
               Read("t") + "'";
    };
    // The last two lines are equal because flushing the folder changes nothing that can be seen;
    // the step shows only as a further call. The separate writes of the form in pieces are not
    // announced, otherwise its list would be longer.
    const std::vector<std::string> expected = {
        "part '', target 'old'",
        "part 'new', target 'old'",
        "no part, target 'new'",
        "no part, target 'new'",
    };
    disk::SetStepHook(RecordStep);
    for (const TReplaceForm& form : REPLACE_FORMS) {
        SCOPED_TRACE(form.name);
        Write("t", "old");
        // The list is emptied for each form, since both must match the expected steps from the
        // start.
        stepsSeen.clear();
        EXPECT_EQ(form.replace(Path("t"), "new", 0644), disk::TReplaceResult::REPLACED);
        EXPECT_EQ(stepsSeen, expected);
    }
    // The description refers to this fixture, so the hook has to be off before the test ends; a
    // later replacement would otherwise call into it.
    disk::SetStepHook(nullptr);
}

using support::TFileSizeLimit;

TEST_F(DiskFolderTest, WriteFailureRemovesTheTemporaryFile) {
    const std::string block(64 * 1024, 'b');
    Write("t", "old");
    {
        // With a limit of 100 KiB the first block of 64 KiB fits and the second, which would bring
        // the file to 128 KiB, does not. The failure thus comes in the middle of a write, with
        // part of the file already there.
        const TFileSizeLimit limit(100 * 1024);
        ASSERT_TRUE(limit.set());
        disk::TReplacement replacement;
        ASSERT_TRUE(replacement.open(Path("t"), 0644));
        EXPECT_TRUE(replacement.write(block.data(), block.size()));
        errno = 0;
        EXPECT_FALSE(replacement.write(block.data(), block.size()));
        EXPECT_EQ(errno, EFBIG);
        // The failed write removes the temporary file itself, without waiting for a commit or the
        // destructor, and errno still names the write's error after that cleanup.
        EXPECT_FALSE(IsThere("t.part"));
        EXPECT_EQ(replacement.commit(), disk::TReplaceResult::NOT_WRITTEN);

        errno = 0;
        // The same 128 KiB in a single call, with a temporary name chosen by the caller instead of
        // the usual ".part".
        EXPECT_EQ(disk::ReplaceNativeFile(NativeOf("t"), NativeOf("t.tmp"), block + block, 0644),
                  disk::TReplaceResult::NOT_WRITTEN);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_FALSE(IsThere("t.tmp"));
    }
    EXPECT_EQ(Read("t"), "old");
}

}  // namespace

namespace {

// Tries the lock from a child process: how another launcher sees it.
disk::TLockResult LockFromAnotherProcess(const std::wstring& path) {
    // The child leaves by _exit, which runs no destructors and no test framework cleanup. A lock
    // it got is therefore dropped by the system when the process ends, and the lock file stays
    // behind for the next holder to take over.
    const pid_t child = fork();
    if (child == 0) {
        disk::TFolderLock lock;
        _exit(static_cast<int>(lock.lock(path)));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The result travels as the exit status, which carries 8 bits, so the values of the enum have
    // to stay within 0 to 255.
    return static_cast<disk::TLockResult>(WEXITSTATUS(status));
}

}  // namespace

TEST_F(DiskFolderTest, FolderLockExcludesOtherHoldersUntilReleased) {
    const std::wstring path = Path("lock");
    {
        disk::TFolderLock first;
        ASSERT_EQ(first.lock(path), disk::TLockResult::HELD);
        EXPECT_TRUE(first.held());
        // A second lock object in the same process is refused as well, so the lock belongs to the
        // object that holds it and not to the process.
        disk::TFolderLock second;
        EXPECT_EQ(second.lock(path), disk::TLockResult::BUSY);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(LockFromAnotherProcess(path), disk::TLockResult::BUSY);
        first.unlock();
        EXPECT_FALSE(first.held());
        EXPECT_EQ(LockFromAnotherProcess(path), disk::TLockResult::HELD);
        // The child above has ended and left the lock file in place; a file without a holder must
        // not count as busy.
        ASSERT_EQ(second.lock(path), disk::TLockResult::HELD);
    }
    // Destroying the holder releases it and removes the file.
    EXPECT_FALSE(IsThere("lock"));
    // The lock works again from nothing once its file has been removed.
    EXPECT_EQ(LockFromAnotherProcess(path), disk::TLockResult::HELD);
}

TEST_F(DiskFolderTest, FolderLockOnAFileItsHolderRemovedTriesTheNewOne) {
    const std::wstring path = Path("lock");
    disk::TFolderLock first;
    ASSERT_EQ(first.lock(path), disk::TLockResult::HELD);
    // Opened by a latecomer just before the holder lets go: once released,
    // that file is no longer the folder's lock.
    const int late = open(NativeOf("lock").c_str(), O_RDWR);
    ASSERT_GE(late, 0);
    first.unlock();
    // This lock succeeds, but on a file that no longer has a name. Whoever opens the lock path and
    // then locks it must check that the name still leads to the same file, or two holders could
    // each believe they have the folder.
    ASSERT_EQ(flock(late, LOCK_EX | LOCK_NB), 0);
    // A new holder is not kept out by the lock on the removed file.
    disk::TFolderLock second;
    EXPECT_EQ(second.lock(path), disk::TLockResult::HELD);
    // The new lock must really be on the file now at the name, where other processes will look,
    // and not on the removed one.
    EXPECT_EQ(LockFromAnotherProcess(path), disk::TLockResult::BUSY);
    close(late);
}

TEST_F(DiskFolderTest, FolderLockIsNotKeptByAProgramStartedWhileHeld) {
    const std::wstring path = Path("lock");
    disk::TFolderLock lock;
    ASSERT_EQ(lock.lock(path), disk::TLockResult::HELD);
    // A program started meanwhile (the game, a relaunched launcher) lives on,
    // blocked on its input, after the lock is released.
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The read end becomes the shell's standard input, and the child's copy of the write end
        // is closed; while the shell itself held that end open, its read would never see the end
        // of input.
        dup2(input[0], 0);
        close(input[1]);
        execl("/bin/sh", "sh", "-c", "read line", static_cast<char*>(nullptr));
        // Reached if the shell could not be started. _exit keeps the child from running the rest
        // of the test as a second copy.
        _exit(127);
    }
    close(input[0]);
    // A flock lock belongs to the open file, which a forked child shares. If the started program
    // kept that descriptor, closing it here would not free the lock for as long as the program
    // ran.
    lock.unlock();
    EXPECT_EQ(LockFromAnotherProcess(path), disk::TLockResult::HELD);
    // Closing the write end gives the shell its end of input, so it finishes. This has to come
    // before waitpid, which would otherwise wait for ever.
    close(input[1]);
    int status = 0;
    waitpid(child, &status, 0);
}

// The lock file's name is the lock's own: whatever stands there is removed
// and a lock file made anew, and nothing it led to changes.
TEST_F(DiskFolderTest, FolderLockReplacesWhatStandsAtItsName) {
    // A lock file opened without care would hang on the planted FIFO; the alarm turns that into a
    // failure.
    const TWatchdog watchdog;
    for (const TPlant& plant : Plants()) {
        SCOPED_TRACE(plant.name);
        PlantOutside();
        plant.make(*this, "lock");
        disk::TFolderLock lock;
        EXPECT_EQ(lock.lock(Path("lock")), disk::TLockResult::HELD);
        EXPECT_TRUE(lock.held());
        // The name must hold a new regular file with a single link, even where a hard link stood,
        // since locking that one would lock the file outside.
        EXPECT_EQ(disk::KindOf(Path("lock")), disk::TKind::OWN_FILE);
        lock.unlock();
        EXPECT_FALSE(IsThere("lock"));
        ExpectOutsideUnchanged();
        fs::remove_all(NativeOf("outside"));
    }
    disk::TFolderLock lock;
    // The lock makes its file but not the folder for it, so a missing folder gives UNAVAILABLE,
    // which is distinct from BUSY, and nothing is created.
    EXPECT_EQ(lock.lock(Path("missing\\lock")), disk::TLockResult::UNAVAILABLE);
    EXPECT_FALSE(IsThere("missing"));
}

TEST_F(DiskFolderTest, SpaceFiguresAreThoseOfTheFileSystem) {
    struct statvfs info;
    ASSERT_EQ(statvfs(root.c_str(), &info), 0);
    uint64_t size = 0, unit = 0, available = 0;
    ASSERT_TRUE(disk::FileSystemSize(Path("."), &size, &unit));
    // f_blocks counts units of f_frsize, and the cast widens the product to 64 bits before the
    // multiplication, so it cannot overflow where the field is narrower.
    EXPECT_EQ(size, static_cast<uint64_t>(info.f_blocks) * info.f_frsize);
    EXPECT_EQ(unit, info.f_frsize);
    ASSERT_TRUE(disk::AvailableSpace(Path("."), &available));
    // Free space changes while other programs run, so two readings need not agree; the test checks
    // the bounds and not equality with the figure from statvfs.
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, size);
    uint64_t untouched = 7;
    EXPECT_FALSE(disk::AvailableSpace(Path("missing"), &untouched));
    // One variable serves for both outputs, so a write to either of them would show in the check
    // below.
    EXPECT_FALSE(disk::FileSystemSize(Path("missing"), &untouched, &untouched));
    EXPECT_EQ(untouched, 7u);
}
