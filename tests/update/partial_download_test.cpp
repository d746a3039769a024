// The downloads on disk without a server: their names as built and read
// back, the record's text and file, the prefix hash, the file a download
// receives into, and which leftovers a run removes. The names outlive a
// launcher version (the next one continues what this one left), so their
// spelling is pinned here.
#include "update/partial_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "crypto/hash_text.h"

namespace {

namespace fs = std::filesystem;
using update::TDownloadFile;
using update::TDownloadRecord;

// Stands in for a SHA-256 in hex, 64 characters long; the tests need its form, not a real digest.
const std::string HASH(64, 'a');
const std::string OTHER_HASH(64, 'b');

// The key in the name is either a hash or a number, and the record differs from its temporary only
// in the ending, so one path can be worked out from the other.
TEST(PartialDownload, NamesAreBuiltInTheStateFolder) {
    const struct {
        std::wstring built;
        std::wstring expected;
    } rows[] = {
        {update::ResumableDownloadPath(L"/i\\update", HASH), L"/i\\update\\download-" + disk::Wide(HASH) + L".tmp"},
        {update::NumberedDownloadPath(L"/i\\update", 0), L"/i\\update\\download-0.tmp"},
        {update::NumberedDownloadPath(L"/i\\update", 12), L"/i\\update\\download-12.tmp"},
        {update::DownloadRecordPath(update::ResumableDownloadPath(L"/i\\update", HASH)),
         L"/i\\update\\download-" + disk::Wide(HASH) + L".length"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.built, row.expected);
    }
}

// The key is what lies between the prefix "download-" and the final ending, and it must not be
// empty. The last ending decides the kind: "download-x.tmp.length" is a record with the key
// "x.tmp".
TEST(PartialDownload, TheParserReadsTheNamesItsBuildersMakeAndNothingElse) {
    const struct {
        std::string name;
        std::optional<std::pair<std::string, TDownloadFile>> expected;  // none: refused
    } cases[] = {
        {"download-" + HASH + ".tmp", {{HASH, TDownloadFile::TEMPORARY}}},
        {"download-" + HASH + ".length", {{HASH, TDownloadFile::RECORD}}},
        {"download-7.tmp", {{"7", TDownloadFile::TEMPORARY}}},
        // Whatever stands between is the key: a planted name is the launcher's too.
        {"download-x.tmp.length", {{"x.tmp", TDownloadFile::RECORD}}},
        {"download-a.b.tmp", {{"a.b", TDownloadFile::TEMPORARY}}},
        {"download-.tmp", std::nullopt},
        {"download-.length", std::nullopt},
        {"download-", std::nullopt},
        {"download-" + HASH, std::nullopt},
        {"download-" + HASH + ".length.part", std::nullopt},
        {"download-" + HASH + ".tmpx", std::nullopt},
        {"Download-" + HASH + ".tmp", std::nullopt},
        {"xdownload-" + HASH + ".tmp", std::nullopt},
        {"download" + HASH + ".tmp", std::nullopt},
        {".tmp", std::nullopt},
        {"", std::nullopt},
        {"launcher.log", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset so that the check on refusal can tell that the parser left the key alone.
        std::string key = "untouched";
        TDownloadFile kind = TDownloadFile::TEMPORARY;
        const bool parsed = update::ParseDownloadName(c.name, &key, &kind);
        ASSERT_EQ(parsed, c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(key, c.expected->first);
            EXPECT_EQ(kind, c.expected->second);
        } else {
            EXPECT_EQ(key, "untouched");
        }
    }
}

// A record is a length line followed by a tag line, and both line ends are required, so one cut
// short in writing is refused. What follows the second line is ignored. A tag that cannot be used
// costs only the tag: the length still counts.
TEST(PartialDownload, RecordTextsAreReadAsWrittenAndOthersRefused) {
    const struct {
        std::string text;
        // The length may have at most 19 digits. The largest such number is still below 2^64, so
        // reading it cannot overflow; a 20th digit is refused by count, even where the value would
        // fit.
        std::optional<TDownloadRecord> expected;  // none: refused
    } cases[] = {
        {"16\n\n", TDownloadRecord{16, ""}},
        {"16\n\"v1\"\n", TDownloadRecord{16, "\"v1\""}},
        {"0\n\n", TDownloadRecord{0, ""}},
        {"9999999999999999999\n\n", TDownloadRecord{9999999999999999999ull, ""}},
        {"16\n\ntrailing bytes", TDownloadRecord{16, ""}},
        // Tags that could not go on the wire as If-Range are read as none.
        {"16\nW/\"v1\"\n", TDownloadRecord{16, ""}},
        {"16\n\"v 1\"\n", TDownloadRecord{16, ""}},
        {"16\nv1\n", TDownloadRecord{16, ""}},
        {"16\n\"v1\"\r\n", TDownloadRecord{16, ""}},
        {"", std::nullopt},
        {"\n\n", std::nullopt},
        {"16", std::nullopt},
        {"16\n", std::nullopt},
        {"16\n\"v1\"", std::nullopt},
        {"-1\n\n", std::nullopt},
        {"+16\n\n", std::nullopt},
        {" 16\n\n", std::nullopt},
        {"16 \n\n", std::nullopt},
        {"1a\n\n", std::nullopt},
        {"10000000000000000000\n\n", std::nullopt},  // 20 digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TDownloadRecord record{123, "untouched"};
        const bool parsed = update::ParseDownloadRecord(c.text, &record);
        ASSERT_EQ(parsed, c.expected.has_value());
        // After a refusal both fields must still hold their preset values, so no half-read record
        // gets out.
        const TDownloadRecord expected = c.expected.value_or(TDownloadRecord{123, "untouched"});
        EXPECT_EQ(record.length, expected.length);
        EXPECT_EQ(record.tag, expected.tag);
    }
    // The way back: what DownloadRecordText writes has to be read as the same length and tag, both
    // with and without a tag.
    for (const TDownloadRecord& written : {TDownloadRecord{0, ""}, TDownloadRecord{4194304, "\"5f3a-1b\""}}) {
        TDownloadRecord read;
        ASSERT_TRUE(update::ParseDownloadRecord(update::DownloadRecordText(written), &read));
        EXPECT_EQ(read.length, written.length);
        EXPECT_EQ(read.tag, written.tag);
    }
}

// A temporary of 100 bytes with its record as a run leaves them, and what the
// next attempt may continue.
TEST(PartialDownload, WhatTheNextAttemptContinuesIsWhatTheRecordAndTheFileBothHold) {
    // A record longer than the signed size counts for nothing; otherwise the smaller of the
    // recorded and the actual length is continued. With a file of 100 bytes, a record of 150 gives
    // 100 when 200 are signed and 0 when only 120 are. Without a readable record the answer is 0,
    // although the bytes are there.
    const struct {
        const char* name;
        std::optional<TDownloadRecord> record;  // written with WriteDownloadRecord; none: no record
        const char* rawRecord;                  // else written as it is, when not null
        unsigned long long packedsize;
        unsigned long long expected;
        std::string expectedTag;
    } cases[] = {
        {"a record of part of the file", TDownloadRecord{60, "\"v1\""}, nullptr, 200, 60, "\"v1\""},
        {"a record of the whole file", TDownloadRecord{100, ""}, nullptr, 100, 100, ""},
        {"a torn tail: the record names more than the file holds", TDownloadRecord{150, ""}, nullptr, 200, 100, ""},
        {"a record beyond the signed size", TDownloadRecord{150, ""}, nullptr, 120, 0, ""},
        {"no record", std::nullopt, nullptr, 200, 0, ""},
        {"a record that is no record", std::nullopt, "sixty\n\n", 200, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TTempFolder folder;
        const std::wstring temporary = update::ResumableDownloadPath(folder.wide(), HASH);
        support::WriteFile(disk::Native(temporary), std::string(100, 'x'));
        if (c.record) {
            ASSERT_TRUE(update::WriteDownloadRecord(temporary, *c.record));
        } else if (c.rawRecord) {
            support::WriteFile(disk::Native(update::DownloadRecordPath(temporary)), c.rawRecord);
        }
        TDownloadRecord read;
        EXPECT_EQ(update::FlushedLength(temporary, c.packedsize, &read), c.expected);
        // Both functions must agree: one takes the temporary's path, the other builds it from
        // folder and hash.
        EXPECT_EQ(update::ResumableBytes(folder.wide(), HASH, c.packedsize), c.expected);
        // The tag is compared only where something is continued, since with 0 bytes the download
        // starts over.
        if (c.expected > 0) {
            EXPECT_EQ(read.tag, c.expectedTag);
        }
    }
}

// FlushedLength takes any path and finds the 60 recorded bytes. ResumableBytes looks at the key
// first, so the same file and record give 0 under the key "1".
TEST(PartialDownload, OnlyAFileNamedAfterASignedHashIsResumable) {
    support::TTempFolder folder;
    const std::string name = "download-1.tmp";
    support::WriteFile(folder / name, std::string(100, 'x'));
    ASSERT_TRUE(update::WriteDownloadRecord(disk::Wide(folder / name), TDownloadRecord{60, ""}));
    TDownloadRecord record;
    EXPECT_EQ(update::FlushedLength(disk::Wide(folder / name), 200, &record), 60u);
    // A key that is no hash text never names a resumable download.
    EXPECT_EQ(update::ResumableBytes(folder.wide(), "1", 200), 0u);
}

TEST(PartialDownload, ThePrefixHashIsTheHashOfTheFirstBytes) {
    support::TTempFolder folder;
    support::WriteFile(folder / "file", "abcdef");
    TSha256 hash;
    ASSERT_TRUE(update::HashPrefix(disk::Wide(folder / "file"), 3, &hash));
    // HashPrefix leaves the hash open, so a caller can feed it the bytes that follow the prefix;
    // here finish() closes it after "abc".
    unsigned char digest[32];
    hash.finish(digest);
    // SHA-256 of "abc", FIPS 180-4's first example.
    EXPECT_EQ(update::HexText(digest, sizeof digest),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A prefix longer than the file is a failure and not the hash of what is there: 7 bytes are
    // asked of a file of 6.
    TSha256 beyond;
    EXPECT_FALSE(update::HashPrefix(disk::Wide(folder / "file"), 7, &beyond));
    TSha256 missing;
    EXPECT_FALSE(update::HashPrefix(disk::Wide(folder / "none"), 1, &missing));
}

TEST(PartialDownload, AFileContinuedAtALengthLosesItsTail) {
    support::TTempFolder folder;
    const std::wstring path = disk::Wide(folder / "download-0.tmp");
    support::WriteFile(folder / "download-0.tmp", "abcdefghij");
    update::TPartialFile file;
    // Keeps "abcd" and goes on from there. If the old tail stayed, the file would read
    // "abcdxyghij" and no longer match its hash.
    ASSERT_TRUE(file.openAt(path, 4));
    ASSERT_TRUE(file.write("xy", 2));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(support::ReadFile(folder / "download-0.tmp"), "abcdxy");
    // Started anew, the file holds only what is written after.
    bool blocked = false;
    // The same object can be opened again after close(). Unlike openAt, open drops the former
    // content, so "abcdxy" gives way to "z".
    ASSERT_TRUE(file.open(path, &blocked));
    ASSERT_TRUE(file.write("z", 1));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(support::ReadFile(folder / "download-0.tmp"), "z");
    EXPECT_FALSE(blocked);
}

// Removal follows the name parser: a name it accepts goes unless its key is in the wanted set. The
// numbered download and both files of the other hash go, while "download-.tmp" with its empty key
// and the ".part" file are no download names and stay.
TEST(PartialDownload, LeftoversGoExceptTheWantedResumableDownloads) {
    support::TTempFolder folder;
    const std::set<std::string> files = {
        "download-" + HASH + ".tmp",
        "download-" + HASH + ".length",
        "download-" + OTHER_HASH + ".tmp",
        "download-" + OTHER_HASH + ".length",
        "download-0.tmp",
        "download-.tmp",
        "download-" + HASH + ".part",
        "notes.txt",
    };
    for (const std::string& name : files) {
        support::WriteFile(folder / name, "bytes");
    }
    // A folder planted at a download's name is the launcher's to remove.
    fs::create_directories(folder / ("download-3.tmp/inside"));
    update::RemoveDownloadLeftovers(folder.wide(), {HASH});
    std::set<std::string> left;
    // A directory is listed in no fixed order, so the names are gathered in a set before they are
    // compared.
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        left.insert(entry.path().filename().string());
    }
    const std::set<std::string> expected = {
        "download-" + HASH + ".tmp",
        "download-" + HASH + ".length",
        "download-.tmp",
        "download-" + HASH + ".part",
        "notes.txt",
    };
    EXPECT_EQ(left, expected);
}

}  // namespace
