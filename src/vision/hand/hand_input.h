// What the two hand detectors share: how a frame becomes the hand library's image, the network
// stages that tests run in place of the model files, how their result lists are counted and read,
// and the engine's geometry that their records normalise points with. For the detectors, on the
// engine's processing thread.

#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "effects/base/types.h"
#include "inference/aai/hand/aai_hand.h"
#include "inference/aai/toolkit/matrix.h"
#include "vision/framework/alg_input.h"
#include "vision/framework/alg_point_detect_base.h"
#include "vision/hand/hand_skeleton.h"

namespace bellis::algorithm {

class AlgEngine;

// The debug overlay of a hand detector: its points and skeletons under the two nodes named.
constexpr DebugOverlayStyle HandDebugOverlay(const char* point_node, const char* line_node) {
  return {point_node, 8, 0xffff0000, line_node, 0xff00ffff};
}

// Network stages a detector runs in place of its model files, on the given clock (null: the
// monotonic one).
struct HandNetworkOverride {
  std::optional<aai_hand_networks> networks;
  aai_hand_clock clock = nullptr;
  void* clock_user = nullptr;
};

// The entries of a result list of the hand library that hold a result: its count within its
// capacity, none without entries.
template <class List, class Entry>
int HandListCount(const List* list, Entry* List::*entries) {
  if (list == nullptr || list->*entries == nullptr) return 0;
  return list->count < 0 ? 0 : std::min(list->count, list->capacity);
}

// One field of each entry that holds a result, in list order.
template <class List, class Entry, class Field>
std::vector<Field> HandListField(const List* list, Entry* List::*entries, Field Entry::*field) {
  std::vector<Field> out;
  const int count = HandListCount(list, entries);
  for (int i = 0; i < count; ++i) out.push_back((list->*entries)[i].*field);
  return out;
}

// The engine's geometry as it stood when a record was made; the record keeps it, so that it
// never reads an engine that may be gone.
struct HandFrameGeometry {
  Rect out_rect;
  HandRigFrame rig;

  static HandFrameGeometry From(const AlgEngine* engine);

  // (v - origin) / size per axis, as the record's flags ask, then 2v - 1 when signed.
  void Normalize(float x, float y, bool origin, bool size, bool is_signed,
                 std::vector<float>& out) const;
};

// Points `image` at the input's packed RGB pixels (colour format 1). Any other format, missing
// pixels or rows shorter than the width leave the image without data, so that the library
// refuses the frame. A frame whose input angle is a right angle goes turned clockwise by it,
// upright, in `turned`: the points found on it are turned back onto the frame by ConvertPoints.
// Logs "<prefix>AdaptInput [...]" at debug level.
void AdaptHandInput(const SharedRef<AlgInputData>& input, aai_matrix& image,
                    std::vector<uint8_t>& turned, const char* prefix);

}  // namespace bellis::algorithm
