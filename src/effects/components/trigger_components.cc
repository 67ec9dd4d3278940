#include "effects/components/trigger_components.h"

#include <algorithm>

#include "effects/components/sticker_components.h"
#include "effects/scene/node.h"
#include "vision/framework/face_infos.h"
#include "vision/hand/hand_results.h"

namespace bellis {

ActionTrigger::ActionTrigger(const std::shared_ptr<algorithm::AlgEngine>& alg_engine, int32_t kind)
    : link_(alg_engine), kind_(kind) {}

ActionTrigger::~ActionTrigger() { link_.UnsubscribeOwner(this); }

void ActionTrigger::Attach(TriggerComponent* component, int id) {
  component_ = component;
  id_ = id;
  if (func_) return;
  if (IsFaceKind()) {
    auto func = algorithm::MakeFunc<algorithm::AlgFaceInfoFunc>(
        GetEngine(), this, [this](const algorithm::TFaceInfos* infos) {
          OnFaces(infos != nullptr ? infos->GetFaceCount() : 0,
                  infos != nullptr ? infos->GetAllFaceActions() : std::vector<int32_t>{});
        });
    func->name = "ActionTrigger";
    func_ = func;
  } else if (IsHandKind()) {
    // The record is a view of the detector's live list: the gestures are copied here.
    auto func = algorithm::MakeFunc<algorithm::AlgAaiGestureDetectFunc>(
        GetEngine(), this, [this](const SharedRef<algorithm::GestureData>& hands) {
          OnHands(hands ? hands->GetGestures() : std::vector<int32_t>{});
        });
    func->name = "ActionTrigger";
    func_ = func;
  }
  if (func_ && !link_.Subscribe(func_)) func_.reset();
}

void ActionTrigger::OnFaces(int face_count, const std::vector<int32_t>& actions) {
  constexpr int32_t kMouthOpenBit = 1, kEyeClosedBit = 2;
  const bool appeared = last_faces_ == 0 && face_count > 0;
  const bool disappeared = last_faces_ > 0 && face_count == 0;
  int32_t now = 0;
  for (int32_t bits : actions) now |= bits;
  const int32_t started = now & ~last_actions_;
  last_faces_ = face_count;
  last_actions_ = now;
  if ((kind_ == kTriggerFaceAppear && appeared) ||
      (kind_ == kTriggerFaceDisappear && disappeared) ||
      (kind_ == kTriggerEyeBlink && (started & kEyeClosedBit) != 0) ||
      (kind_ == kTriggerMouthOpen && (started & kMouthOpenBit) != 0)) {
    Fire();
  }
}

void ActionTrigger::OnHands(const std::vector<int>& codes) {
  std::vector<int32_t> kinds;
  for (int code : codes) kinds.push_back(HandCodeToTriggerKind(code));
  bool fire = false;
  if (kind_ == kTriggerHandAppear) {
    fire = last_kinds_.empty() && !codes.empty();
  } else {
    const bool now = std::find(kinds.begin(), kinds.end(), kind_) != kinds.end();
    const bool before =
        std::find(last_kinds_.begin(), last_kinds_.end(), kind_) != last_kinds_.end();
    fire = now && !before;
  }
  last_kinds_ = codes.empty() ? std::vector<int32_t>{} : kinds;
  if (fire) Fire();
}

void ActionTrigger::Fire() {
  if (component_ != nullptr) component_->OnTriggerFired(*this);
}

TriggerComponent::~TriggerComponent() {
  for (auto& [id, trigger] : triggers_) trigger->component_ = nullptr;
}

int TriggerComponent::AddTrigger(const SharedRef<ActionTrigger>& trigger) {
  if (!trigger) return -1;
  const int id = next_id_++;
  trigger->Attach(this, id);
  triggers_[id] = trigger;
  return id;
}

SharedRef<ActionTrigger> TriggerComponent::GetTrigger(int id) const {
  const auto found = triggers_.find(id);
  return found == triggers_.end() ? nullptr : found->second;
}

void TriggerComponent::OnTriggerFired(const ActionTrigger& trigger) {
  if (!IsEnabled()) return;
  Node* owner = GetOwner();
  if (owner == nullptr) return;
  auto animation = owner->GetComponent<GifAnimationComponent>();
  if (!animation) return;
  if (trigger.GetRole() == ActionTrigger::Role::kStart) {
    animation->Start();
  } else {
    animation->Stop();
  }
}

}  // namespace bellis
