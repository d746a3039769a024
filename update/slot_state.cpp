/*
 * Derives the budget call from the old and the new state.
 */
#include "update/slot_state.h"

namespace update {

void MoveSlot(TSlotState* state, TSlotState to, const TAheadFile& file, TAheadBudget* budget) {
    // Leaving the wire is counted whatever `to` is.
    if (*state == TSlotState::RUNNING) {
        budget->landed(file);
    } else if (to == TSlotState::RUNNING) {
        if (*state == TSlotState::WAITING) {
            budget->start(file);
        } else {
            budget->restart(file);
        }
    }
    *state = to;
}

}  // namespace update
