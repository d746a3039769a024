// The moves of a download-ahead slot and the budget call each makes: after
// every move the budget counts on the wire exactly the slots that run, and
// holds a place for exactly those that ever started. The budget is brought
// to the slot's first state by its own calls, so a move that forgets its
// call or makes one twice shows in the counts.
#include "update/slot_state.h"

#include <gtest/gtest.h>

#include "update/ahead_budget.h"

namespace {

using update::TAheadBudget;
using update::TAheadFile;
using update::TAheadLimits;
using update::TSlotState;

// What the budget holds for a slot in `state` that went the usual road there.
void Reach(TAheadBudget* budget, const TAheadFile& file, TSlotState state) {
    if (state == TSlotState::WAITING || state == TSlotState::SKIPPED) {
        return;
    }
    budget->start(file);
    if (state != TSlotState::RUNNING) {
        budget->landed(file);
    }
}

TEST(SlotState, EachMoveMakesTheBudgetCallItMeans) {
    const struct {
        TSlotState from;
        TSlotState to;
        unsigned onWire;  // after the move
        unsigned held;
    } moves[] = {
        {TSlotState::WAITING, TSlotState::RUNNING, 1, 1},     // start
        {TSlotState::PAUSED, TSlotState::RUNNING, 1, 1},      // restart
        {TSlotState::RETRY, TSlotState::RUNNING, 1, 1},       // restart
        {TSlotState::RUNNING, TSlotState::PAUSED, 0, 1},      // landed
        {TSlotState::RUNNING, TSlotState::RETRY, 0, 1},       // landed
        {TSlotState::RUNNING, TSlotState::READY, 0, 1},       // landed
        {TSlotState::RUNNING, TSlotState::FAILED, 0, 1},      // landed
        {TSlotState::RUNNING, TSlotState::NOT_STORED, 0, 1},  // landed
        {TSlotState::READY, TSlotState::PAUSED, 0, 1},        // none: dropped, keeps its place
        {TSlotState::WAITING, TSlotState::SKIPPED, 0, 0},     // none: never requested
    };
    // One file in memory and one received into a temporary file: the budget
    // counts both kinds alike on the wire.
    for (const TAheadFile& file : {TAheadFile{1000, 1000}, TAheadFile{5000, 5000}}) {
        for (const auto& move : moves) {
            SCOPED_TRACE(testing::Message() << "from " << static_cast<int>(move.from) << " to "
                                            << static_cast<int>(move.to) << ", " << file.packedsize << " bytes");
            TAheadLimits limits;
            limits.toDiskAbove = 2000;
            TAheadBudget budget(limits, [](unsigned long long* bytes) {
                *bytes = 1ull << 40;
                return true;
            });
            Reach(&budget, file, move.from);
            TSlotState state = move.from;
            update::MoveSlot(&state, move.to, file, &budget);
            EXPECT_EQ(state, move.to);
            EXPECT_EQ(budget.onWire(), move.onWire);
            EXPECT_EQ(budget.held(), move.held);
        }
    }
}

// A slot's whole road, as the download-ahead walks it: on and off the wire,
// retried, ready; released, the budget is as before.
TEST(SlotState, ALongRoadLeavesTheBudgetAsItFoundIt) {
    TAheadBudget budget(TAheadLimits(), nullptr);
    const TAheadFile file{1000, 1000};
    TSlotState state = TSlotState::WAITING;
    for (const TSlotState to :
         {TSlotState::RUNNING, TSlotState::PAUSED, TSlotState::RUNNING, TSlotState::RETRY, TSlotState::RUNNING,
          TSlotState::READY, TSlotState::PAUSED, TSlotState::RUNNING, TSlotState::READY}) {
        update::MoveSlot(&state, to, file, &budget);
        EXPECT_EQ(budget.onWire(), to == TSlotState::RUNNING ? 1u : 0u);
        EXPECT_EQ(budget.held(), 1u);
    }
    budget.release(file);
    EXPECT_EQ(budget.onWire(), 0u);
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
