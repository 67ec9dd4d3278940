/*
 * Turns a tracked hand's newest record into a history entry and derives a motion gesture from the
 * last 32 entries. The order in the update matters: motion of the new entry against the previous
 * one comes first, then the movement segments built from those motions, then the most frequent
 * gesture, and last the rules, which read all three. Lengths are measured in palm sizes, so the
 * thresholds hold for near and distant hands alike. Nothing is kept between calls except in the
 * track state, whose ring stores the entries.
 */
#include "inference/aai/hand/aai_hand_actions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "inference/aai/hand/aai_hand_gestures.h"

namespace {

// Added to divisors such as the palm size and the squared step lengths, so that a zero there does
// not divide by zero.
constexpr float kEps = std::numeric_limits<float>::epsilon();
constexpr double kFirstTimeStep = 1.1920928955078125e-7;
// With 32 entries there are 31 steps between them, so k - kWindow is the oldest entry the ring
// still holds. At k = 40 that is entry 9; entry 8 has been overwritten by entry 40.
constexpr int32_t kWindow = AAI_HAND_HISTORY_LENGTH - 1;  // steps that the ring can hold
constexpr int kWrist = AAI_HAND_WRIST, kMiddleBase = AAI_HAND_MIDDLE_BASE;
constexpr int kRingTip = AAI_HAND_RING_TIP;

using Entry = aai_hand_keypoint_result;

// View of the ring by absolute entry number. Numbers keep growing and are reduced only here, so
// segment starts and ends can be compared and subtracted directly, but they stay meaningful only
// while within the last 32 entries.
class History {
 public:
  explicit History(aai_hand_track_state* state) : state_(state) {}
  Entry& at(int32_t index) const {
    return state_->history[static_cast<size_t>(index % AAI_HAND_HISTORY_LENGTH)];
  }

