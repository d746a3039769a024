// brevarn-update run as a program against a release published with the
// development key and served on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "tests/publish/publish_fixture.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace publish_test;

// The arguments are one string in which callers quote each value themselves, so '' stands for an
// empty argument.
TRun RunUpdateProgram(const std::string& arguments) {
    return RunProgram(UPDATE_PROGRAM, arguments);
}

// A failed ASSERT returns from this helper only, and the calling test runs on. The assertion also
// requires the helper to return void.
void PublishSmallRelease(const TTempFolder& temp) {
    WriteFile(temp / "program/Brevarn", "game program", 0755);
    // The first "data" is the source folder and the second belongs to the published name, so the
    // file is installed as data/text.txt.
    WriteFile(temp / "data/data/text.txt", "hello");
    publish::TReleaseOptions options = support::DevReleaseOptions(temp / "program", temp / "data", temp / "server");
    options.preset = 1;
    std::string error;
    ASSERT_TRUE(support::PublishDevRelease(options, &error)) << error;
}

TEST(UpdateProgram, WrongArgumentsEndWithUsageAndExitStatus3) {
    // No argument, one, an empty URL, an empty folder and one argument too many. Status 3 keeps
    // wrong usage apart from a failed update, which ends with 1.
    for (const char* arguments : {"", "'http://127.0.0.1:9/launcher/'", "'' '/tmp/x'", "'http://127.0.0.1:9/' ''",
                                  "a b c"}) {
        SCOPED_TRACE(arguments);
        const TRun run = RunUpdateProgram(arguments);
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "usage: brevarn-update <base url> <install folder>\n");
    }
}

// Installs the release (the URL given without its final '/'), finds it up to
// date on the next run, and without a server on a fresh folder says why.
TEST(UpdateProgram, InstallsThenFindsUpToDateAndReportsAFailure) {
    TTempFolder temp;
    PublishSmallRelease(temp);
    support::TScriptedServer server(temp / "server");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    std::string url = server.url("/launcher/");
    ASSERT_EQ(url.back(), '/');
    // The first run gets the URL without its final slash and the later runs with it, so both
    // spellings are covered.
    url.pop_back();
    const std::string install = temp / "install";

    const TRun first = RunUpdateProgram("'" + url + "' '" + install + "'");
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_EQ(first.out.find("FAILED"), std::string::npos) << first.out;
    EXPECT_EQ(ReadFile(install + "/Brevarn"), "game program");
    EXPECT_EQ(ReadFile(install + "/data/text.txt"), "hello");

    const TRun second = RunUpdateProgram("'" + url + "/' '" + install + "'");
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_EQ(ReadFile(install + "/Brevarn"), "game program");

    server.stop();
    // A fresh folder is used because the expected message says that the game is not installed yet.
    const TRun offline = RunUpdateProgram("'" + url + "/' '" + (temp / "fresh") + "'");
    EXPECT_EQ(offline.exitCode, 1) << offline.out << offline.err;
    const std::string lastLine =
        "\nFAILED: Brevarn could not connect to its update server, and the game is not installed yet. Please "
        "check your internet connection.\n";
    // Must stop the test when the output is too short, or the unsigned subtraction below would
    // wrap and substr would throw.
    ASSERT_GE(offline.out.size(), lastLine.size()) << offline.out;
    EXPECT_EQ(offline.out.substr(offline.out.size() - lastLine.size()), lastLine);
}

}  // namespace
