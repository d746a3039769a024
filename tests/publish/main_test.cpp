// The command line of brevarn-publish, run as a program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "tests/publish/publish_fixture.h"

namespace {

using namespace publish_test;

struct TRun {
    int status = -1;
    std::string out;
    std::string err;
};

TRun RunTool(const TTempFolder& temp, const std::string& arguments) {
    std::string command = std::string("'") + PUBLISH_TOOL + "' " + arguments + " >'" + (temp / "stdout") + "' 2>'" +
                          (temp / "stderr") + "' </dev/null";
    TRun run;
    int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(temp / "stdout");
    run.err = ReadFile(temp / "stderr");
    return run;
}

TEST(PublishCommand, HelpNamesEveryCommand) {
    TTempFolder temp;
    for (const char* arguments : {"--help", "channel --help"}) {
        TRun run = RunTool(temp, arguments);
        EXPECT_EQ(run.status, 0);
        for (const char* command : {"keygen --out", "channel --key", "release --key", "--prune", "--preset"}) {
            EXPECT_NE(run.out.find(command), std::string::npos) << command;
        }
        EXPECT_EQ(run.err, "");
    }
}

TEST(PublishCommand, RefusesBadUsageWithExitStatus2) {
    struct TCase {
        const char* arguments;
        const char* message;
    };
    const TCase cases[] = {
        {"", "a command is needed"},
        {"publish", "unknown command: publish"},
        {"keygen", "keygen needs --out"},
        {"channel --key k --source s --out o --list l --stamp t", "channel needs --version"},
        {"release --key k --program p --game-data g --version 1", "release needs --root"},
        {"channel --bogus 1", "unknown option for channel: --bogus"},
        {"keygen --out a --prune", "unknown option for keygen: --prune"},
        {"channel --key", "--key needs a value"},
        {"channel --key a --key b", "--key is given twice"},
        {"channel --key k --source s --out o --list l --stamp t --version 1 --preset 10",
         "--preset 10: not a number from 0 to 9"},
        {"channel --key k --source s --out o --list l --stamp t --version 1 --preset=six",
         "--preset six: not a number from 0 to 9"},
        {"release --key k --program p --game-data g --root r --version 1 --jobs 0", "--jobs 0: not a number"},
    };
    for (const TCase& c : cases) {
        TTempFolder temp;
        TRun run = RunTool(temp, c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.arguments;
    }
}

TEST(PublishCommand, PublishesAChannelWithOneSummaryLineAndNoProgressOffATerminal) {
    TTempFolder temp;
    WriteFile(temp / "src/a", "alpha");
    WriteFile(temp / "src/dir/b", TextLike(40000, 1));
    WriteFile(temp / "src/empty", "");
    std::string arguments = "channel --key '" + DEV_KEY + "' --source '" + (temp / "src") + "' --out '" +
                            (temp / "out") + "' --list assets.json --stamp assets.json.sha256 --version 3 --preset=1";
    TRun run = RunTool(temp, arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, temp / "out" + ": 3 files, 3 packed, 0 reused, 0 pruned, list changed\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::exists(temp / "out/assets.json.sha256"));

    WriteFile(temp / "src/a", "changed");
    run = RunTool(temp, arguments + " --prune");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, temp / "out" + ": 3 files, 1 packed, 2 reused, 1 pruned, list changed\n");

    run = RunTool(temp, arguments);
    EXPECT_EQ(run.out, temp / "out" + ": 3 files, 0 packed, 3 reused, 0 pruned, list unchanged\n");
}

TEST(PublishCommand, PublishesAReleaseAndNamesTheFileOfAFailure) {
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game", 0755);
    WriteFile(temp / "data/a", "a");
    std::string arguments = "release --key '" + DEV_KEY + "' --program '" + (temp / "program") +
                            "' --game-data '" + (temp / "data") + "' --root '" + (temp / "root") +
                            "' --version 1 --executable Brevarn";
    TRun run = RunTool(temp, arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, temp / "root" + "/launcher/brevarn-mac-current: 1 files, 1 packed, 0 reused, 0 pruned, list changed\n" +
                           temp / "root" + "/launcher/assets-current: 1 files, 1 packed, 0 reused, 0 pruned, list changed\n");
    EXPECT_NE(ReadFile(temp / "root/launcher/brevarn-mac-current/package.json").find("\"executable\": \"Brevarn\","),
              std::string::npos);

    mkfifo((temp / "data/pipe").c_str(), 0644);
    run = RunTool(temp, arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "brevarn-publish: " + (temp / "data/pipe") +
                           ": not a regular file (only regular files and folders can be published)\n");
    EXPECT_EQ(run.out, "");
}

TEST(PublishCommand, KeygenWritesThreeFilesOnceAndThenRefuses) {
    TTempFolder temp;
    TRun run = RunTool(temp, "keygen --out '" + (temp / "studio") + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* suffix : {".pem", ".pub", ".pub.pem"}) {
        EXPECT_NE(run.out.find(temp / "studio" + suffix + ": "), std::string::npos) << run.out;
    }
    std::string key = ReadFile(temp / "studio.pem");
    run = RunTool(temp, "keygen --out '" + (temp / "studio") + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "brevarn-publish: " + (temp / "studio.pem") + ": already exists (keygen never overwrites a key)\n");
    EXPECT_EQ(ReadFile(temp / "studio.pem"), key);
}

}  // namespace
