// Motion gestures (actions) of a tracked hand from its 32-entry history: each frame the hand's
// current record becomes the next history entry, its motion against the previous entry and its
// motion segments over the window are computed, and the action rules decide codes 0 to 9 or -1.
// Runs for tracked hands only, after smoothing and classification. Stateless beyond the track
// state it is given; any thread.
#pragma once

#include <stdint.h>

#include "inference/aai/hand/aai_hand_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { AAI_HAND_ACTION_NONE = -1 };

// Appends state->current as history entry state->history_count, fills its motion fields and
// segments, decides the action and stores it in the state, the entry and state->current.
// Returns the action; -1 also for a null state.
int32_t aai_hand_update_history(aai_hand_track_state* state);

// The dominant gesture over history entries first..last (inclusive): the most frequent code of
// 1..25, ties to the larger code; 25 when none occurs.
int32_t aai_hand_dominant_gesture(const aai_hand_track_state* state, int32_t first, int32_t last);

#ifdef __cplusplus
}  // extern "C"
#endif
