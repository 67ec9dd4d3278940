// The link of an algorithm-fed component to its algorithm engine: held weakly, since the media
// engine owns both and may drop the algorithm engine first. Subscriptions are made with the
// component as owner, so one call removes them all.

#pragma once

#include <memory>

#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"

namespace bellis {

class AlgLink {
 public:
  explicit AlgLink(const std::shared_ptr<algorithm::AlgEngine>& engine) : engine_(engine) {}

  std::shared_ptr<algorithm::AlgEngine> GetAlgEngine() const { return engine_.lock(); }
  // False without an algorithm engine or when no algorithm accepted the subscription.
  bool Subscribe(const SharedRef<algorithm::AlgBizFunc>& func) const {
    const auto engine = engine_.lock();
    return engine != nullptr && engine->RegisterFunc(func);
  }
  void Unsubscribe(const SharedRef<algorithm::AlgBizFunc>& func) const {
    if (const auto engine = engine_.lock(); engine != nullptr && func) engine->UnRegisterFunc(func);
  }
  void UnsubscribeOwner(void* owner) const {
    if (const auto engine = engine_.lock()) engine->UnRegisterFuncByOwner(owner);
  }

 private:
  std::weak_ptr<algorithm::AlgEngine> engine_;
};

}  // namespace bellis
