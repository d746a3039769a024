// The download-ahead budget without a server: what may start, given the
// limits, the files already held, the line and the disk.
#include "update/ahead_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using update::TAheadBudget;
using update::TAheadFile;
using update::TAheadLimits;

// Sizes are in bytes, so rows can sit exactly on a limit or one byte past it.
constexpr unsigned long long MIB = 1024 * 1024;

// Most rows rely on the defaults: two temporary files at once and a margin of 4 MiB. Changing the
// margin moves the 19 MiB boundary that several disk rows are built on.
TAheadLimits Limits(unsigned files, unsigned long long memory, unsigned long long toDiskAbove, unsigned diskFiles = 2,
                    unsigned long long margin = 4 * MIB) {
    TAheadLimits limits;
    limits.files = files;
    limits.memory = memory;
    limits.toDiskAbove = toDiskAbove;
    limits.diskFiles = diskFiles;
    limits.diskMargin = margin;
    return limits;
}

// An unpacked size of 0 stands for "same as packed", so this helper cannot describe a file that
// unpacks to nothing. The third member, the mark for a file without a temporary, stays unset; rows
// that need it build TAheadFile directly.
TAheadFile File(unsigned long long packed, unsigned long long unpacked = 0) {
    return TAheadFile{packed, unpacked ? unpacked : packed};
}

