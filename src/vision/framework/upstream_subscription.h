// A subscription that an algorithm holds to another algorithm's results (the faces it works on,
// for instance) for as long as it has subscribers of its own. Any thread; never call it with the
// engine's tables locked.

#pragma once

#include <functional>
#include <mutex>

#include "effects/base/ref.h"
#include "vision/framework/alg_biz_func.h"

namespace bellis::algorithm {

class AlgEngine;

class UpstreamSubscription {
 public:
  using Maker = std::function<SharedRef<AlgBizFunc>()>;

  // True when already subscribed or when the engine accepted the subscription that `make`
  // builds; `make` runs only when a subscription is needed.
  bool Subscribe(AlgEngine* engine, const Maker& make);
  // Drops the owner's subscriptions when subscribed.
  void Unsubscribe(AlgEngine* engine, void* owner);
  bool IsSubscribed() const;

 private:
  mutable std::mutex mutex_;
  bool subscribed_ = false;
};

}  // namespace bellis::algorithm
