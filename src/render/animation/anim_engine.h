#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "render/animation/animation.h"
#include "render/animation/atomic_stack.h"

namespace avcore {

// Owns the running animations and advances them.
class AnimEngine {
 public:
  virtual ~AnimEngine() = default;

  virtual void Start() = 0;
  // While stopped, animations stand still and new ones wait.
  virtual void Stop() = 0;
  // Once for each frame, before it is drawn.
  virtual void Request(int64_t now_us) = 0;
};

// Ticks on the thread that calls Request: the GL thread.
class AnimEngineSync final : public AnimEngine {
 public:
  // Any thread.
  void AddAnimation(std::shared_ptr<Animation> animation);

  void Start() override { running_ = true; }
  void Stop() override { running_ = false; }
  void Request(int64_t now_us) override;

 private:
  std::list<std::shared_ptr<Animation>> active_;
  AtomicStack<std::shared_ptr<Animation>> incoming_;
  bool running_ = false;
};

}  // namespace avcore
