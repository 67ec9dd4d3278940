// The records of the hand detectors, as their subscribers see them: the hands of one frame with
// their gestures and keypoints (GestureData), and the writing strokes (ArWritingData).
//
// A record reads the detector's result list, which the next detection overwrites: a subscriber
// copies what it needs inside its callback. A record may be held longer without harm (it shares
// the list with the detector), but it then shows a later frame.

#pragma once

#include <cstdint>
#include <vector>

#include "effects/base/types.h"
#include "vision/framework/alg_result.h"

namespace bellis::algorithm {

class GestureData : public AlgResult {
 public:
  // The list's count; 0 without a list.
  virtual int GetHandCount() const = 0;
  // One value a hand, in list order.
  virtual std::vector<int32_t> GetGestures() const = 0;
  virtual std::vector<int32_t> GetActions() const = 0;
  virtual std::vector<float> GetDistances() const = 0;
  // 21 (x, y) pairs a hand: (x - ox) / sw, (y - oy) / sh, with (ox, oy) the engine's output
  // rectangle origin when `origin`, else (0, 0), and (sw, sh) its size when `size`, else (1, 1);
  // signed values become 2v - 1.
  virtual std::vector<float> GetHandPoints(bool origin, bool size, bool is_signed) const = 0;
  // One translation a hand to its rig point: the tip of finger 0 to 4 for rig types 0 to 4, the
  // midpoint of the first two tips for type 5.
  virtual std::vector<Mat4> GetHandRigMatrices(int rig_type) const = 0;
};

class ArWritingData : public AlgResult {
 public:
  virtual int GetStrokeCount() const = 0;
  // One (x, y) a stroke, normalised as GestureData::GetHandPoints.
  virtual std::vector<float> GetPenPoints(bool origin, bool size, bool is_signed) const = 0;
  // 21 (x, y) a stroke, normalised the same way.
  virtual std::vector<float> GetStrokePoints(bool origin, bool size, bool is_signed) const = 0;
  // 1 on the frame on which the pen went down.
  virtual std::vector<int32_t> GetStrokeStartFlags() const = 0;
  // 1 while the pen is down.
  virtual std::vector<int32_t> GetPenDownFlags() const = 0;
  virtual std::vector<int32_t> GetTrackIds() const = 0;
};

}  // namespace bellis::algorithm