// Each row isolates one limit by keeping the others generous, for example one-byte files where
// only the count matters. The disk rows add up what must fit: 9 MiB for the candidate's temporary,
// 6 MiB for the unpacked file being installed and 4 MiB of margin make 19 MiB, which is accepted,
// while one byte less is refused.
TEST(AheadBudget, WhatMayStartFollowsTheLimitsTheLineAndTheDisk) {
    struct {
        const char* name;
        TAheadLimits limits;
        // A temporary still arriving is charged in full: another 9 MiB one raises the 19 MiB
        // needed to 28 MiB.
        std::vector<TAheadFile> onWire;  // started, still on the wire
        // These keep their place and their memory, but a landed temporary is not charged again,
        // since the free space already reflects it.
        std::vector<TAheadFile> landed;  // started, received, not installed
        // Zero is a readable, full disk, which does not stop files held in memory. A file of
        // exactly toDiskAbove still counts as one of those; only a larger one needs this figure.
        std::optional<unsigned long long> free;  // none: unreadable
        TAheadFile installing;
        TAheadFile candidate;
        // True lifts the limits on files, memory, temporaries, disk and connection alike, so the
        // run cannot stall on the file it needs next.
        bool waited;
        // When false, one file on the wire is enough to refuse another ahead of its turn.
        bool multiplexed;
        bool expected;
    } cases[] = {
        {"nothing held", Limits(8, 64 * MIB, 8 * MIB), {}, {}, 0, {}, File(MIB), false, true, true},
        {"the file limit reached", Limits(2, 64 * MIB, 8 * MIB), {}, {File(1), File(1)}, 0, {}, File(1), false, true,
         false},
        {"one on a connection without HTTP/2", Limits(8, 64 * MIB, 8 * MIB), {File(1)}, {}, 0, {}, File(1), false,
         false, false},
        {"seven on an HTTP/2 connection", Limits(8, 64 * MIB, 8 * MIB),
         {File(1), File(1), File(1), File(1), File(1), File(1), File(1)}, {}, 0, {}, File(1), false, true, true},
        {"memory fits exactly", Limits(8, 3 * MIB, 8 * MIB), {}, {File(2 * MIB)}, 0, {}, File(MIB), false, true, true},
        {"memory one byte short", Limits(8, 3 * MIB, 8 * MIB), {}, {File(2 * MIB)}, 0, {}, File(MIB + 1), false, true,
         false},
        {"a file above the memory limit alone", Limits(8, MIB, 8 * MIB), {}, {}, 0, {}, File(2 * MIB), false, true,
         true},
        {"two temporary files already", Limits(8, 64 * MIB, MIB), {}, {File(2 * MIB), File(2 * MIB)}, 1000 * MIB, {},
         File(2 * MIB), false, true, false},
        {"room for the temporary, the file installed and the margin", Limits(8, 64 * MIB, MIB), {}, {}, 19 * MIB,
         File(1, 6 * MIB), File(9 * MIB), false, true, true},
        {"one byte less", Limits(8, 64 * MIB, MIB), {}, {}, 19 * MIB - 1, File(1, 6 * MIB), File(9 * MIB), false,
         true, false},
        {"a temporary still arriving counts", Limits(8, 64 * MIB, MIB), {File(9 * MIB)}, {}, 19 * MIB, File(1, 6 * MIB),
         File(9 * MIB), false, true, false},
        {"a temporary that arrived is already on the disk", Limits(8, 64 * MIB, MIB), {}, {File(9 * MIB)}, 19 * MIB,
         File(1, 6 * MIB), File(9 * MIB), false, true, true},
        {"free space that cannot be read", Limits(8, 64 * MIB, MIB), {}, {}, std::nullopt, {}, File(2 * MIB), false,
         true, false},
        {"free space unread, a file for memory", Limits(8, 64 * MIB, MIB), {}, {}, std::nullopt, {}, File(MIB), false,
         true, true},
        {"the file waited for, whatever is held", Limits(1, MIB, MIB, 0), {File(1)}, {File(9 * MIB)}, 0,
         File(1, 60 * MIB), File(90 * MIB), true, false, true},
        {"one at a time", Limits(1, 64 * MIB, 8 * MIB), {}, {File(1)}, 0, {}, File(1), false, true, false},
        {"a large file without a temporary waits for its turn", Limits(8, 64 * MIB, MIB), {}, {}, 1000 * MIB, {},
         TAheadFile{9 * MIB, 9 * MIB, true}, false, true, false},
        {"... and starts in it", Limits(8, 64 * MIB, MIB), {}, {}, 0, {}, TAheadFile{9 * MIB, 9 * MIB, true}, true,
         true, true},
        {"a small file without a temporary is as any small file", Limits(8, 64 * MIB, MIB), {}, {}, 0, {},
         TAheadFile{MIB, MIB, true}, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The budget asks for free space through this callback, which refers to the row and so
        // must not outlive the iteration.
        TAheadBudget budget(c.limits, [&c](unsigned long long* bytes) {
            if (!c.free) return false;
            *bytes = *c.free;
            return true;
        });
        // The held files are started without asking mayStart, so a row can set up a state beyond
        // its own limits, as the waited-for row does with two files against a limit of one.
        for (const TAheadFile& file : c.landed) {
            budget.start(file);
            budget.landed(file);
        }
        for (const TAheadFile& file : c.onWire) budget.start(file);
        budget.installing(c.installing);
        EXPECT_EQ(budget.mayStart(c.candidate, c.waited, c.multiplexed), c.expected);
    }
}

// A large file the disk has no room to hold twice is streamed: it holds
// neither a temporary file nor memory, and holds back no file after it.
TEST(AheadBudget, AFileWithoutATemporaryIsStreamed) {
    // With a single temporary allowed and 64 MiB of memory, a 70 MiB file charged to either would
    // block one of the two files tried after it.
    TAheadBudget budget(Limits(8, 64 * MIB, MIB, 1), [](unsigned long long* bytes) {
        *bytes = 1000 * MIB;
        return true;
    });
    const TAheadFile plain{70 * MIB, 70 * MIB, true};
    EXPECT_FALSE(budget.toDisk(plain));
    EXPECT_TRUE(budget.streamed(plain));
    // Both conditions are needed: a large file without the mark is not streamed, nor is a marked
    // file small enough for memory.
    EXPECT_FALSE(budget.streamed(File(70 * MIB)));
    EXPECT_FALSE(budget.streamed(TAheadFile{MIB, MIB, true}));
    budget.start(plain);
    EXPECT_TRUE(budget.mayStart(File(MIB), false, true));
    EXPECT_TRUE(budget.mayStart(File(2 * MIB), false, true));
    budget.landed(plain);
    budget.release(plain);
}

TEST(AheadBudget, ReleasedFilesFreeTheirPlaceAndATakenOffFileKeepsIt) {
    // Free space is ample throughout, so refusals here come from the two file places or the single
    // temporary.
    TAheadBudget budget(Limits(2, 64 * MIB, MIB, 1), [](unsigned long long* bytes) {
        *bytes = 1000 * MIB;
        return true;
    });
    const TAheadFile small = File(1000);
    const TAheadFile large = File(2 * MIB);
    budget.start(large);
    EXPECT_FALSE(budget.mayStart(large, false, true)) << "one temporary file at a time";
    EXPECT_TRUE(budget.mayStart(small, false, true));
    budget.start(small);
    EXPECT_FALSE(budget.mayStart(small, false, true)) << "two files held";
    budget.landed(small);
    // Taken off the wire, a file keeps its place and may go on again.
    EXPECT_TRUE(budget.mayStart(small, false, true, true));
    // Release comes before landed here, the reverse of the streamed test, so the budget must
    // accept both orders.
    budget.release(large);
    budget.landed(large);
    // The small file still holds one of the two places, so this needs both the place and the
    // temporary that the large file gave up.
    EXPECT_TRUE(budget.mayStart(large, false, true));
    // Two starts were matched by two landed calls, and the release in between must not disturb
    // that count.
    EXPECT_EQ(budget.onWire(), 0u);
}

TEST(AheadBudget, NarrowsDownToOneAndWidensUpToTheFileLimit) {
    // No free-space callback is needed, because the one-byte files stay far below the 8 MiB
    // to-disk size.
    TAheadBudget budget(Limits(4, 64 * MIB, 8 * MIB), nullptr);
    EXPECT_EQ(budget.width(), 4u);
    for (int i = 0; i < 3; ++i) budget.start(File(1));
    EXPECT_TRUE(budget.mayStart(File(1), false, true));
    // The width drops from 4 to 2, below the three files already held, so nothing more may start
    // ahead.
    budget.narrow(3);
    EXPECT_EQ(budget.width(), 2u);
    EXPECT_FALSE(budget.mayStart(File(1), false, true));
    EXPECT_TRUE(budget.mayStart(File(1), true, true)) << "the file waited for starts all the same";
    budget.narrow(2);
    budget.narrow(5);
    EXPECT_EQ(budget.width(), 1u) << "never more by narrowing, never fewer than one";
    budget.narrow(1);
    EXPECT_EQ(budget.width(), 1u);
    // Ten calls are more than enough to reach the file limit of 4, which shows that widening stops
    // there.
    for (int i = 0; i < 10; ++i) budget.widen();
    EXPECT_EQ(budget.width(), 4u);
}

}  // namespace
