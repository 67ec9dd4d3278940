#pragma once

#include <cstdint>
#include <memory>

#include "render/animation/equation.h"
#include "render/animation/object_map.h"
#include "render/views/render_operation.h"

namespace avcore {

// The timing that all animations share: waiting, cycles with gaps between them, and lingering after
// the last. Times are wall-clock microseconds. GL thread only.
class Animation {
 public:
  // From an animation command.
  explicit Animation(RenderOperation& operation);
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;
  virtual ~Animation();

  // An animation ends, silently, when its view goes.
  void BindView(std::weak_ptr<View> view) { view_ = std::move(view); }
  // The map that holds this animation's id, which it removes when it goes.
  void SetObjectMap(ObjectMap* objects) { objects_ = objects; }

  // For the engine, on the thread that submits the animation.
  void Begin();
  // Advances to `now`, by at most one cycle. False once the animation is over.
  bool Tick(int64_t now);
  // Ends the animation ahead of its time.
  void Cancel();

  int id() const { return id_; }

 protected:
  virtual void OnStart() {}
  virtual void OnWaiting() {}
  virtual void Step(int64_t /*since_last_tick*/, float /*progress*/) {}
  virtual void OnRepeat() {}
  virtual void OnEnd() {}   // The time is up.
  virtual void OnStop() {}  // Cancelled.

  std::shared_ptr<View> view() const { return view_.lock(); }
  int64_t duration() const { return duration_; }

 private:
  static constexpr int64_t kFinished = -1;

  float Progress(int64_t now) const;
  bool BeginNextCycle();

  const int id_;
  int64_t start_;  // Of the current cycle.
  int64_t last_tick_ = -1;
  const int64_t duration_;
  const int64_t gap_;
  const int64_t hold_;
  int repeat_;
  bool reverse_ = false;
  const Equation& curve_;
  std::weak_ptr<View> view_;
  ObjectMap* objects_ = nullptr;
};

// Freezes its view's layout when its time is up.
class DelAnimation final : public Animation {
 public:
  using Animation::Animation;

 private:
  void OnEnd() override;
};

// Shows its view only while it runs.
class DisplayAnimation final : public Animation {
 public:
  using Animation::Animation;

 private:
  void OnWaiting() override;
  void Step(int64_t since_last_tick, float progress) override;
};

}  // namespace avcore
