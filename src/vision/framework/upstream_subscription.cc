/*
 * Guards one flag with a mutex held through the engine call, so concurrent callers register once.
 * A refused registration leaves the flag false, letting a later Subscribe try again; Unsubscribe
 * clears it even without an engine.
 */
#include "vision/framework/upstream_subscription.h"

#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {

bool UpstreamSubscription::Subscribe(AlgEngine* engine, const Maker& make) {
  std::lock_guard lock(mutex_);
  if (subscribed_) return true;
  if (engine == nullptr) return false;
  subscribed_ = engine->RegisterFunc(make());
  return subscribed_;
}

void UpstreamSubscription::Unsubscribe(AlgEngine* engine, void* owner) {
  std::lock_guard lock(mutex_);
  if (!subscribed_) return;
  subscribed_ = false;
  if (engine != nullptr) engine->UnRegisterFuncByOwner(owner);
}

bool UpstreamSubscription::IsSubscribed() const {
  std::lock_guard lock(mutex_);
  return subscribed_;
}

}  // namespace bellis::algorithm
