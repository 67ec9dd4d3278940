// Timed actions: components that change their node's opacity, position, rotation or scale over a
// duration in seconds. Added to a node, an action starts at its first update and runs once;
// an owner of several (a sequence, a spawn, a repeat, a sticker's timeline) drives them itself
// with Start, Step and IsDone. GL thread only.

#pragma once

#include <cstdint>
#include <vector>

#include "effects/base/types.h"
#include "effects/scene/component.h"

namespace bellis {

class FiniteTimeComponent : public Component {
  BELLIS_COMPONENT_TYPE(FiniteTimeComponent, Component)

 public:
  // A repeat count that never ends.
  static constexpr int kRepeatForever = 2147483647;

  explicit FiniteTimeComponent(float duration) : duration_(duration > 0 ? duration : 0) {}

  float GetDuration() const { return duration_; }
  // How many plain actions one whole run of this one steps through, at most; infinite for one
  // that never ends.
  double GetStepCount() const { return step_count_; }
  // Restarts the action on `target` (the owner when null), taking its starting values from it.
  void Start(Node* target);
  // Advances by `seconds` (negative counts as 0); returns the seconds left over once the action
  // is done.
  double Step(double seconds);
  bool IsStarted() const { return target_ != nullptr; }
  // Seconds played since Start.
  double GetElapsed() const { return elapsed_; }
  bool IsDone() const { return done_; }
  Node* GetTarget() const { return target_; }

  // Starts on the owner at the first update, then steps until done.
  void Update(float seconds) override;

 protected:
  // The action's state at `progress`, 0 at the start to 1 at the end.
  virtual void Apply(float /*progress*/) {}
  // The action's state `seconds` after its start; Apply of the progress unless overridden.
  virtual void ApplyTime(double seconds);
  // Called by Start once the target is known.
  virtual void OnStart() {}

  float duration_;
  double step_count_ = 1;

 private:
  Node* target_ = nullptr;
  double elapsed_ = 0;
  bool done_ = false;
};

class DelayComponent : public FiniteTimeComponent {
  BELLIS_COMPONENT_TYPE(DelayComponent, FiniteTimeComponent)

 public:
  explicit DelayComponent(float duration) : FiniteTimeComponent(duration) {}
};

class FadeFromToComponent : public FiniteTimeComponent {
  BELLIS_COMPONENT_TYPE(FadeFromToComponent, FiniteTimeComponent)

 public:
  FadeFromToComponent(uint8_t from, uint8_t to, float duration)
      : FiniteTimeComponent(duration), from_(from), to_(to) {}

 protected:
  void Apply(float progress) override;

  int from_;
  int to_;
};

// Fades from the node's opacity at the start.
class FadeToComponent : public FadeFromToComponent {
  BELLIS_COMPONENT_TYPE(FadeToComponent, FadeFromToComponent)

 public:
  FadeToComponent(uint8_t opacity, float duration) : FadeFromToComponent(0, opacity, duration) {}

 protected:
  void OnStart() override;
};

class FadeInComponent : public FadeToComponent {
  BELLIS_COMPONENT_TYPE(FadeInComponent, FadeToComponent)

 public:
  explicit FadeInComponent(float duration) : FadeToComponent(255, duration) {}
};

class FadeOutComponent : public FadeToComponent {
  BELLIS_COMPONENT_TYPE(FadeOutComponent, FadeToComponent)

 public:
  explicit FadeOutComponent(float duration) : FadeToComponent(0, duration) {}
};

class MoveFromToComponent : public FiniteTimeComponent {
  BELLIS_COMPONENT_TYPE(MoveFromToComponent, FiniteTimeComponent)

 public:
  MoveFromToComponent(float from_x, float from_y, float to_x, float to_y, float duration)
      : FiniteTimeComponent(duration), from_(from_x, from_y, 0), to_(to_x, to_y, 0) {}

 protected:
  void Apply(float progress) override;

  Vec3 from_;
  Vec3 to_;
};

// Moves from the node's position at the start to (x, y, 0).
class MoveToComponent : public MoveFromToComponent {
  BELLIS_COMPONENT_TYPE(MoveToComponent, MoveFromToComponent)

