// Self-installation as the player meets it: a launcher bundle in a download
// folder, started as a process, hands over to its copy in the install folder.
// The bundled program is a stand-in with the launcher's start-up that leaves
// a mark where the real one would open its window.
#include "launcher/self_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/disk.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/loopback_socket.h"

namespace {

namespace fs = std::filesystem;
using launcher_test::LogMessages;
using launcher_test::ReadFile;
using launcher_test::RunProcess;
using launcher_test::SplitLines;
using launcher_test::TTempFolder;
using launcher_test::WriteFile;

const std::string EXECUTABLE = "BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher";

// Every path under root, relative to it, links not followed (the links of
// the copied bundle are skipped, so they are left out on both sides).
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_symlink()) {
            paths.insert(entry.path().lexically_relative(root).string());
        }
    }
    return paths;
}

class SelfInstallTest : public testing::Test {
protected:
    void SetUp() override {
        download = scratch.path() + "/Downloads";
        install = scratch.path() + "/Brevarn install";
        fs::create_directories(install);
        MakeBundle(download, "new");
    }

    // A bundle with the stand-in program, a resource, and a symbolic link
    // that the copy must skip.
    static void MakeBundle(const std::string& folder, const std::string& version) {
        const std::string program = folder + "/" + EXECUTABLE;
        fs::create_directories(fs::path(program).parent_path());
        fs::copy_file(BREVARN_SELF_INSTALL_PROBE, program, fs::copy_options::overwrite_existing);
        WriteFile(folder + "/BrevarnLauncher.app/Contents/Resources/version.txt", version);
        fs::create_directory_symlink("/etc", folder + "/BrevarnLauncher.app/Contents/etc-link");
    }

    launcher_test::TProcessResult Launch(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        return RunProcess(program, args, scratch.path().c_str());
    }

