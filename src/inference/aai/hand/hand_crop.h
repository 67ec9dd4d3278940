// The square crop around a hand box that the keypoint networks read: twice the box's larger
// side, centred on the box, black beyond the frame. Stateless; any thread.
#pragma once

#include <stdint.h>

#include "inference/aai/hand/aai_hand_types.h"
#include "inference/aai/toolkit/matrix.h"

namespace aai_hand {

// Whether a box may be cropped: finite corners within four times the frame's larger side of
// the origin. Network output that fails this would ask for a crop that cannot be allocated.
bool CroppableBox(const aai_hand_box& box, int32_t width, int32_t height);

// A new crop image of the frame's format for `box`, with the frame position of its top-left
// pixel in *left and *top. 0; 2 when it cannot be allocated; else the copy's code.
int32_t CropHand(aai_matrix** crop, int32_t* left, int32_t* top, const aai_matrix* frame,
                 const aai_hand_box& box);

}  // namespace aai_hand