 private:
  aai_hand_track_state* state_;
};

// Wraps an angle once into (-180, 180].
float Wrap(float a) {
  // One turn is enough for inputs within a turn of the range: 200 becomes -160, and -180 becomes
  // 180. Larger multiples are not reduced.
  if (a > 180.0f) a -= 360.0f;
  if (a <= -180.0f) a += 360.0f;
  return a;
}

// Mirrors angles beyond +-90 degrees back towards the horizontal.
float Fold(float a) {
  // 170 becomes 10 and -170 becomes -10, so a hand that is turned over passes the same levelness
  // limits as one that is not.
  if (a > 90.0f) return 180.0f - a;
  if (a < -90.0f) return -180.0f - a;
  return a;
}

// Needs entry k - 1 with its displacements already filled. The fields are cleared first because
// the record copied into entry k can still carry the motion of the previous frame.
void FillMotion(const History& h, int32_t k) {
  Entry& e = h.at(k);
  std::memset(e.displacements, 0, sizeof e.displacements);
  std::memset(e.cosines, 0, sizeof e.cosines);
  e.motion_9[0] = e.motion_9[1] = 0.0f;
  e.motion_9_cosine = 0.0f;
  // The first entry has nothing to be compared with. Its time step is tiny but positive, and its
  // displacements stay zero.
  if (k == 0) {
    e.time_step = kFirstTimeStep;
    return;
  }
  const Entry& p = h.at(k - 1);
  for (int j = 0; j < AAI_HAND_KEYPOINT_COUNT; ++j) {
    const float dx = e.keypoints[j].x - p.keypoints[j].x;
    const float dy = e.keypoints[j].y - p.keypoints[j].y;
    e.displacements[j] = {dx, dy, 0.0f};
    // Entry 0 has zero displacements, which would give a cosine of 0 and look like a sharp turn,
    // so the first real step counts as going straight on.
    if (k == 1) {
      e.cosines[j] = 1.0f;
    } else {
      const aai_hand_point& q = p.displacements[j];
      const float dot = dx * q.x + dy * q.y;
      e.cosines[j] = dot / std::sqrt((dx * dx + dy * dy + kEps) * (q.x * q.x + q.y * q.y + kEps));
    }
  }
  e.motion_9[0] = e.displacements[kMiddleBase].x;
  e.motion_9[1] = e.displacements[kMiddleBase].y;
  e.motion_9_cosine = e.cosines[kMiddleBase];
  // Milliseconds become seconds. The epsilon keeps the step positive when two frames carry the
  // same time.
  e.time_step = (e.time_ms - p.time_ms) * 0.001 + static_cast<double>(kEps);
}

// Closes a run from entry `start` to entry `end` into a segment of keypoint j when it moved far
// enough in palm units.
void CloseRun(const History& h, Entry& current, int j, int32_t start, int32_t end, float palm) {
  // A run needs at least one step. Both limits are absolute entry numbers, and the displacement is
  // taken between the two end points, not along the path.
  if (end <= start) return;
  int32_t& n = current.segment_counts[j];
  if (n >= AAI_HAND_HISTORY_LENGTH) return;
  const float dx = (h.at(end).keypoints[j].x - h.at(start).keypoints[j].x) / palm;
  const float dy = (h.at(end).keypoints[j].y - h.at(start).keypoints[j].y) / palm;
  // Half a palm on either axis is enough. With a palm of 80 pixels, a run of 45 pixels sideways
  // (0.56) is kept and one of 30 by 30 pixels (0.38 each) is dropped.
  if (std::fabs(dx) <= 0.5f && std::fabs(dy) <= 0.5f) return;
  current.segments[j][n] = {dx, dy, 0.0f};
  current.segment_starts[j][n] = start;
  current.segment_ends[j][n] = end;
  ++n;
}

// Segments of every keypoint over the steps first + 1 .. k, starting from entry `first`.
void FillSegments(const History& h, int32_t first, int32_t k) {
  Entry& current = h.at(k);
  // Segments are rebuilt from scratch each frame, since the window slides and the palm size
  // changes. Clearing the counts suffices, because entries beyond a count are not read.
  std::memset(current.segment_counts, 0, sizeof current.segment_counts);
  // The current palm size scales the whole window, so older steps are judged by the hand's present
  // size.
  const float palm = current.palm_size + kEps;
  for (int j = 0; j < AAI_HAND_KEYPOINT_COUNT; ++j) {
    int32_t start = -1;  // -1: no open run
    for (int32_t i = first + 1; i <= k; ++i) {
      const Entry& step = h.at(i);
      const aai_hand_point& d = step.displacements[j];
      const bool still =
          step.time_step > std::fabs(d.x) / palm && step.time_step > std::fabs(d.y) / palm;
      // Still means slower than one palm per second on both axes: over a 0.033 s step with a 100
      // pixel palm, moves below about 3.3 pixels. The run ends at the entry before the still step.
      if (still) {
        if (start >= 0) CloseRun(h, current, j, start, i - 1, palm);
        start = -1;
        continue;
      }
      if (start < 0) {
        start = i - 1;
      } else if (step.cosines[j] <= 0.5f) {
        // A cosine of 0.5 or less is a turn of 60 degrees or more. The old run ends and the new
        // one starts at the same entry i - 1, so no movement is lost between them.
        CloseRun(h, current, j, start, i - 1, palm);
        start = i - 1;
      }
    }
    // A run still going at the newest entry is recorded too, so the last segment can grow from
    // frame to frame.
    if (start >= 0) CloseRun(h, current, j, start, k, palm);
  }
}

struct Segment {
  float dx;
  float dy;
  int32_t start;
  int32_t end;
};

// The latest segment need not reach the current entry: it may have ended several frames ago.
bool LastSegment(const Entry& e, int j, Segment* out) {
  const int32_t n = e.segment_counts[j];
  if (n <= 0) return false;
  *out = {e.segments[j][n - 1].x, e.segments[j][n - 1].y, e.segment_starts[j][n - 1],
          e.segment_ends[j][n - 1]};
  return true;
}

class Rules {
 public:
  Rules(const History& h, int32_t k, int32_t dominant) : h_(h), k_(k), dominant_(dominant) {}

  // The first rule that holds wins, so a swipe hides a wave seen in the same frame. Each rule
  // writes the action only when it returns true.
  int32_t Decide() const {
    int32_t action = AAI_HAND_ACTION_NONE;
    if (Swipe(&action) || Wave(&action) || Shake(&action) || Click(&action)) return action;
    return Grab();
  }

 private:
  const Entry& at(int32_t i) const { return h_.at(i); }
  const Entry& current() const { return h_.at(k_); }
  float palm() const { return current().palm_size + kEps; }
  int32_t oldest() const { return std::max(0, k_ - kWindow); }

  // A growing segment would satisfy a wave rule on frame after frame. Looking back from the
  // previous entry to the segment's start lets each code fire once per segment.
  bool NotRepeated(int32_t action, int32_t start) const {
    for (int32_t i = k_ - 1; i >= std::max(start, oldest()); --i) {
      if (at(i).action == action) return false;
    }
    return true;
  }

  // Both ends are included, and an empty range passes.
  template <typename Pred>
  bool All(int32_t s, int32_t e, Pred pred) const {
    for (int32_t i = s; i <= e; ++i) {
      if (!pred(at(i))) return false;
    }
    return true;
  }

