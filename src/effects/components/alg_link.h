// The link of an algorithm-fed component to its algorithm engine: held weakly, since the media
// engine owns both and may drop the algorithm engine first. Subscriptions are made with the
// component as owner, so one call removes them all. For components, triggers and the media
// engine's own feeds, on the GL thread that drives them (and from their destructors); the
// algorithm engine locks its own list.

#pragma once

#include <memory>
#include <utility>

#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"

namespace bellis {

// Mixed in (protected) by each component that takes algorithm results; a trigger, or the media
// engine for its feeds, holds one.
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
  // Keeps one subscription in `func` while `on`. Turning on makes it (of `owner`, named `name`,
  // the rest of the arguments given to its constructor after the owner) and keeps it only when an
  // algorithm accepted it; turning off unsubscribes and drops it. True while one is held.
  template <typename F, typename... Args>
  bool KeepSubscribed(bool on, SharedRef<F>& func, const char* name, Engine* engine, void* owner,
                      Args&&... args) const {
    if (on && !func) {
      func = algorithm::MakeFunc<F>(engine, owner, std::forward<Args>(args)...);
      func->name = name;
      if (!Subscribe(func)) func.reset();
    } else if (!on && func) {
      Unsubscribe(func);
      func.reset();
    }
    return func != nullptr;
  }
  // The engine's algorithm of that business type, as T; null without either.
  template <typename T>
  std::shared_ptr<T> FindAlgorithm(int biz_type) const {
    const auto engine = engine_.lock();
    return engine != nullptr ? engine->GetAlgorithmAs<T>(biz_type) : nullptr;
  }

 private:
  std::weak_ptr<algorithm::AlgEngine> engine_;
};

}  // namespace bellis
