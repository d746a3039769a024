// plugin::CheckImage on a real library and on the ways a library file
// arrives damaged: cut short (which the loader would map anyway and which
// would then kill the process with SIGBUS), garbage, empty, a pipe, a folder.
#include "platform/plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

std::string Library() {
    return support::ReadFile(BREVARN_STRANGER_PART_PATH);
}

struct TImageRow {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* refusal;  // a piece of the reason, or nullptr when the file is usable
};

const TImageRow IMAGE_ROWS[] = {
    {"library", [](const std::string& path) { support::WriteFile(path, Library()); }, nullptr},
    {"library with bytes after it",
     [](const std::string& path) { support::WriteFile(path, Library() + std::string(5000, 'x')); }, nullptr},
    // Its code lies after its first page, whatever the build; a cut among a
    // sanitized build's debugging sections, which are never mapped, would
    // leave a usable library.
    {"cut after its first page",
     [](const std::string& path) { support::WriteFile(path, Library().substr(0, 4096)); }, "cut short"},
    {"cut to its first 64 bytes", [](const std::string& path) { support::WriteFile(path, Library().substr(0, 64)); },
     "damaged or cut short"},
    {"garbage", [](const std::string& path) { support::WriteFile(path, std::string(100000, '\x7f')); },
     "not a library"},
    {"empty", [](const std::string& path) { support::WriteFile(path, ""); }, "too short"},
    {"missing", [](const std::string&) {}, "No such file"},
    {"pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a file"},
    {"folder", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "not a file"},
};

TEST(PluginCheckImage, TellsAUsableLibraryFromDamagedFiles) {
    for (const TImageRow& row : IMAGE_ROWS) {
        SCOPED_TRACE(row.name);
        support::TTempFolder folder;
        const std::string path = folder.path() + "/part.so";
        row.make(path);
        std::string error;
        const bool usable = plugin::CheckImage(disk::Wide(path), &error);
        if (row.refusal == nullptr) {
            EXPECT_TRUE(usable) << error;
        } else {
            EXPECT_FALSE(usable);
            EXPECT_NE(error.find(row.refusal), std::string::npos) << error;
            EXPECT_EQ(error.rfind(path, 0), 0u) << error;
        }
    }
}

TEST(PluginFindEntry, FindsWhatALibraryExports) {
    void* value = nullptr;
    std::string error;
    ASSERT_TRUE(
        plugin::FindEntry(disk::Wide(BREVARN_STRANGER_PART_PATH), "BrevarnLauncherWindowInterface", &value, &error))
        << error;
    EXPECT_EQ(*static_cast<const int*>(value), 999);
    EXPECT_FALSE(plugin::FindEntry(disk::Wide(BREVARN_STRANGER_PART_PATH), "NoSuchName", &value, &error));
    EXPECT_NE(error.find("has no NoSuchName"), std::string::npos) << error;
}

}  // namespace