  // Taken relative to the wrist, so a hand that slides without turning leaves this value
  // unchanged.
  static float Rel16x(const Entry& e) { return e.keypoints[kRingTip].x - e.keypoints[kWrist].x; }
  static float Rel16y(const Entry& e) { return e.keypoints[kRingTip].y - e.keypoints[kWrist].y; }

  // a: a sideways sweep of gesture 13 with the palm level (1) or turned over (0).
  bool Swipe(int32_t* action) const {
    Segment seg;
    // Gesture 13 must be both the most frequent in the window and the present one, so neither a
    // single stray frame nor an abandoned gesture triggers a swipe.
    if (dominant_ != 13 || current().gesture != 13 || !LastSegment(current(), kMiddleBase, &seg)) {
      return false;
    }
    if (seg.dx < -0.2f && seg.start <= seg.end && std::fabs(seg.dx) > -seg.dy &&
        All(seg.start, seg.end,
            [](const Entry& e) { return e.direction_5_17 > -30.0f && e.direction_5_17 < 30.0f; })) {
      *action = 1;
      return true;
    }
    if (seg.dx > 0.2f && seg.start <= seg.end && std::fabs(seg.dx) > seg.dy &&
        All(seg.start, seg.end, [](const Entry& e) {
          return e.direction_5_17 > 150.0f || e.direction_5_17 < -150.0f;
        })) {
      *action = 0;
      return true;
    }
    return false;
  }

  // b: the ring fingertip crossing the wrist sideways (3, 4) or vertically (5, 6).
  bool Wave(int32_t* action) const {
    Segment seg;
    if (!LastSegment(current(), kRingTip, &seg)) return false;
    const float duration = static_cast<float>(at(seg.end).time_ms - at(seg.start).time_ms);
    int32_t pos = 0, neg = 0;
    for (int32_t i = seg.start; i <= seg.end; ++i) (Rel16x(at(i)) > 0.0f ? pos : neg)++;
    const float rx = (Rel16x(at(seg.end)) - Rel16x(at(seg.start))) / palm();
    // The fingertip has to be seen on both sides of the wrist, and the palm spread has to change
    // sign between the segment's ends, which a mere sideways shift does not bring about.
    if (pos != 0 && neg != 0 &&
        Wrap(at(seg.start).palm_spread) * Wrap(at(seg.end).palm_spread) < 0.0f) {
      // Palms per second: 2 palms in 150 ms give 13.3 and pass the limit of 10, while 2 palms in
      // 250 ms give 8 and do not.
      const float speed = std::fabs(rx) * 1000.0f / duration;
      if (rx < -1.5f && speed > 10.0f && -rx > 0.5f * std::fabs(seg.dy) &&
          NotRepeated(4, seg.start)) {
        *action = 4;
        return true;
      }
      if (rx > 1.5f && speed > 10.0f && rx > 0.5f * std::fabs(seg.dy) &&
          NotRepeated(3, seg.start)) {
        *action = 3;
        return true;
      }
    }
    const float level = Fold(current().direction_5_17);
    if (level <= -30.0f || level >= 30.0f) return false;
    int32_t up = 0, down = 0;
    // Counting stops at the first entry that is tilted or shows gesture 10, so only the segment's
    // leading entries decide on which side of the wrist the fingertip was.
    for (int32_t i = seg.start; i <= seg.end; ++i) {
      const float d = Fold(at(i).direction_5_17);
      if (d < -30.0f || d > 30.0f || at(i).gesture == 10) break;
      (Rel16y(at(i)) <= 0.0f ? down : up)++;
    }
    // Vertical waves wait until the movement has ended, exactly one entry ago. Sideways waves can
    // fire while it is still going on.
    if (seg.end + 1 != k_) return false;
    const float ry = (Rel16y(at(seg.end)) - Rel16y(at(seg.start))) / palm();
    const float speed = std::fabs(ry) * 1000.0f / duration;
    if (ry < -1.5f && down != 0 && speed > 10.0f && -ry > 0.25f * std::fabs(seg.dx) &&
        NotRepeated(5, seg.start)) {
      *action = 5;
      return true;
    }
    if (ry > 1.5f && up != 0 && speed > 10.0f && ry > 0.25f * std::fabs(seg.dx) &&
        NotRepeated(6, seg.start)) {
      *action = 6;
      return true;
    }
    return false;
  }

  // Fails only for hand type 2 with a positive spread or hand type 1 with a negative one. A zero
  // spread or another hand type passes.
  static bool Facing(int32_t hand_type, float spread) {
    return !((hand_type == 2 && spread > 0.0f) || (hand_type == 1 && spread < 0.0f));
  }

