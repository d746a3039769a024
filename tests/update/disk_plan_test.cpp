#include "update/disk_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace update {
namespace {

constexpr uint64_t MIB = 1024 * 1024;

// Small figures so that each row can be followed by hand: files above 100
// bytes go to a temporary file, sizes count byte by byte.
constexpr TDiskPlanRules SMALL{.aheadFiles = 3, .aheadDiskFiles = 2, .toDiskAbove = 100, .unit = 1};

TPlannedFile File(uint64_t installed, uint64_t unpacked, uint64_t packed, uint64_t downloaded = 0) {
    return {.installedSize = installed, .unpackedSize = unpacked, .packedSize = packed, .downloaded = downloaded};
}

// A file whose packed file was fetched ahead of its release.
TPlannedFile Kept(TPlannedFile file) {
    file.predownloaded = true;
    return file;
}

struct TPlanCase {
    const char* name;
    std::vector<TPlannedFile> files;
    uint64_t stateBytes;
    TDiskPlanRules rules;
    uint64_t expected;
};

// A small file that frees much, then two new large ones: the peak is while
// the small file is installed, with what the download-ahead holds meanwhile.
const std::vector<TPlannedFile> AHEAD = {File(500, 50, 40), File(0, 10, 200), File(0, 10, 300)};

TEST(PlanDiskSpace, FollowsTheRunFileByFile) {
    const std::vector<TPlanCase> cases = {
        {"nothing to install", {}, 0, SMALL, 0},
        {"only the state", {}, 50, SMALL, 50},
        {"a new file is written whole beside nothing", {File(0, 40, 30)}, 0, SMALL, 40},
        {"the state comes after the last file", {File(0, 40, 30)}, 15, SMALL, 55},
        {"a growing file keeps its old self until the rename", {File(30, 50, 20)}, 0, SMALL, 50},
        {"a shrinking file still needs its whole .part", {File(100, 10, 5)}, 0, SMALL, 10},
        {"what a shrinking file frees serves the next", {File(100, 10, 5), File(0, 60, 5)}, 0, SMALL, 10},
        {"list order: the growing file first", {File(0, 60, 5), File(100, 10, 5)}, 0, SMALL, 70},
        {"freed space never counts below zero", {File(1000, 0, 0)}, 0, SMALL, 0},
        {"a large file's temporary beside its .part", {File(0, 200, 150)}, 0, SMALL, 350},
        {"a partial download is in use already", {File(0, 200, 150, 100)}, 0, SMALL, 250},
        {"a partial as long as the file adds nothing", {File(0, 200, 150, 500)}, 0, SMALL, 200},
        {"an installed partial frees its temporary", {File(0, 200, 150, 100), File(0, 160, 10)}, 0, SMALL, 260},
        {"download-ahead holds two temporaries", AHEAD, 0, SMALL, 550},
        {"download-ahead requests only the next file",
         AHEAD,
         0,
         {.aheadFiles = 2, .aheadDiskFiles = 2, .toDiskAbove = 100, .unit = 1},
         250},
        {"download-ahead holds one temporary, the largest",
         AHEAD,
         0,
         {.aheadFiles = 3, .aheadDiskFiles = 1, .toDiskAbove = 100, .unit = 1},
         350},
        {"no download-ahead", AHEAD, 0, {.aheadFiles = 1, .aheadDiskFiles = 2, .toDiskAbove = 100, .unit = 1}, 50},
        {"whole allocation units",
         {File(1, 1, 1), File(0, 4097, 5)},
         0,
         {.aheadFiles = 3, .aheadDiskFiles = 2, .toDiskAbove = 100, .unit = 4096},
         8192},
        {"the state is counted as given",
         {File(0, 1, 1)},
         3,
         {.aheadFiles = 3, .aheadDiskFiles = 2, .toDiskAbove = 100, .unit = 4096},
         4099},
        {"a large file fetched ahead takes no temporary", {Kept(File(0, 200, 150))}, 0, SMALL, 200},
        {"a file fetched ahead frees its packed file for the next",
         {Kept(File(0, 60, 150)), File(0, 100, 5)},
         0,
         SMALL,
         60},
        {"files fetched ahead hold no download-ahead room",
         {File(500, 50, 40), Kept(File(0, 10, 200)), Kept(File(0, 10, 300))},
         0,
         SMALL,
         50},
    };
    for (const TPlanCase& c : cases) {
        EXPECT_EQ(PlanDiskSpace(c.files, c.stateBytes, c.rules), c.expected) << c.name;
    }
}

TEST(PlanDiskSpace, TheRunsOwnBudgetCountsTwoTemporariesOfLargeFiles) {
    // Three 100 MiB files after a small one, with the launcher's budget: the
    // small file is installed while two temporaries arrive.
    const uint64_t big = 100 * MIB;
    const std::vector<TPlannedFile> files = {File(0, 4096, 4096), File(0, big, big), File(0, big, big),
                                             File(0, big, big)};
    // At the last file: two installed files, its own temporary and its .part.
    EXPECT_EQ(PlanDiskSpace(files, 0, TDiskPlanRules{}), 4096 + 4 * big);
    // A file at the to-disk size is held in memory.
    const TDiskPlanRules rules;
    EXPECT_EQ(PlanDiskSpace({File(0, 1 << 20, rules.toDiskAbove)}, 0, rules), uint64_t{1} << 20);
}

TEST(PlanDiskSpace, SizesBeyondAnyDiskNeitherOverflowNorFit) {
    const uint64_t huge = ~uint64_t{0};
    const std::vector<TPlannedFile> files(200000, File(0, huge, huge));
    const uint64_t plan = PlanDiskSpace(files, huge, TDiskPlanRules{});
    EXPECT_GE(plan, uint64_t{1} << 50);
    EXPECT_LE(plan, uint64_t{1} << 62);
    EXPECT_GT(plan + DiskMargin(huge), plan);
}

// Which large files keep their temporary on a tight disk: the figures are
// those of the rows above, the free space the margin (a quarter mebibyte at
// these sizes) plus `room`.
TEST(ChooseTemporaries, ALargeFileTakesATemporaryOnlyWhereThePlanHasRoomForIt) {
    constexpr uint64_t MARGIN = 256 * 1024;
    struct TCase {
        const char* name;
        std::vector<TPlannedFile> files;
        uint64_t room;
        std::vector<bool> noTemporary;
        uint64_t plan;  // one file at a time, with what was chosen
    };
    const std::vector<TCase> cases = {
        {"room for the temporary beside the .part", {File(0, 200, 150)}, 350, {false}, 350},
        {"one byte short: the file takes none", {File(0, 200, 150)}, 349, {true}, 200},
        {"not even room for the .part: still none", {File(0, 200, 150)}, 10, {true}, 200},
        {"in list order: the first keeps its temporary, the second has no room",
         {File(0, 200, 150), File(0, 200, 150)}, 400, {false, true}, 400},
        {"room for both", {File(0, 200, 150), File(0, 200, 150)}, 550, {false, false}, 550},
        {"a partial download given up frees its room", {File(0, 300, 5), File(0, 200, 150, 100)}, 450,
         {false, true}, 400},
        {"a partial download kept where its rest fits", {File(0, 300, 5), File(0, 200, 150, 100)}, 550,
         {false, false}, 550},
        {"small files are left alone", {File(0, 90, 90), File(0, 100, 100)}, 0, {false, false}, 190},
    };
    TDiskPlanRules alone = SMALL;
    alone.aheadDiskFiles = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TPlannedFile> files = c.files;
        ChooseTemporaries(&files, 0, 0, SMALL, MARGIN + c.room);
        std::vector<bool> chosen;
        for (const TPlannedFile& file : files) chosen.push_back(file.noTemporary);
        EXPECT_EQ(chosen, c.noTemporary);
        EXPECT_EQ(PlanDiskSpace(files, 0, alone), c.plan);
    }
}

