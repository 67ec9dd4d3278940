#pragma once

#include <memory>
#include <span>
#include <vector>

#include "render/animation/animation.h"

namespace avcore {

// Plays a sequence of PNG pictures on an image view, which it also puts in place. Pictures are
// decoded inside the ticks: the one that is due, and at most one ahead.
class FramesAnimation final : public Animation {
 public:
  // Takes the lists out of the operation.
  explicit FramesAnimation(RenderOperation& operation);
  ~FramesAnimation() override;

  // Goes on with another operation's pictures and pose, on the same timing.
  void Reset(RenderOperation& operation);

 private:
  static constexpr int kNoFrame = -1;

  void Step(int64_t since_last_tick, float progress) override;
  void OnRepeat() override { current_frame_ = kNoFrame; }

  int FrameAt(int64_t time) const;
  bool HasFile(int picture) const;
  std::shared_ptr<const DrawBitmap> TakePicture(int picture);
  void Prefetch();

  FrameSequence sequence_;
  std::vector<std::shared_ptr<const DrawBitmap>> cache_;  // By picture number.
  int current_frame_ = kNoFrame;
  int cache_count_ = 0;
  int prefetch_budget_ = 0;
  int64_t source_length_ = 0;
  int64_t play_duration_ = 0;
  ViewGeometry pose_;
  bool pose_applied_ = false;
  bool read_failure_logged_ = false;
};

// Where on a time line of `source_length` an animation is at `time` when it is played for
// `play_duration`. A longer play repeats the loop section; a shorter one is sped up if a section
// may shrink, and cut off otherwise.
int64_t MapToSourceTime(int64_t time, int64_t play_duration, int64_t source_length,
                        std::span<const TimeSection> sections);

}  // namespace avcore
