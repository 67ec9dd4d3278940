#pragma once

#include <cstdint>

namespace avcore {

// Decides how much of the filter's work the push gives up so that it keeps its pictures: when
// the renderer draws more slowly than the pictures come, they wait in its queue, and a filter
// that goes on drawing everything would see them dropped by the hundred. The measure is the
// pictures that each one finds waiting behind it, over a second of the caller's clock: pictures
// that keep waiting raise the level by one a second, up to kMostShed (at once when many wait,
// as when a push starts on a busy machine); a calm run of seconds lowers it by one. Giving effects
// back that the renderer then cannot keep up with sheds them again, and the calm needed before the
// next try doubles, so that the look does not change back and forth every few seconds; a long calm
// at level 0 forgets that. Render thread only; the clock is the caller's, so that tests drive it.
class DrawingBudget {
 public:
  // 0 gives up nothing. See CustomBeautyFilter::SetShedding for what the levels ask.
  static constexpr int kMostShed = 2;
  // Over a second, the mean of the pictures that each found waiting, from which the push is
  // behind: a queue this long is a tenth of a second late at 30 pictures a second, which a
  // renderer that keeps up does not stay at; a picture or two that wait lose nothing.
  static constexpr double kBehindWaiting = 3.0;
  // A second is calm while no picture found more than this many waiting.
  static constexpr int64_t kCalmWaiting = 1;
  // From this many on the push is so far behind that it sheds all that it can at once.
  static constexpr double kFarBehindWaiting = 8.0;
  static constexpr int64_t kWindowMs = 1000;
  // The calm before a level is given back, at first and at most.
  static constexpr int64_t kFirstCalmMs = 3000;
  static constexpr int64_t kLongestCalmMs = 48000;
  // A level shed again this soon after it was given back was given back too early.
  static constexpr int64_t kRelapseMs = 10000;
  // After this long at level 0 the calm needed starts again from kFirstCalmMs.
  static constexpr int64_t kForgetMs = 60000;

  // For each picture that is drawn, with the pictures that wait behind it. Returns the level at
  // which to draw it.
  int OnPicture(int64_t now_ms, int64_t waiting);
  int level() const { return level_; }
  // The last second that ended: its pictures, the mean and the most that they found waiting, and
  // the level that it left. `seconds_ended` counts the seconds, so that a caller sees each once.
  struct Second {
    int64_t pictures = 0;
    double mean_waiting = 0;
    int64_t most_waiting = 0;
    int level = 0;
  };
  const Second& last_second() const { return last_second_; }
  int64_t seconds_ended() const { return seconds_ended_; }
  // What the calm before the next level given back is, now.
  int64_t calm_needed_ms() const { return calm_needed_ms_; }

 private:
  void EndWindow(int64_t now_ms);
  // Moves the level after the second in `last_second_`, `length_ms` long, that ends at `now_ms`.
  void Judge(int64_t now_ms, int64_t length_ms);

  int level_ = 0;
  int64_t window_start_ms_ = -1;
  int64_t pictures_ = 0;
  int64_t waiting_sum_ = 0;
  int64_t most_waiting_ = 0;
  int64_t calm_ms_ = 0;
  int64_t calm_needed_ms_ = kFirstCalmMs;
  int64_t last_given_back_ms_ = -1;
  int64_t unshed_since_ms_ = 0;
  Second last_second_;
  int64_t seconds_ended_ = 0;
};

}  // namespace avcore