// A pre-download keeps what it fetches and must leave room for installing
// the release from it: the files already fetched count once, on the disk.
TEST(PlanPredownload, CountsTheFetchedFilesAndTheInstallBesideThem) {
    const std::vector<TPlannedFile> next = {File(0, 200, 150), File(40, 60, 30)};
    const struct {
        const char* name;
        std::vector<uint64_t> fetched;
        uint64_t expected;
    } cases[] = {
        {"both to fetch", {150, 30}, 180 + 200},
        {"one there already", {150}, 150 + 200},
        {"all there", {}, 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlanPredownload(c.fetched, next, 20, SMALL), c.expected) << c.name;
    }
}

TEST(DiskMargin, AQuarterMebibyteOrHalfAPercentOfThePlan) {
    EXPECT_EQ(DiskMargin(0), 256 * 1024u);
    EXPECT_EQ(DiskMargin(50 * MIB), 256 * 1024u);
    EXPECT_EQ(DiskMargin(200 * MIB), MIB);
    EXPECT_EQ(DiskMargin(1000ull * 1000 * 1000 * 1000), 1220704ull * 4096);  // 0.5 %, up to a whole page
}

TEST(NotEnoughSpaceMessage, RoundsTheNeedUpAndTheFreeSpaceDown) {
    struct TCase {
        uint64_t needed, available;
        const char* text;
    };
    const TCase cases[] = {
        {5'200'000'000, 3'000'000'000, "Brevarn needs 5.2 GB of free disk space to update (3.0 GB is free"},
        {5'200'000'001, 2'999'999'999, "Brevarn needs 5.3 GB of free disk space to update (2.9 GB is free"},
        {850'400'000, 0, "Brevarn needs 850.4 MB of free disk space to update (0.0 MB is free"},
        {67'108'865, 67'108'864, "Brevarn needs 67.2 MB of free disk space to update (67.1 MB is free"},
        {999'950'001, 999'999'999, "Brevarn needs 1.0 GB of free disk space to update (999.9 MB is free"},
        {12'345'000'000'000, 1'000'000'000, "Brevarn needs 12345.0 GB of free disk space to update (1.0 GB is free"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(NotEnoughSpaceMessage(c.needed, c.available, "/Games/Brevarn"),
                  std::string(c.text) + " on the disk that holds /Games/Brevarn). Free some space and press Retry.");
    }
}

}  // namespace
}  // namespace update
