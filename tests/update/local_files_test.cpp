/*
 * Checks how names from a manifest become local paths, how files are hashed and compared with a
 * manifest, and which folder entries a walk may follow. The tests that touch the disk share a
 * fixture holding one temporary folder in two spellings. Test files are created through the native
 * spelling with forward slashes, and most calls under test get the wide one with backslashes, so
 * both must name the same folder.
 */
#include "update/local_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

// SHA-256 known answers: FIPS 180-4 example "abc", and the empty message.
const std::string SHA_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string SHA_EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct TPathCase {
    std::wstring folder;
    std::string name;
    std::wstring expected;  // empty: refused
};

// Either slash separates parts, and each part is judged alone: "a..b" and "..." pass, while a part
// that is exactly "." or ".." refuses the whole name. Empty parts are refused too, which covers
// leading, trailing and doubled slashes. Bytes widen one to one without UTF-8 decoding, so the two
// bytes C3 A9 become two characters.
TEST(LocalPath, MapsNamesAndRefusesThoseThatLeaveTheFolder) {
    const TPathCase cases[] = {
        {L"/i", "a/b/c", L"/i\\a\\b\\c"},
        {L"/i", "a\\b\\c", L"/i\\a\\b\\c"},
        {L"/i", "a\\b/c.txt", L"/i\\a\\b\\c.txt"},
        {L"/i", ".hidden/...", L"/i\\.hidden\\..."},
        {L"/i", "a..b/..c", L"/i\\a..b\\..c"},
        {L"/i", "caf\xe9", std::wstring(L"/i\\caf") + wchar_t(0xE9)},
        {L"/i", "\xc3\xa9", std::wstring(L"/i\\") + wchar_t(0xC3) + wchar_t(0xA9)},
        {L"/i/", "a", L"/i/\\a"},
        {L"", "a", L"\\a"},
        {L"/i", "", L""},
        {L"/i", "/a", L""},
        {L"/i", "\\a", L""},
        {L"/i", "C:/a", L""},
        {L"/i", "a/b:c", L""},
        {L"/i", "..", L""},
        {L"/i", ".", L""},
        {L"/i", "a/../b", L""},
        {L"/i", "a\\..", L""},
        {L"/i", "a/./b", L""},
        {L"/i", "a//b", L""},
        {L"/i", "a/\\b", L""},
        {L"/i", "a/", L""},
        {L"/i", "a\\", L""},
        // A NUL byte would cut the native path short: "a\0b" would be "a",
        // and "..\0x" would be "..".
        {L"/i", std::string("a\0b", 3), L""},
        {L"/i", std::string("..\0x", 4), L""},
        {L"/i", std::string("a/b\0", 4), L""},
        {L"/i", std::string("\0", 1), L""},
    };
    for (const TPathCase& c : cases) {
        EXPECT_EQ(update::LocalPath(c.folder, c.name), c.expected) << c.name;
    }
}

class TFolderTest : public testing::Test {
protected:
    void SetUp() override {
        native = temp.path();
        folder = temp.wide();
    }
    // One test writes a file beside the temporary folder, not in it, so it has to be removed by
    // its own path. For the other tests the path does not exist, and remove then just returns
    // false.
    void TearDown() override { std::filesystem::remove(native + "-escape"); }

    // Names may hold a subfolder that no test creates first, as "sub/ok" does, so this relies on
    // WriteFile to make it.
    void Write(const std::string& name, const std::string& content) { support::WriteFile(native + "/" + name, content); }

    support::TTempFolder temp;
    std::string native;
    std::wstring folder;
};

TEST_F(TFolderTest, Sha256FileHashesWholeFiles) {
    // One byte past two buffers' worth, so the last read is a short one.
    std::string large(2 * 1048576 + 1, '\0');
    // Each byte depends on its position: byte 0 is 0, byte 1 is 131 and byte 4096 is 1. The hash
    // expected below belongs to this formula and this length, so changing either one needs a new
    // hash.
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 131 + (i >> 12));
    }
    const struct {
        std::string content;
        std::string hash;
    } cases[] = {
        {"", SHA_EMPTY},
        {"abc", SHA_ABC},
        // As sha256sum gives it for these bytes.
        {large, "c34480b255435798329bbacd71e3a09dc2537cca4e0a01ed56f5cfb856ecf902"},
    };
    for (const auto& c : cases) {
        Write("f", c.content);
        std::string hash;
        // Starts at a value that no case expects, so the 0 of the empty file has to be really
        // written.
        unsigned long long size = 99;
        ASSERT_TRUE(update::Sha256File(folder + L"\\f", &hash, &size)) << c.content.size();
        EXPECT_EQ(hash, c.hash);
        EXPECT_EQ(size, c.content.size());
    }
}

// A folder is tried besides a missing path because a POSIX system can open a folder for reading
// and fail only at the first read. The outputs must therefore stay unset until the whole read has
// succeeded.
TEST_F(TFolderTest, Sha256FileLeavesOutputsAloneOnFailure) {
    std::filesystem::create_directory(native + "/dir");
    for (const std::wstring& path : {folder + L"\\missing", folder + L"\\dir"}) {
        std::string hash = "before";
        unsigned long long size = 7;
        EXPECT_FALSE(update::Sha256File(path, &hash, &size));
        EXPECT_EQ(hash, "before");
        EXPECT_EQ(size, 7u);
    }
}

