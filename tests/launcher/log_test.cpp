#include "launcher/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QString>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/disk.h"
#include "tests/launcher/launcher_test_support.h"

namespace {

using launcher_test::ReadFile;
using launcher_test::SplitLines;
using launcher_test::TTempFolder;

// Splits a log line into its time stamp (without the blank) and message;
// false when the line does not start with "dddd-dd-dd dd:dd:dd ".
bool SplitStamp(const std::string& line, std::string* stamp, std::string* message) {
    static const std::string PATTERN = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < PATTERN.size()) {
        return false;
    }
    for (size_t i = 0; i < PATTERN.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (PATTERN[i] == 'd' ? !digit : line[i] != PATTERN[i]) {
            return false;
        }
    }
    *stamp = line.substr(0, PATTERN.size() - 1);
    *message = line.substr(PATTERN.size());
    return true;
}

std::string Now() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toStdString();
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(folder.path() + "/update");
        file = folder.path() + "/update/launcher.log";
    }
    void TearDown() override { launcher::SetLogPath(L""); }

    // The engine path in the form start-up gives it.
    std::wstring LogPath() const { return folder.wide() + L"\\update\\launcher.log"; }

    TTempFolder folder;
    std::string file;
};

TEST_F(LogTest, LinesAreStampedAndKeepTheMessage) {
    launcher::SetLogPath(LogPath());
    const std::string before = Now();
    launcher::WriteLog("first");
    launcher::WriteLog("");
    launcher::WriteLog("two\nlines");
    launcher::WriteLog("caf\xc3\xa9 \xff");
    launcher::WriteLog(std::string("cut\0off", 7));
    const std::string after = Now();

    const std::string text = ReadFile(file);
    ASSERT_EQ(text.find('\r'), std::string::npos);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = SplitLines(text);
    // (stamped, text): a message with a line feed continues unstamped.
    const std::vector<std::pair<bool, std::string>> expected = {
        {true, "first"}, {true, ""}, {true, "two"}, {false, "lines"}, {true, "caf\xc3\xa9 \xff"}, {true, "cut"},
    };
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        if (!expected[i].first) {
            EXPECT_EQ(lines[i], expected[i].second);
            continue;
        }
        std::string stamp;
        std::string message;
        ASSERT_TRUE(SplitStamp(lines[i], &stamp, &message));
        EXPECT_EQ(message, expected[i].second);
        // Local time: the stamp lies between the clock readings around the
        // calls (the pattern sorts like the time it shows).
        EXPECT_LE(before, stamp);
        EXPECT_GE(after, stamp);
    }
}

// A link planted where the log belongs would make every line land elsewhere,
// a hard link would append to the player's file, a FIFO would block the start
// for good, a folder would keep the log from ever being written: the name is
// the log's own, so whatever stands there is removed and the log begun anew.
TEST_F(LogTest, WhatStandsAtItsNameIsReplacedNeverWrittenThrough) {
    namespace fs = std::filesystem;
    const std::string outside = folder.path() + "/outside.txt";
    const std::vector<std::pair<const char*, std::function<void()>>> plants = {
        {"link", [&] { fs::create_symlink(outside, file); }},
        {"hard link", [&] { fs::create_hard_link(outside, file); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }},
        {"folder", [&] { launcher_test::WriteFile(file + "/inside.txt", "planted"); }},
    };
    for (const auto& [name, plant] : plants) {
        SCOPED_TRACE(name);
        launcher_test::WriteFile(outside, "outside\n");
        plant();
        launcher::SetLogPath(LogPath());
        launcher::WriteLog("line");
        EXPECT_EQ(ReadFile(outside), "outside\n");
        EXPECT_EQ(fs::hard_link_count(outside), 1u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        const std::vector<std::string> lines = SplitLines(ReadFile(file));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" line"), std::string::npos);
        fs::remove_all(file);
    }
}

TEST_F(LogTest, NothingIsWrittenWithoutPath) {
    launcher::WriteLog("before the path");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() + "/update"));
    launcher::SetLogPath(LogPath());
    launcher::WriteLog("after the path");
    const std::vector<std::string> lines = SplitLines(ReadFile(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after the path"), std::string::npos);
}

TEST_F(LogTest, MissingFolderIsNotCreated) {
    std::filesystem::remove(folder.path() + "/update");
    launcher::SetLogPath(LogPath());
    launcher::WriteLog("lost");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(LogTest, AppendsAndStartsAnewAfterDeletion) {
    launcher_test::WriteFile(file, "kept\n");
    launcher::SetLogPath(LogPath());
    launcher::WriteLog("one");
    std::vector<std::string> lines = SplitLines(ReadFile(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "kept");

    std::filesystem::remove(file);
    launcher::WriteLog("two");
    lines = SplitLines(ReadFile(file));
    ASSERT_EQ(lines.size(), 1u);
    std::string stamp;
    std::string message;
    ASSERT_TRUE(SplitStamp(lines[0], &stamp, &message));
    EXPECT_EQ(message, "two");
}

// Lines far longer than a stream buffer reach the file in several writes, so
// only the lock keeps the two threads' lines apart.
TEST_F(LogTest, TwoThreadsWriteWholeLines) {
    launcher::SetLogPath(LogPath());
    constexpr int LINES = 200;
    constexpr size_t WIDTH = 20000;
    auto writer = [](char mark) {
        for (int i = 0; i < LINES; ++i) {
            launcher::WriteLog(std::string(1, mark) + std::to_string(i) + " " + std::string(WIDTH, mark));
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    const std::vector<std::string> lines = SplitLines(ReadFile(file));
    ASSERT_EQ(lines.size(), 2u * LINES);
    int next[2] = {0, 0};
    for (const std::string& line : lines) {
        std::string stamp;
        std::string message;
        ASSERT_TRUE(SplitStamp(line, &stamp, &message)) << line.substr(0, 80);
        const char mark = message.empty() ? '?' : message[0];
        ASSERT_TRUE(mark == 'a' || mark == 'b') << message.substr(0, 80);
        int& expectedIndex = next[mark - 'a'];
        const std::string head = std::string(1, mark) + std::to_string(expectedIndex) + " ";
        ASSERT_EQ(message, head + std::string(WIDTH, mark)) << message.substr(0, 80);
        ++expectedIndex;
    }
    EXPECT_EQ(next[0], LINES);
    EXPECT_EQ(next[1], LINES);
}

}  // namespace
