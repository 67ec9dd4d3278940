/*
 * Plays timed changes of a node's opacity, position, rotation and scale, alone or nested in
 * repeats, sequences and spawns. Step moves an action's clock and hands the elapsed time to
 * ApplyTime: a plain action turns it into a progress for Apply, a container into Steps of its
 * children. Start has to come first, as OnStart takes the starting values from the target, and
 * containers pass their own target on to their children.
 */
#include "effects/scene/actions.h"

#include <algorithm>
#include <cmath>

#include "effects/scene/node.h"

namespace bellis {
namespace {

float Mix(float from, float to, float progress) { return from + (to - from) * progress; }

Vec3 Mix(const Vec3& from, const Vec3& to, float progress) {
  return {Mix(from.x, to.x, progress), Mix(from.y, to.y, progress), Mix(from.z, to.z, progress)};
}

}  // namespace

void FiniteTimeComponent::Start(Node* target) {
  target_ = target != nullptr ? target : GetOwner();
  elapsed_ = 0;
  done_ = false;
  // Without a target the action stays unstarted, and Step hands all its time back.
  if (target_ == nullptr) return;
  OnStart();
  // Shows the first state at once. With a zero duration that is already the final one, though
  // `done_` waits for the first Step.
  ApplyTime(0);
}

double FiniteTimeComponent::Step(double seconds) {
  if (target_ == nullptr || done_) return seconds;
  elapsed_ += std::max(seconds, 0.0);
  if (elapsed_ >= duration_) {
    // With a duration of 2 and 1.5 played, a step of 1 ends the action and returns 0.5.
    const double left = elapsed_ - duration_;
    elapsed_ = duration_;
    ApplyTime(duration_);
    done_ = true;
    return left;
  }
  ApplyTime(elapsed_);
  return 0;
}

void FiniteTimeComponent::ApplyTime(double seconds) {
  Apply(duration_ > 0 ? static_cast<float>(std::min(seconds / duration_, 1.0)) : 1.0f);
}

void FiniteTimeComponent::Update(float seconds) {
  if (!IsStarted()) {
    Start(nullptr);
    // Without an owner the start is tried again at the next update.
    if (!IsStarted()) return;
  }
  Step(seconds);
}

void FadeFromToComponent::Apply(float progress) {
  // Rounded, not truncated: halfway from 0 to 255 is 127.5, stored as 128.
  GetTarget()->opacity = static_cast<uint8_t>(std::lround(Mix(from_, to_, progress)));
}

void FadeToComponent::OnStart() { from_ = GetTarget()->opacity; }

void MoveFromToComponent::Apply(float progress) {
  GetTarget()->SetPosition(Mix(from_, to_, progress));
}

void MoveToComponent::OnStart() {
  const Vec3 at = GetTarget()->GetPosition();
  from_ = at;
  // The node keeps its own depth; only x and y move.
  to_.z = at.z;
}

// The end point is worked out at each start, so a repeated move by 10 from 0 ends its rounds at
// 10, 20 and 30.
void MoveByComponent::OnStart() {
  const Vec3 at = GetTarget()->GetPosition();
  from_ = at;
  to_ = {at.x + delta_.x, at.y + delta_.y, at.z + delta_.z};
}

void RotateToComponent::OnStart() { from_ = GetTarget()->GetRotationEuler(); }

void RotateToComponent::Apply(float progress) {
  // Angles are mixed as plain numbers: 350 to 10 turns back through 340 degrees, not on through
  // 20.
  GetTarget()->SetRotationEuler(Mix(from_, to_, progress));
}

void RotateByComponent::OnStart() {
  from_ = GetTarget()->GetRotationEuler();
  to_ = {from_.x + delta_.x, from_.y + delta_.y, from_.z + delta_.z};
}

void ScaleToComponent::OnStart() { from_ = GetTarget()->GetScale(); }

void ScaleToComponent::Apply(float progress) { GetTarget()->SetScale(Mix(from_, to_, progress)); }

void ScaleByComponent::OnStart() {
  from_ = GetTarget()->GetScale();
  to_ = {from_.x * factor_.x, from_.y * factor_.y, from_.z * factor_.z};
}

RepeatComponent::RepeatComponent(SharedRef<FiniteTimeComponent> action, int count)
    : FiniteTimeComponent(0), action_(std::move(action)), count_(std::max(count, 0)) {
  // A zero count also keeps OnStart and ApplyTime from touching the missing child.
  if (!action_) count_ = 0;
  const float each = action_ ? action_->GetDuration() : 0;
  duration_ = count_ == kRepeatForever ? INFINITY : each * static_cast<float>(count_);
  step_count_ =
      count_ == kRepeatForever ? INFINITY : 1 + count_ * (action_ ? action_->GetStepCount() : 0);
}

void RepeatComponent::OnStart() {
  finished_ = 0;
  if (count_ > 0) action_->Start(GetTarget());
}

void RepeatComponent::ApplyTime(double seconds) {
  if (count_ == 0) return;
  const double each = action_->GetDuration();
  if (each <= 0) {
    // Nothing to interpolate: every round ends at once.
    action_->Step(0);
    return;
  }
  const double last_round = count_ - 1;
  // With 3 rounds of 2 seconds, 5 seconds gives round 2, one second in. At 6 the cap keeps round
  // 2, which then plays to its end instead of a fourth beginning.
  const double round = std::min(std::floor(seconds / each), last_round);
  // Nested work counts: 100 rounds of a child with 50 steps make 5000, over the limit.
  if ((round - finished_) * action_->GetStepCount() > kMaxReplayedSteps) {
    finished_ = static_cast<int>(round);
    action_->Start(GetTarget());
  }
  while (finished_ < round) {
    action_->Step(each);  // Ends the current round in its final state.
    action_->Start(GetTarget());
    ++finished_;
  }
  action_->Step(seconds - round * each - action_->GetElapsed());
}

SequenceComponent::SequenceComponent(std::vector<SharedRef<FiniteTimeComponent>> actions)
    : FiniteTimeComponent(0), actions_(std::move(actions)) {
  std::erase(actions_, nullptr);
  for (const auto& action : actions_) {
    duration_ += action->GetDuration();
    step_count_ += action->GetStepCount();
  }
}

void SequenceComponent::OnStart() {
  current_ = 0;
  played_ = 0;
  if (!actions_.empty()) actions_.front()->Start(GetTarget());
}

void SequenceComponent::ApplyTime(double seconds) {
  // Forces the remaining actions to their ends, so rounding in the summed durations cannot leave
  // the last one short.
  const bool finishing = seconds >= duration_;
  while (current_ < actions_.size()) {
    auto& action = actions_[current_];
    const double end = played_ + action->GetDuration();
    if (seconds < end && !finishing) {
      action->Step(seconds - played_ - action->GetElapsed());
      return;
    }
    // A whole duration covers whatever remains, so the action reaches its final state before the
    // next one starts from it. With durations 1 and 2, a jump to 1.5 ends the first and plays 0.5
    // of the second.
    action->Step(action->GetDuration());
    played_ = end;
    if (++current_ < actions_.size()) actions_[current_]->Start(GetTarget());
  }
}

SpawnComponent::SpawnComponent(std::vector<SharedRef<FiniteTimeComponent>> actions)
    : FiniteTimeComponent(0), actions_(std::move(actions)) {
  std::erase(actions_, nullptr);
  for (const auto& action : actions_) {
    duration_ = std::max(duration_, action->GetDuration());
    step_count_ += action->GetStepCount();
  }
}

void SpawnComponent::OnStart() {
  for (auto& action : actions_) action->Start(GetTarget());
}

void SpawnComponent::ApplyTime(double seconds) {
  const bool finishing = seconds >= duration_;
  for (auto& action : actions_) {
    // Children that ended earlier ignore further steps and no longer write to the node.
    action->Step(finishing ? action->GetDuration() : seconds - action->GetElapsed());
  }
}

}  // namespace bellis