update::TFile Listed(const std::string& name, uint64_t size, const std::string& hash) {
    update::TFile file;
    file.localfile = name;
    // The url follows from the name, so a test can tell that a returned record was copied whole
    // and not just by its name.
    file.url = "u/" + name;
    file.unpackedsize = size;
    file.unpackedhash = hash;
    return file;
}

TEST_F(TFolderTest, FilesToUpdateReturnsMissingAndDifferentFilesInListOrder) {
    Write("sub/ok", "abc");
    Write("same-size", "abd");
    Write("wrong-size", "abcd");
    Write("empty", "");
    Write("upper", "abc");
    std::filesystem::create_directory(native + "/folder");
    // Exists right outside the install folder, but the name is refused.
    const std::string escape = "../" + std::filesystem::path(native).filename().string() + "-escape";
    Write(escape, "abc");

    update::TManifest manifest;
    manifest.files = {
        Listed("sub/ok", 3, SHA_ABC),
        Listed("missing", 3, SHA_ABC),
        Listed("same-size", 3, SHA_ABC),
        Listed("wrong-size", 3, SHA_ABC),
        Listed("empty", 0, SHA_EMPTY),
        Listed("upper", 3, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
        Listed("folder", 0, SHA_EMPTY),
        Listed(escape, 9, SHA_ABC),
        Listed("missing/", 3, SHA_ABC),
    };
    // The quick check stops at presence and size, so "same-size" passes it with "abd" in place of
    // "abc"; only the full check hashes. "upper" has the right content, but hashes are compared as
    // text and the computed one is lower case. A folder never counts as the listed file, even with
    // size 0. The refused names appear in neither result, although the escaping one is listed with
    // 9 bytes and holds 3, which would count as different if it were followed.
    const struct {
        bool quick;
        std::vector<std::string> expected;
    } cases[] = {
        {true, {"missing", "wrong-size", "folder"}},
        {false, {"missing", "same-size", "wrong-size", "upper", "folder"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const update::TFile& file : update::FilesToUpdate(manifest, folder, c.quick)) {
            names.push_back(file.localfile);
            EXPECT_EQ(file.url, "u/" + file.localfile);
        }
        EXPECT_EQ(names, c.expected) << (c.quick ? "quick" : "full");
    }
}


// One row per kind of entry a walk of the install folder meets; only plain
// files and folders, by names that join to where they are, may be followed.
TEST_F(TFolderTest, FollowableEntriesLeaveOutLinksAndNamesHoldingABackslash) {
    namespace fs = std::filesystem;
    enum class TKind { FILE, FOLDER, LINK_TO_FILE, LINK_TO_FOLDER, DANGLING_LINK };
    const struct {
        const char* name;
        TKind kind;
        bool followed;
    } rows[] = {
        {"plain.txt", TKind::FILE, true},
        {"sub", TKind::FOLDER, true},
        {".hidden", TKind::FILE, true},
        {"to-file", TKind::LINK_TO_FILE, false},
        {"to-folder", TKind::LINK_TO_FOLDER, false},
        {"nowhere", TKind::DANGLING_LINK, false},
        {"odd\\name.txt", TKind::FILE, false},
        {"..\\..", TKind::FOLDER, false},
        {"back\\link", TKind::LINK_TO_FOLDER, false},
    };
    // The link targets exist but lie outside the walked folder, so a walk that followed the links
    // would succeed and leave the folder, and the targets add no entries of their own.
    fs::create_directories(native + "/elsewhere");
    std::ofstream(native + "/elsewhere/target") << "t";
    const std::string walked = native + "/walked";
    fs::create_directories(walked);
    for (const auto& row : rows) {
        const std::string path = walked + "/" + row.name;
        switch (row.kind) {
            // A backslash is an ordinary character in a POSIX name, so "odd\name.txt" is one file
            // here. Joined into a wide path it would read as a folder "odd" holding "name.txt", a
            // different place.
            case TKind::FILE: std::ofstream(path) << "x"; break;
            case TKind::FOLDER: fs::create_directories(path); break;
            case TKind::LINK_TO_FILE: fs::create_symlink(native + "/elsewhere/target", path); break;
            case TKind::LINK_TO_FOLDER: fs::create_directory_symlink(native + "/elsewhere", path); break;
            case TKind::DANGLING_LINK: fs::create_symlink(native + "/no-such-file", path); break;
        }
    }

    std::map<std::string, bool> followed;  // name -> listed as a folder
    for (const disk::TEntry& entry : update::FollowableEntries(disk::Wide(walked))) {
        EXPECT_FALSE(entry.link) << disk::Utf8(entry.name);
        followed[disk::Utf8(entry.name)] = entry.folder;
    }
    for (const auto& row : rows) {
        EXPECT_EQ(followed.count(row.name), row.followed ? 1u : 0u) << row.name;
        if (row.followed) {
            // Looked up only for rows that should be listed, because operator[] adds a missing key
            // and would upset the count below.
            EXPECT_EQ(followed[row.name], row.kind == TKind::FOLDER) << row.name;
        }
    }
    EXPECT_EQ(followed.size(), 3u);
    EXPECT_TRUE(update::FollowableEntries(folder + L"\\missing").empty());
}

}  // namespace