 public:
  MoveToComponent(float x, float y, float duration) : MoveFromToComponent(0, 0, x, y, duration) {}

 protected:
  void OnStart() override;
};

// Moves by (x, y, 0) from the node's position at the start.
class MoveByComponent : public MoveFromToComponent {
  BELLIS_COMPONENT_TYPE(MoveByComponent, MoveFromToComponent)

 public:
  MoveByComponent(float x, float y, float duration)
      : MoveFromToComponent(0, 0, x, y, duration), delta_(x, y, 0) {}

 protected:
  void OnStart() override;

 private:
  Vec3 delta_;
};

// Turns the node's Euler angles (degrees) to the given ones.
class RotateToComponent : public FiniteTimeComponent {
  BELLIS_COMPONENT_TYPE(RotateToComponent, FiniteTimeComponent)

 public:
  RotateToComponent(const Vec3& degrees, float duration)
      : FiniteTimeComponent(duration), to_(degrees) {}

 protected:
  void OnStart() override;
  void Apply(float progress) override;

  Vec3 from_;
  Vec3 to_;
};

// Turns the node's Euler angles (degrees) by the given ones.
class RotateByComponent : public RotateToComponent {
  BELLIS_COMPONENT_TYPE(RotateByComponent, RotateToComponent)

 public:
  RotateByComponent(const Vec3& degrees, float duration)
      : RotateToComponent(degrees, duration), delta_(degrees) {}

 protected:
  void OnStart() override;

 private:
  Vec3 delta_;
};

class ScaleToComponent : public FiniteTimeComponent {
  BELLIS_COMPONENT_TYPE(ScaleToComponent, FiniteTimeComponent)

 public:
  ScaleToComponent(float duration, float x, float y, float z)
      : FiniteTimeComponent(duration), to_(x, y, z) {}

 protected:
  void OnStart() override;
  void Apply(float progress) override;

  Vec3 from_;
  Vec3 to_;
};

// Multiplies the node's scale at the start by (x, y, z).
class ScaleByComponent : public ScaleToComponent {
  BELLIS_COMPONENT_TYPE(ScaleByComponent, ScaleToComponent)

 public:
  ScaleByComponent(float duration, float x, float y, float z)
      : ScaleToComponent(duration, x, y, z), factor_(x, y, z) {}

 protected:
  void OnStart() override;

 private:
  Vec3 factor_;
};

// Runs its child `count` times (kRepeatForever: without end). A step that ends rounds plays each
// of them to its end, unless that would step through more than kMaxReplayedSteps plain actions
// (a stalled clock, or rounds far shorter than a frame): then the rounds it passes are skipped
// and the child restarts in the round the step lands in.
class RepeatComponent : public FiniteTimeComponent {
  BELLIS_COMPONENT_TYPE(RepeatComponent, FiniteTimeComponent)

 public:
  static constexpr double kMaxReplayedSteps = 4096;

  RepeatComponent(SharedRef<FiniteTimeComponent> action, int count);

 protected:
  void OnStart() override;
  void ApplyTime(double seconds) override;

 private:
  SharedRef<FiniteTimeComponent> action_;
  int count_;
  int finished_ = 0;
};

// Runs its actions one after the other; its duration is their sum.
class SequenceComponent : public FiniteTimeComponent {
  BELLIS_COMPONENT_TYPE(SequenceComponent, FiniteTimeComponent)

 public:
  explicit SequenceComponent(std::vector<SharedRef<FiniteTimeComponent>> actions);

 protected:
  void OnStart() override;
  void ApplyTime(double seconds) override;

 private:
  std::vector<SharedRef<FiniteTimeComponent>> actions_;
  size_t current_ = 0;
  double played_ = 0;  // Seconds of the actions before the current one.
};

// Runs its actions together; its duration is the longest of theirs.
class SpawnComponent : public FiniteTimeComponent {
  BELLIS_COMPONENT_TYPE(SpawnComponent, FiniteTimeComponent)

 public:
  explicit SpawnComponent(std::vector<SharedRef<FiniteTimeComponent>> actions);

 protected:
  void OnStart() override;
  void ApplyTime(double seconds) override;

 private:
  std::vector<SharedRef<FiniteTimeComponent>> actions_;
};

}  // namespace bellis
