#include "render/animation/anim_engine.h"

#include <utility>

namespace avcore {

void AnimEngineSync::AddAnimation(std::shared_ptr<Animation> animation) {
  animation->Begin();
  incoming_.Push(std::move(animation));
}

void AnimEngineSync::Request(int64_t now_us) {
  if (!running_) return;
  auto newest_first = incoming_.TakeAll();
  newest_first.reverse();
  active_.insert(active_.end(), newest_first.begin(), newest_first.end());
  active_.remove_if([now_us](const auto& animation) { return !animation->Tick(now_us); });
}

}  // namespace avcore