    // The mark lines, after waiting up to five seconds for `count` of them
    // (a started launcher runs on after the first one ended).
    std::vector<std::string> Marks(size_t count) {
        for (int i = 0; i < 500 && SplitLines(ReadFile(install + "/marks")).size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A start that should not have happened gets a moment to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return SplitLines(ReadFile(install + "/marks"));
    }


    std::string Installed() const { return install + "/launcher/" + EXECUTABLE; }
    std::string Downloaded() const { return download + "/" + EXECUTABLE; }

    TTempFolder scratch;
    std::string download;
    std::string install;
};

TEST_F(SelfInstallTest, CopiesTheBundleAndStartsTheCopyWithTheSameOptions) {
    const auto first = Launch(Downloaded(), {"--url", "http://127.0.0.1:9/a b", "--dir", install});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(Marks(1), std::vector<std::string>{"window " + fs::canonical(Installed()).string() +
                                                 "|--url http://127.0.0.1:9/a b/ --dir " + install});
    EXPECT_EQ(ReadFile(Installed()), ReadFile(BREVARN_SELF_INSTALL_PROBE));
    EXPECT_EQ(ReadFile(install + "/launcher/BrevarnLauncher.app/Contents/Resources/version.txt"), "new");
    EXPECT_FALSE(fs::exists(fs::symlink_status(install + "/launcher/BrevarnLauncher.app/Contents/etc-link")));
    EXPECT_EQ(LogMessages(install), std::vector<std::string>{"installed the launcher"});
}

// A relative --dir is settled against the working folder at start: the
// installed copy, which starts in its own folder, gets the absolute folder
// and works on the same install.
TEST_F(SelfInstallTest, RelativeFolderReachesTheCopyAbsolute) {
    const fs::path before = fs::current_path();
    fs::current_path(scratch.path());
    const auto first = Launch(Downloaded(), {"--dir", "Brevarn install"});
    fs::current_path(before);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(Marks(1), std::vector<std::string>{"window " + fs::canonical(Installed()).string() + "|--dir " +
                                                 install});
    EXPECT_EQ(LogMessages(install), std::vector<std::string>{"installed the launcher"});
}

TEST_F(SelfInstallTest, InstalledLauncherIsStartedAndNeverOverwritten) {
    MakeBundle(install + "/launcher", "old");
    const auto first = Launch(Downloaded(), {"--dir", install});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(Marks(1), std::vector<std::string>{"window " + fs::canonical(Installed()).string() + "|--dir " + install});
    EXPECT_EQ(ReadFile(install + "/launcher/BrevarnLauncher.app/Contents/Resources/version.txt"), "old");
    EXPECT_TRUE(LogMessages(install).empty());
}

TEST_F(SelfInstallTest, FailedCopyIsLoggedAndTheFirstLauncherGoesOn) {
    // A file where the launcher folder belongs (in an install, whose state
    // folder holds a log): no copy can succeed, even for a user whom file modes do
    // not stop.
    WriteFile(install + "/update/launcher.log", "");
    WriteFile(install + "/launcher", "in the way");
    const auto first = Launch(Downloaded(), {"--dir", install});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(Marks(1), std::vector<std::string>{"window " + fs::canonical(Downloaded()).string() + "|--dir " + install});
    EXPECT_EQ(LogMessages(install), std::vector<std::string>{"the launcher could not be copied into the install folder"});
}

TEST_F(SelfInstallTest, LauncherOutsideABundleOrInItsPlaceShowsItsOwnWindow) {
    const auto loose = Launch(BREVARN_SELF_INSTALL_PROBE, {"--dir", install});
    EXPECT_EQ(loose.exitCode, 0) << loose.err;
    EXPECT_FALSE(fs::exists(install + "/launcher"));

    MakeBundle(install + "/launcher", "old");
    const auto placed = Launch(Installed(), {"--dir", install});
    EXPECT_EQ(placed.exitCode, 0) << placed.err;
    EXPECT_EQ(Marks(2), (std::vector<std::string>{
                            "window " + fs::canonical(BREVARN_SELF_INSTALL_PROBE).string() + "|--dir " + install,
                            "window " + fs::canonical(Installed()).string() + "|--dir " + install}));
    EXPECT_TRUE(LogMessages(install).empty());
}

TEST_F(SelfInstallTest, NoInstallScreenshotAndHeadlessNeitherCopyNorStart) {
    int port = 0;
    const int refusing = BindLoopbackSocket(&port);
    ASSERT_GE(refusing, 0);
    struct TCase {
        std::vector<std::string> args;
        int exitCode;
        bool window;
    };
    const TCase cases[] = {
        {{"--no-install"}, 0, true},
        {{"--screenshot", scratch.path() + "/shot.png"}, 0, true},
        {{"--headless", "--url", "http://127.0.0.1:" + std::to_string(port) + "/launcher/"}, 0, false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.args[0]);
        fs::remove(install + "/marks");
        std::vector<std::string> args = test.args;
        args.push_back("--dir");
        args.push_back(install);
        const auto result = Launch(Downloaded(), args);
        EXPECT_NE(result.exitCode, -1) << result.err;
        const std::vector<std::string> marks = Marks(test.window ? 1 : 0);
        EXPECT_EQ(marks.size(), test.window ? 1u : 0u);
        if (test.window) {
            EXPECT_TRUE(marks[0].starts_with("window " + fs::canonical(Downloaded()).string() + "|")) << marks[0];
        }
        EXPECT_FALSE(fs::exists(install + "/launcher"));
        for (const std::string& line : LogMessages(install)) {
            EXPECT_NE(line, "installed the launcher");
            EXPECT_NE(line, "the launcher could not be copied into the install folder");
        }
    }
    ::close(refusing);
}

// What an interrupted self-installation leaves, at each step of the copy,
// and a planted link: the next start from the download folder removes the
// leftovers, completes the installed bundle and writes nothing outside.
TEST_F(SelfInstallTest, LeftoversAndPlantedLinksAreReplacedNeverFollowed) {
    const std::string bundle = install + "/launcher/BrevarnLauncher.app";
    const std::string outside = scratch.path() + "/outside";
    WriteFile(download + "/BrevarnLauncher.app/Contents/Info.plist", "new plist");
    struct TCase {
        const char* name;
        std::vector<std::string> files;  // below the install folder
        std::string plistLink;           // Info.plist of the installed bundle links to this file
        bool bundleLink;                 // the installed bundle is a link to a complete bundle outside
    };
    const TCase cases[] = {
        {"a temporary copy cut short", {"launcher/BrevarnLauncher.app.part-x1Y2z3/Contents/Info.plist"}, "", false},
        {"a bundle without its executable", {"launcher/BrevarnLauncher.app/Contents/Resources/version.txt"}, "",
         false},
        {"the old bundle moved aside, the new one not yet in place",
         {"launcher/BrevarnLauncher.app.part-a1B2c3/" + EXECUTABLE.substr(20)}, "", false},
        {"a planted link to a file outside", {"launcher/BrevarnLauncher.app/Contents/Resources/version.txt"},
         outside + "/victim.plist", false},
        {"the bundle a link to one outside", {}, "", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::remove_all(outside);
        WriteFile(install + "/update/launcher.log", "");
        fs::create_directories(outside);
        WriteFile(outside + "/victim.plist", "the player's");
        for (const std::string& file : c.files) {
            WriteFile(install + "/" + file, "left");
        }
        if (!c.plistLink.empty()) {
            fs::create_symlink(c.plistLink, bundle + "/Contents/Info.plist");
        }
        if (c.bundleLink) {
            MakeBundle(outside, "outside");
            fs::create_directories(install + "/launcher");
            fs::create_directory_symlink(outside + "/BrevarnLauncher.app", bundle);
        }
        const std::set<std::string> outsideBefore = Tree(outside);

        const auto first = Launch(Downloaded(), {"--dir", install});
        EXPECT_EQ(first.exitCode, 0) << first.err;
        EXPECT_EQ(Marks(1), std::vector<std::string>{"window " + fs::canonical(Installed()).string() + "|--dir " +
                                                     install});
        EXPECT_FALSE(fs::is_symlink(bundle));
        EXPECT_EQ(ReadFile(Installed()), ReadFile(BREVARN_SELF_INSTALL_PROBE));
        EXPECT_FALSE(fs::is_symlink(bundle + "/Contents/Info.plist"));
        EXPECT_EQ(ReadFile(bundle + "/Contents/Info.plist"), "new plist");
        EXPECT_EQ(ReadFile(bundle + "/Contents/Resources/version.txt"), "new");
        EXPECT_EQ(Tree(install + "/launcher"), Tree(download)) << "only the new bundle, no leftover";
        EXPECT_EQ(ReadFile(outside + "/victim.plist"), "the player's");
        EXPECT_EQ(Tree(outside), outsideBefore);
        EXPECT_EQ(LogMessages(install), std::vector<std::string>{"installed the launcher"});
        fs::remove(install + "/marks");
    }
}

TEST(CopyFolderTest, CopiesEverythingButLinksAndKeepsTargetExtras) {
    TTempFolder scratch;
    const std::string source = scratch.path() + "/source";
    const std::string target = scratch.path() + "/target";
    WriteFile(source + "/a.txt", "a");
    WriteFile(source + "/deep/er/b.bin", "b", 0755);
    fs::create_directories(source + "/empty");
    fs::create_symlink("a.txt", source + "/link-to-file");
    WriteFile(target + "/extra.txt", "stays");
    WriteFile(target + "/a.txt", "old");
    EXPECT_TRUE(launcher::CopyFolder(disk::Wide(source), disk::Wide(target)));
    EXPECT_EQ(ReadFile(target + "/a.txt"), "a");
    EXPECT_EQ(ReadFile(target + "/deep/er/b.bin"), "b");
    EXPECT_EQ(::access((target + "/deep/er/b.bin").c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_directory(target + "/empty"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target + "/link-to-file")));
    EXPECT_EQ(ReadFile(target + "/extra.txt"), "stays");

    EXPECT_FALSE(launcher::CopyFolder(disk::Wide(scratch.path() + "/missing"), disk::Wide(scratch.path() + "/t2")));
    EXPECT_TRUE(fs::is_directory(scratch.path() + "/t2"));
    // One failing entry fails the copy, but every other entry is attempted.
    WriteFile(source + "/z.txt", "z");
    WriteFile(scratch.path() + "/t3/deep", "a file where a folder belongs");
    EXPECT_FALSE(launcher::CopyFolder(disk::Wide(source), disk::Wide(scratch.path() + "/t3")));
    EXPECT_EQ(ReadFile(scratch.path() + "/t3/a.txt"), "a");
    EXPECT_EQ(ReadFile(scratch.path() + "/t3/z.txt"), "z");
}

// A folder named "..\\.." in the source would make the copy read and write
// two levels above the two folders.
TEST(CopyFolderTest, NamesHoldingABackslashAreSkipped) {
    TTempFolder scratch;
    const std::string source = scratch.path() + "/a/b/source";
    const std::string target = scratch.path() + "/c/d/target";
    WriteFile(source + "/..\\../planted.txt", "x");
    WriteFile(source + "/odd\\name.txt", "x");
    WriteFile(source + "/plain.txt", "p");
    fs::create_directories(scratch.path() + "/c/d");
    EXPECT_TRUE(launcher::CopyFolder(disk::Wide(source), disk::Wide(target)));
    EXPECT_EQ(ReadFile(target + "/plain.txt"), "p");
    EXPECT_FALSE(fs::exists(scratch.path() + "/c/planted.txt"));
    EXPECT_FALSE(fs::exists(target + "/..\\.."));
    EXPECT_FALSE(fs::exists(target + "/odd\\name.txt"));
}

}  // namespace
