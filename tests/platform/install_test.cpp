// install: locations, the bundle around an executable, and starting programs
// (a small recorder program tells what the started process received).
#include "platform/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(InstallPathTest, LauncherPathAppendsTheBundleExecutable) {
    EXPECT_EQ(install::LauncherPath(L"/games/Brevarn"),
              L"/games/Brevarn\\launcher\\BrevarnLauncher.app\\Contents\\MacOS\\BrevarnLauncher");
    EXPECT_EQ(install::LauncherPath(L"/games/"),
              L"/games/\\launcher\\BrevarnLauncher.app\\Contents\\MacOS\\BrevarnLauncher");
}

TEST(InstallPathTest, FolderOf) {
    struct TCase {
        std::wstring path;
        std::wstring folder;
    };
    const TCase cases[] = {
        {L"name", L"."},
        {L"", L"."},
        {L"/name", L"/"},
        {L"\\name", L"/"},
        {L"/", L"/"},
        {L"/a/b/c", L"/a/b"},
        {L"a\\b\\c", L"a\\b"},
        {L"/a\\b/c\\d", L"/a\\b/c"},
        {L"/a/b\\c/d", L"/a/b\\c"},
        {L"/a/b/", L"/a/b"},
        {L"/a//b", L"/a/"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(disk::Utf8(test.path));
        EXPECT_EQ(install::FolderOf(test.path), test.folder);
    }
}

TEST(InstallPathTest, BundleOf) {
    struct TCase {
        std::wstring path;
        std::wstring bundle;
    };
    const TCase cases[] = {
        {L"/Users/p/Downloads/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher",
         L"/Users/p/Downloads/BrevarnLauncher.app"},
        {L"/g\\launcher\\BrevarnLauncher.app\\Contents\\MacOS\\BrevarnLauncher",
         L"/g\\launcher\\BrevarnLauncher.app"},
        {L"X.app/Contents/MacOS/name", L"X.app"},
        {L"/usr/local/bin/BrevarnLauncher", L""},
        {L".app/Contents/MacOS/name", L""},
        {L"/X.APP/Contents/MacOS/name", L""},
        {L"/X.app/MacOS/name", L""},
        {L"", L""},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(disk::Utf8(test.path));
        EXPECT_EQ(install::BundleOf(test.path), test.bundle);
    }
}

TEST(InstallPathTest, ProgramPathIsThisTestResolved) {
    const std::wstring path = install::ProgramPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), L'/');
    EXPECT_EQ(fs::path(disk::Utf8(path)), fs::canonical("/proc/self/exe"));
}

