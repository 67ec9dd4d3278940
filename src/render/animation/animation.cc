#include "render/animation/animation.h"

#include <algorithm>
#include <cmath>

#include "render/views/view.h"

namespace avcore {

Animation::Animation(RenderOperation& operation)
    : id_(operation.id_),
      start_(operation.start_time_),
      duration_(operation.duration_),
      gap_(operation.payload<AnimationParams>().gap),
      hold_(operation.payload<AnimationParams>().hold),
      repeat_(operation.payload<AnimationParams>().repeat),
      curve_(EquaBox::Get(CurveType{operation.payload<AnimationParams>().curve_type})) {}

Animation::~Animation() {
  if (objects_ != nullptr) objects_->RemoveAnimation(id_);
}

void Animation::Begin() {
  last_tick_ = start_;
  OnStart();
}

void Animation::Cancel() {
  start_ = kFinished;
  OnStop();
}

bool Animation::Tick(int64_t now) {
  if (start_ == kFinished || view_.expired()) return false;
  if (now < start_) {
    OnWaiting();
    return true;
  }
  Step(now - last_tick_, Progress(now));
  last_tick_ = now;

  const int64_t end = start_ + duration_;
  if (duration_ <= 0 || now < end) return true;
  if (BeginNextCycle()) {
    start_ = end + gap_;
    OnRepeat();
    return true;
  }
  if (now < end + hold_) return true;
  start_ = kFinished;
  OnEnd();
  return false;
}

float Animation::Progress(int64_t now) const {
  if (duration_ < 1) return 0;
  float elapsed = static_cast<float>(now - start_) / static_cast<float>(duration_);
  if (repeat_ == AnimationParams::kRepeatForever) elapsed -= std::floor(elapsed);
  const float progress = curve_.Evaluate(std::min(1.0f, elapsed));
  return reverse_ ? 1 - progress : progress;
}

bool Animation::BeginNextCycle() {
  switch (repeat_) {
    case AnimationParams::kThereAndBackOnce:
      repeat_ = 0;
      [[fallthrough]];
    case AnimationParams::kBackAndForth:
      reverse_ = !reverse_;
      return true;
    case AnimationParams::kRepeatForever:
      return true;
    default:
      if (repeat_ < 1) return false;
      --repeat_;
      return true;
  }
}

void DelAnimation::OnEnd() {
  if (const auto target = view()) target->keepLayout();
}

void DisplayAnimation::OnWaiting() {
  if (const auto target = view()) target->setShown(false);
}

void DisplayAnimation::Step(int64_t, float progress) {
  if (const auto target = view()) target->setShown(progress < 1);
}

}  // namespace avcore
