/*
 * Checks which names the publisher accepts into a release, how it prints odd ones in messages, and
 * what it collects from a source folder. The name cases are tables of strings passed straight to
 * CheckName, with a part of the expected reason beside each refused one. The folder cases build a
 * small tree in a temporary folder and compare the result of ListSource field by field.
 */
#include "tools/publish/source_tree.h"

#include <gtest/gtest.h>

#include "tests/publish/publish_fixture.h"

namespace {

using namespace publish_test;

// Mostly near misses of the refused names: "..." is not "..", "a.older" does not end in ".old",
// and "update" is reserved only as the first component, so "a/update/b" passes.
TEST(CheckName, AcceptsWhatTheLauncherInstallsAsNamed) {
    const char* accepted[] = {
        "a", "a/b/c", ".hidden", "a/.b", "...", "a/.../b", "with space", "Brevarn", "a.old/b", "a.older", "old", "updates/a", "a/update/b", "launcher/BrevarnLauncher",
    };
    for (const char* name : accepted) {
        std::string reason;
        EXPECT_TRUE(publish::CheckName(name, &reason)) << name << ": " << reason;
    }
}

TEST(CheckName, RefusesWhatTheLauncherWouldRefuseOrInstallElsewhere) {
    struct TCase {
        // A std::string, so that a name can hold a NUL byte: "nul\0byte" is passed with its length
        // of 8 and would end after "nul" as a plain C string.
        std::string name;
        const char* reason;
    };
    // The reason tells the rules apart: broken UTF-8 is refused as such, while well-formed text
    // beyond ASCII gets its own reason. "UPDATE/x" shows that the state folder is matched without
    // regard to case.
    const TCase cases[] = {
        {"", "empty"},
        {"a:b", "\":\""},
        {"c:/x", "\":\""},
        {".", "\".\" or \"..\" component"},
        {"..", "\".\" or \"..\" component"},
        {"a/./b", "\".\" or \"..\" component"},
        {"a/../b", "\".\" or \"..\" component"},
        {"a/..", "\".\" or \"..\" component"},
        {"/a", "empty, \".\""},
        {"a/", "empty, \".\""},
        {"a//b", "empty, \".\""},
        {"a\\b", "folder separator"},
        {"\xff", "not valid UTF-8"},
        {"a\xc3", "not valid UTF-8"},              // cut short
        {"\xc0\xaf", "not valid UTF-8"},           // overlong "/"
        {"\xed\xa0\x80", "not valid UTF-8"},       // a surrogate
        {"\xf4\x90\x80\x80", "not valid UTF-8"},   // above U+10FFFF
        {"\xe2\x82", "not valid UTF-8"},
        {"\x80", "not valid UTF-8"},
        {"\xc3\xa9t\xc3\xa9/\xe2\x82\xac", "non-ASCII"},
        {"\xf0\x9f\x98\x80", "non-ASCII"},
        {"tab\there", "control character"},
        {std::string("nul\0byte", 8), "control character"},
        {"del\x7f", "control character"},
        {"a.old", "\".old\""},
        {"maps/b.old", "\".old\""},
        {"update", "state folder"},
        {"update/package.json", "state folder"},
        {"UPDATE/x", "state folder"},
    };
    for (const TCase& c : cases) {
        std::string reason;
        EXPECT_FALSE(publish::CheckName(c.name, &reason)) << c.name;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
    }
}

TEST(PrintableName, ShowsBadBytesAndControlBytesAsEscapes) {
    EXPECT_EQ(publish::PrintableName("plain/\xc3\xa9"), "plain/\xc3\xa9");
    // The literal is split because "\xffb" would be read as a single, too large hex escape.
    EXPECT_EQ(publish::PrintableName("a\xff" "b"), "a\\xffb");
    EXPECT_EQ(publish::PrintableName("new\nline\x7f"), "new\\x0aline\\x7f");
}

TEST(ListSource, ListsRegularFilesBytewiseWithSizesAndExecuteBits) {
    TTempFolder temp;
    WriteFile(temp / "a.txt", "12345");
    WriteFile(temp / "a/b", "", 0710);
    WriteFile(temp / "B", "x", 0755);
    WriteFile(temp / "a/c/d", "xy", 0640);
    // Execute permission for others alone is enough to count as executable, as is owner and group
    // in 0710.
    WriteFile(temp / "a/c/e", "", 0001);
    // Folders are not listed themselves, so an empty one leaves no trace in the result.
    fs::create_directories(temp / "empty/folder");

    std::vector<publish::TSourceFile> files;
    std::string error;
    // The slash at the end of the source folder must not show up doubled in the paths compared
    // below.
    ASSERT_TRUE(publish::ListSource(temp.path() + "/", &files, &error)) << error;
    struct TExpected {
        const char* name;
        uint64_t size;
        bool executable;
    };
    // Whole names are compared by byte: "B" (0x42) sorts before "a" (0x61), and "a.txt" before
    // "a/b" because "." (0x2e) is below "/" (0x2f).
    const TExpected expected[] = {
        {"B", 1, true}, {"a.txt", 5, false}, {"a/b", 0, true}, {"a/c/d", 2, false}, {"a/c/e", 0, true},
    };
    ASSERT_EQ(files.size(), std::size(expected));
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].name, expected[i].name);
        EXPECT_EQ(files[i].path, temp / expected[i].name);
        EXPECT_EQ(files[i].size, expected[i].size) << files[i].name;
        EXPECT_EQ(files[i].executable, expected[i].executable) << files[i].name;
    }
}

TEST(ListSource, RefusesAFileAsTheSourceFolder) {
    TTempFolder temp;
    WriteFile(temp / "file", "x");
    std::vector<publish::TSourceFile> files;
    std::string error;
    EXPECT_FALSE(publish::ListSource(temp / "file", &files, &error));
    EXPECT_EQ(error, temp / "file" + ": not a folder");
}

}  // namespace