TEST(InstallWordsTest, SplitsLikeTheForwardedLine) {
    struct TCase {
        std::wstring line;
        std::vector<std::string> words;
    };
    const TCase cases[] = {
        {L"--url \"a b\" --dir \"c\" ", {"--url", "a b", "--dir", "c"}},
        {L"", {}},
        {L"   ", {}},
        {L"\"\"", {""}},
        {L"x \"\" y", {"x", "", "y"}},
        {L"--updated", {"--updated"}},
        {L"a  b", {"a", "b"}},
        {L"\"open ended", {"open ended"}},
        {L"a\tb", {"a\tb"}},
        {L"pre\"mid dle\"post", {"premid dlepost"}},
        {L"j\u00F8rn \"\u00E9t\u00E9 1\"", {"j\xC3\xB8rn", "\xC3\xA9t\xC3\xA9 1"}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(disk::Utf8(test.line));
        EXPECT_EQ(install::SplitWords(test.line), test.words);
    }
}

// Waits for a child of this test to end; its exit status, or -1 when there
// is no child or it did not exit normally.
int WaitForChild() {
    int status = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
    }
    if (pid < 0 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

class InstallStartTest : public testing::Test {
protected:
    void SetUp() override {
        root = temp.path();
        record = root + "/record";
        ASSERT_EQ(::setenv("BREVARN_RECORD", record.c_str(), 1), 0);
    }
    void TearDown() override {
        ::unsetenv("BREVARN_RECORD");
    }

    // A copy of the recorder at `path` with the given mode.
    void PlaceRecorder(const std::string& path, fs::perms mode) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(BREVARN_ARGV_RECORDER, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, mode);
    }

    support::TTempFolder temp;
    std::string root;
    std::string record;
};

TEST_F(InstallStartTest, ChildGetsTheWordsTheFolderAndItsOwnSession) {
    const std::string program = root + "/bin dir/recorder";
    PlaceRecorder(program, fs::perms::owner_all);
    fs::create_directories(root + "/work place");
    // Mixed separators, as the launcher builds its paths.
    const std::wstring programPath = disk::Wide(root) + L"\\bin dir\\recorder";
    ASSERT_TRUE(install::Start(programPath, L"--url \"a b\" --dir \"c\" \"\"", disk::Wide(root) + L"\\work place"));
    EXPECT_EQ(WaitForChild(), 0);
    const std::string got = support::ReadFile(record);
    // The child leads a new session, so its group is its own, not ours.
    EXPECT_NE(got.find("cwd " + root + "/work place\n"), std::string::npos) << got;
    EXPECT_NE(got.find("session 1\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("group " + std::to_string(::getpgrp()) + "\n"), std::string::npos) << got;
    EXPECT_NE(got.find("argc 6\n[--url]\n[a b]\n[--dir]\n[c]\n[]\n"), std::string::npos) << got;
}

TEST_F(InstallStartTest, EmptyLineGivesOnlyTheProgramPath) {
    const std::string program = root + "/recorder";
    PlaceRecorder(program, fs::perms::owner_all);
    ASSERT_TRUE(install::Start(disk::Wide(program), L"", disk::Wide(root)));
    EXPECT_EQ(WaitForChild(), 0);
    const std::string got = support::ReadFile(record);
    EXPECT_TRUE(got.ends_with("argc 1\n")) << got;
}

TEST_F(InstallStartTest, ChildOutlivesTheStartingProcess) {
    // A go-between process starts the recorder and ends at once; the recorder
    // must still run to its end, in its own session, as the game does after
    // the launcher has quit.
    const std::string program = root + "/recorder";
    PlaceRecorder(program, fs::perms::owner_all);
    const pid_t between = ::fork();
    ASSERT_GE(between, 0);
    if (between == 0) {
        const bool started = install::Start(disk::Wide(program), L"after", disk::Wide(root));
        ::_exit(started ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(between, &status, 0), between);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    for (int i = 0; i < 500 && !fs::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string got = support::ReadFile(record);
    EXPECT_NE(got.find("session 1\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("argc 2\n[after]\n")) << got;
}

TEST_F(InstallStartTest, ProgramWithoutExecutePermissionStartsNothing) {
    const std::string program = root + "/recorder";
    PlaceRecorder(program, fs::perms::owner_read | fs::perms::owner_write);
    if (::access(program.c_str(), X_OK) == 0) {
        GTEST_SKIP() << "this user may execute any file";
    }
    EXPECT_FALSE(install::Start(disk::Wide(program), L"x", disk::Wide(root)));
    EXPECT_FALSE(install::Start(disk::Wide(root + "/missing"), L"", disk::Wide(root)));
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A program that cannot run is reported as such, with the system's reason,
// and leaves no child behind: the player must not be told the game started.
TEST_F(InstallStartTest, ProgramThatCannotRunIsReportedWithItsReason) {
    const std::string recorder = root + "/recorder";
    PlaceRecorder(recorder, fs::perms::owner_all);
    // An ELF header for a machine this is not (machine 0xBEEF, no such
    // architecture), a script whose interpreter is missing, and plain text.
    std::string foreign("\x7f" "ELF\x02\x01\x01", 7);
    foreign.resize(64, '\0');
    foreign[16] = 2;
    foreign[18] = static_cast<char>(0xEF);
    foreign[19] = static_cast<char>(0xBE);
    struct TCase {
        const char* name;
        std::string content;  // empty: the recorder
        std::string folder;   // working folder below root
        std::string reason;   // expected at the end of the error text
    };
    const TCase cases[] = {
        {"foreign", foreign, "", std::strerror(ENOEXEC)},
        {"no interpreter", "#!/no/such/interpreter\n", "", std::strerror(ENOENT)},
        {"text", "neither a script nor a binary", "", std::strerror(ENOEXEC)},
        {"recorder", "", "/no such folder", "cannot enter " + root + "/no such folder: " + std::strerror(ENOENT)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string program = recorder;
        if (!c.content.empty()) {
            program = root + "/" + c.name;
            std::ofstream(program, std::ios::binary) << c.content;
            fs::permissions(program, fs::perms::owner_all);
        }
        std::string error;
        EXPECT_FALSE(install::Start(disk::Wide(program), L"x", disk::Wide(root + c.folder), &error));
        EXPECT_EQ(error, program + ": " + c.reason);
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_FALSE(fs::exists(record));
    }
}

// A relative program path is the one below the caller's working folder,
// although the child changes into another folder before it starts it.
TEST_F(InstallStartTest, RelativeProgramIsTakenFromTheCallersFolder) {
    PlaceRecorder(root + "/bin/recorder", fs::perms::owner_all);
    fs::create_directories(root + "/elsewhere");
    const fs::path before = fs::current_path();
    fs::current_path(root);
    std::string error;
    const bool started = install::Start(L"bin/recorder", L"rel", disk::Wide(root + "/elsewhere"), &error);
    fs::current_path(before);
    ASSERT_TRUE(started) << error;
    EXPECT_EQ(WaitForChild(), 0);
    const std::string got = support::ReadFile(record);
    EXPECT_NE(got.find("cwd " + root + "/elsewhere\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("argc 2\n[rel]\n")) << got;
}

}  // namespace