  // c: an open, upright palm moving left and right more than twice (2).
  bool Shake(int32_t* action) const {
    const Entry& c = current();
    if (!Facing(c.hand_type, c.palm_spread)) return false;
    if (dominant_ != 25 && dominant_ != 5) return false;
    const int32_t n = c.segment_counts[kMiddleBase];
    int32_t left = 0, right = 0;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t s = c.segment_starts[kMiddleBase][i];
      const int32_t e = c.segment_ends[kMiddleBase][i];
      const bool upright = All(s, e, [](const Entry& x) {
        const float up = x.palm_directions[1];
        const float d = x.direction_5_17;
        return up > -135.0f && up < -45.0f &&
               ((d > -45.0f && d < 45.0f) || d > 135.0f || d < -135.0f);
      });
      if (!upright) continue;
      const float dx = c.segments[kMiddleBase][i].x;
      const float dy = c.segments[kMiddleBase][i].y;
      if (dx < -0.3f && std::fabs(dy) < -dx) ++left;
      if (dx > 0.3f && std::fabs(dy) < dx) ++right;
    }
    // Three strokes with both directions among them, such as left, right, left. They need not
    // alternate, and strokes that are not upright or mainly sideways have been left out.
    if (left > 0 && right > 0 && left + right > 2) {
      *action = 2;
      return true;
    }
    return false;
  }

  // d: gesture 13 interrupted twice by gesture 10 after at least two 13s (7).
  bool Click(int32_t* action) const {
    if (current().gesture != 13 || k_ <= 0) return false;
    // Marks count entries of gesture 10, not separate interruptions: reading back 13, 13, 10, 10
    // from the previous entry gives 7. A 10 met before the second 13 is skipped, and any other
    // gesture ends the scan.
    int32_t thirteens = 0, marks = 0;
    for (int32_t i = k_ - 1; i >= oldest(); --i) {
      const int32_t g = at(i).gesture;
      if (g != 13 && g != 10) break;
      if (g == 13) {
        ++thirteens;
      } else if (thirteens >= 2 && ++marks == 2) {
        *action = 7;
        return true;
      }
    }
    return false;
  }

  // e: a change between gestures 5 and 10 within 50 ms (8, 9).
  int32_t Grab() const {
    const Entry& c = current();
    const float s = c.palm_spread;
    if ((c.hand_type == 2 && s > 0.0f && s < 50.0f) ||
        (c.hand_type == 1 && s > -50.0f && s < 0.0f)) {
      return AAI_HAND_ACTION_NONE;
    }
    for (int32_t i = k_ - 1; i >= oldest(); --i) {
      const Entry& e = at(i);
      if (c.gesture == 5 && e.gesture == 10 && e.gesture_score > 0.0f) return 8;
      if (c.gesture == 10 && e.gesture == 5 && e.gesture_score > 0.0f) return 9;
      // Tested after the comparison, so the first entry older than 50 ms is still considered. At
      // 100 ms per frame the previous entry therefore still counts.
      if (c.time_ms - e.time_ms > 50.0) break;
    }
    return AAI_HAND_ACTION_NONE;
  }

  const History& h_;
  int32_t k_;
  int32_t dominant_;
};

}  // namespace

extern "C" {

// Entry numbers are absolute, and the range must lie within the 32 entries still in the ring. The
// state must not be null.
int32_t aai_hand_dominant_gesture(const aai_hand_track_state* state, int32_t first, int32_t last) {
  int32_t counts[26] = {};
  for (int32_t i = first; i <= last; ++i) {
    const int32_t g = state->history[static_cast<size_t>(i % AAI_HAND_HISTORY_LENGTH)].gesture;
    if (g >= 1 && g <= 25) ++counts[g];
  }
  int32_t best = 1;
  for (int32_t g = 2; g <= 25; ++g) {
    // The >= lets later codes win ties: three 5s and three 13s give 13. With all counts zero it
    // carries the choice up to 25.
    if (counts[g] >= counts[best]) best = g;
  }
  return best;
}

int32_t aai_hand_update_history(aai_hand_track_state* state) {
  if (state == nullptr) return AAI_HAND_ACTION_NONE;
  const History h(state);
  const int32_t k = state->history_count;
  h.at(k) = state->current;
  state->history_count = k + 1;
  FillMotion(h, k);
  const int32_t first = std::max(0, k - kWindow);
  FillSegments(h, first, k);
  // Covers the same steps as the segments, leaving out the window's oldest entry. On the first
  // frame the range is empty and the result is 25.
  const int32_t dominant = aai_hand_dominant_gesture(state, first + 1, k);
  const int32_t action = Rules(h, k, dominant).Decide();
  // Stored after the rules have run, so that later frames can find it when they check for repeats.
  h.at(k).action = action;
  state->action = action;
  // The current record keeps the entry's motion fields too.
  state->current = h.at(k);
  return action;
}

}  // extern "C"
