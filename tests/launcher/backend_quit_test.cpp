// Quitting while a run is stuck in a download: the process ends at once with
// exit code 0, without waiting for the worker, without touching the destroyed
// backend (the sanitizer builds run this too) and without a torn file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/served_release.h"

namespace {

namespace fs = std::filesystem;
using launcher_test::ReadFile;
using launcher_test::RunProcess;
using launcher_test::SplitLines;
using launcher_test::TServedRelease;
using launcher_test::TTempFolder;

TEST(BackendQuitTest, QuitDuringAStalledDownloadEndsTheProcessAtOnce) {
    TServedRelease release;
    std::string noise(1 << 20, '\0');
    unsigned state = 12345;
    for (char& byte : noise) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    release.program("Game", "#!/bin/sh\n", true);
    release.program("big.pak", noise);
    release.gameData("world.pak", "world");
    release.publish("1.0", "Game");
    const std::string address = release.programFileAddress("big.pak");
    ASSERT_FALSE(address.empty());
    support::TScriptedAnswer stall;
    stall.kind = support::TScriptedAnswer::STALL;
    stall.body = release.published(address);
    release.script(address, stall);

    TTempFolder scratch;
    const std::string install = scratch.path() + "/install";
    const auto result = RunProcess(BREVARN_QUIT_PROBE, {BREVARN_QUIT_PROBE, release.baseUrl(), install}, nullptr);
    const long long ended = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    ASSERT_TRUE(result.out.starts_with("quitting ")) << result.out;
    const double seconds = static_cast<double>(ended - std::stoll(result.out.substr(9))) / 1e9;
    // The stalled download would hold the worker for libcurl's 30-second
    // low-speed limit; the process must not wait for it.
    EXPECT_LT(seconds, 5.0);
    RecordProperty("quit_to_exit_ms", std::to_string(static_cast<int>(seconds * 1000)));
    EXPECT_TRUE(result.err.empty()) << result.err;

    // Nothing half-written under a final name, and every log line whole.
    EXPECT_FALSE(fs::exists(install + "/big.pak"));
    const std::string log = ReadFile(install + "/update/launcher.log");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.ends_with("\n"));
    for (const std::string& line : SplitLines(log)) {
        EXPECT_EQ(line.size() >= 20 ? line[4] : ' ', '-') << line;
    }
}

}  // namespace
