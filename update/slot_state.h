// The states of a download of the download-ahead, and the one function that
// moves a download from one to another.
//
// A download's state says what the download-ahead's budget counts for it: a
// place (files requested and not yet installed) from its first start on, and
// a transfer on the wire while it runs. MoveSlot changes a state and makes
// the budget call that the move means, and nothing else changes a state, so
// that the budget's counts cannot drift from the downloads' states (libcurl's
// multi handle keeps its transfers' states the same way). The caller
// serialises the calls (the download-ahead holds its mutex).
#pragma once

#include "update/ahead_budget.h"

namespace update {

enum class TSlotState {
    WAITING,  // never requested; holds no place in the budget
    RUNNING,  // on the wire
    PAUSED,   // taken off the wire; holds its place, may start again ahead
    RETRY,    // failed where one at a time might not have; holds its
              // place and starts again, alone, when the run waits for it
    READY,    // outcomes, for the caller
    FAILED,
    NOT_STORED,
    SKIPPED,  // installed another way; never requested
};

// Moves `*state` to `to` with the budget call of that move:
//   WAITING -> RUNNING            budget->start(file): it takes its place and goes on the wire
//   PAUSED or RETRY -> RUNNING    budget->restart(file): on the wire again, in its place
//   RUNNING -> any other state    budget->landed(file): its transfer left the wire
//   READY -> PAUSED               none: a download dropped for the disk keeps its place
//   WAITING -> SKIPPED            none: it never took a place
// REQUIRES: the move is one of these.
void MoveSlot(TSlotState* state, TSlotState to, const TAheadFile& file, TAheadBudget* budget);

}  // namespace update
