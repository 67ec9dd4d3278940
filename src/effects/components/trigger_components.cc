/*
 * Turns changes in face and hand detection results into starts and stops of the owner's sticker
 * timeline. A trigger subscribes to the face or the hand results according to its kind, compares
 * each result with what the last one left behind, and fires when its condition begins, so a pose
 * that is held fires once. Firing calls the component that the trigger was added to, which starts
 * or stops the owner's GifAnimationComponent by the trigger's role. Triggers are shared and can
 * outlive that component, so its destructor clears their pointers back to it.
 */
#include "effects/components/trigger_components.h"

#include <algorithm>
#include <cmath>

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
  // A trigger that is already subscribed only takes on the new component and id.
  if (func_) return;
  if (IsFaceKind()) {
    auto func = algorithm::MakeFunc<algorithm::AlgFaceInfoFunc>(
        GetEngine(), this, [this](const algorithm::TFaceInfos* infos) {
          // A null record counts as no faces, so it can set off the disappear trigger.
          OnFaces(infos != nullptr ? infos->GetFaceCount() : 0,
                  infos != nullptr ? infos->GetAllFaceActions() : std::vector<int32_t>{});
          OnFacePoses(FacePoses(infos));
        });
    func->name = "ActionTrigger";
    func_ = func;
  } else if (IsHandKind()) {
    // The record is a view of the detector's live list: the gestures are copied here.
    auto func = algorithm::MakeFunc<algorithm::AlgAaiGestureDetectFunc>(
        GetEngine(), this, [this](const SharedRef<algorithm::GestureData>& hands) {
          OnHands(hands ? hands->GetGestures() : std::vector<int32_t>{},
                  hands ? hands->GetActions() : std::vector<int32_t>{});
        });
    func->name = "ActionTrigger";
    func_ = func;
  }
  // A kind that is neither face nor hand leaves func_ null and subscribes to nothing. After a
  // failed subscription it is null again, so the next Attach retries.
  if (func_ && !link_.Subscribe(func_)) func_.reset();
}

void ActionTrigger::OnFaces(int face_count, const std::vector<int32_t>& actions) {
  // The detector's bits say what a face shows at rest: bit 0 its mouth shut, bit 1 an eye open.
  // Here they become what some face does: kMouthOpen when a mouth opens, kEyesClosed when both
  // eyes of a face close.
  constexpr int32_t kMouthShutBit = 1, kEyeOpenBit = 2;
  constexpr int32_t kMouthOpen = 1, kEyesClosed = 2;
  const bool appeared = last_faces_ == 0 && face_count > 0;
  const bool disappeared = last_faces_ > 0 && face_count == 0;
  int32_t now = 0;
  for (int32_t bits : actions) {
    if ((bits & kMouthShutBit) == 0) now |= kMouthOpen;
    if ((bits & kEyeOpenBit) == 0) now |= kEyesClosed;
  }
  // Keeps only what was not there last time: from 2 (eyes closed) to 3 (mouth open too), started
  // is 1. The bits are merged over all faces, so a second face closing its eyes while the first
  // has them closed starts nothing.
  const int32_t started = now & ~last_actions_;
  last_faces_ = face_count;
  last_actions_ = now;
  if ((kind_ == kTriggerFaceAppear && appeared) ||
      (kind_ == kTriggerFaceDisappear && disappeared) ||
      (kind_ == kTriggerEyeBlink && (started & kEyesClosed) != 0) ||
      (kind_ == kTriggerMouthOpen && (started & kMouthOpen) != 0)) {
    Fire();
  }
}

void ActionTrigger::OnFacePoses(const std::vector<FacePose>& poses) {
  constexpr int32_t kHeadYaw = 4, kHeadPitch = 5, kBrowJump = 6;
  if (kind_ < kHeadYaw || kind_ > kBrowJump) return;
  // Yaw is judged as it stands, but pitch and brow lift against the face's own rest, so a face
  // that is naturally tilted does not fire by itself.
  std::vector<FacePose> rests = RestsOf(poses);
  bool shown = false;
  for (size_t i = 0; i < poses.size(); ++i) {
    const FacePose& pose = poses[i];
    if (kind_ == kHeadYaw) {
      shown = shown || std::abs(pose.yaw) >= kYawTurn;
    } else if (kind_ == kHeadPitch) {
      shown = shown || std::abs(pose.pitch - rests[i].pitch) >= kPitchNod;
    } else if (pose.brow_lift > 0) {
      float& rest = rests[i].brow_lift;
      // The brow's rest is the lowest lift seen on this face, 0 meaning none yet: a rest of 0.50
      // followed by a lift of 0.48 becomes 0.48. The pitch rest stays as first seen.
      if (rest == 0 || pose.brow_lift < rest) rest = pose.brow_lift;
      shown = shown || pose.brow_lift >= kBrowRaise * rest;
    }
  }
  // Replaces the whole list, so a face missing from this result loses its rest and begins afresh
  // when it returns.
  resting_ = std::move(rests);
  const bool fire = shown && !last_pose_shown_;
  last_pose_shown_ = shown;
  if (fire) Fire();
}

std::vector<FacePose> ActionTrigger::RestsOf(const std::vector<FacePose>& poses) const {
  std::vector<FacePose> rests;
  std::vector<bool> taken(resting_.size(), false);
  for (const FacePose& pose : poses) {
    int nearest = -1;
    float best = 0;
    for (size_t j = 0; j < resting_.size(); ++j) {
      const float apart = std::hypot(pose.x - resting_[j].x, pose.y - resting_[j].y);
      // A rest belongs to a face if it lies within the larger of the two eye distances: with 60
      // and 50, a move of 55 still matches. Each rest is given out once, so two faces close
      // together cannot share it.
      if (taken[j] || apart > std::max(pose.eyes, resting_[j].eyes)) continue;
      if (nearest < 0 || apart < best) nearest = static_cast<int>(j), best = apart;
    }
    // A face just come into view rests as it is; one seen before keeps its rest where it stands.
    FacePose rest = pose;
    if (nearest >= 0) {
      taken[nearest] = true;
      // Only the measures are carried over. The position stays the new one, so the next match is
      // made from where the face is now.
      rest.pitch = resting_[nearest].pitch;
      rest.brow_lift = resting_[nearest].brow_lift;
    }
    rests.push_back(rest);
  }
  return rests;
}

std::vector<FacePose> FacePoses(const algorithm::TFaceInfos* infos) {
  std::vector<FacePose> poses;
  if (infos == nullptr) return poses;
  // The 106 layout: 35 and 40 the middles of the brows' upper edges, 104 and 105 the eye centres.
  constexpr int kBrows[] = {35, 40}, kEyes[] = {104, 105};
  for (int i = 0; i < infos->GetFaceCount(); ++i) {
    FacePose pose;
    const Vec3 angles = infos->GetEulerAngles(i);
    pose.yaw = angles.x;
    pose.pitch = angles.y;
    if (const float* p = infos->GetLandmarks(i)) {
      // Points are stored as x, y pairs, so point n is at p[2 * n] and p[2 * n + 1].
      const auto distance = [p](int a, int b) {
        return std::hypot(p[2 * a] - p[2 * b], p[2 * a + 1] - p[2 * b + 1]);
      };
      const float eyes = distance(kEyes[0], kEyes[1]);
      pose.x = (p[2 * kEyes[0]] + p[2 * kEyes[1]]) / 2;
      pose.y = (p[2 * kEyes[0] + 1] + p[2 * kEyes[1] + 1]) / 2;
      pose.eyes = eyes;
      if (eyes > 0) {
        // The mean of both brow-to-eye distances as a share of the eye distance, so it does not
        // change with the size of the face in the picture: (30 + 34) / (2 x 64) = 0.5.
        pose.brow_lift =
            (distance(kBrows[0], kEyes[0]) + distance(kBrows[1], kEyes[1])) / (2 * eyes);
      }
    }
    // Added even without landmarks, so that indices keep matching the faces.
    poses.push_back(pose);
  }
  return poses;
}

int32_t GestureTriggerKind(int code) {
  switch (code) {
    case 0:
      return kTriggerHandUnknown;
    case 1:
      return kTriggerHandFinger;
    case 2:
      return kTriggerHandYeah;
    case 3:
      return kTriggerHandNum3;
    case 4:
      return kTriggerHandNum4;
    case 5:
    case 25:
      return kTriggerHandPalm;
    case 6:
      return kTriggerHandNum6;
    case 7:
      return kTriggerHandNum7;
    case 8:
      return kTriggerHandNum8;
    case 9:
      return kTriggerHandNum9;
    case 10:
      return kTriggerHandFist;
    default:
      return kTriggerNone;
  }
}

int32_t MotionTriggerKind(int action) {
  switch (action) {
    case -1:
      return kTriggerNone;
    case 1:
    case 4:
      return kTriggerSwipeLeft;
    case 0:
    case 3:
      return kTriggerSwipeRight;
    case 5:
      return kTriggerSwipeUp;
    case 6:
      return kTriggerSwipeDown;
    default:
      // Kept for all faces together: a second face taking the pose while the first still holds it
      // does not fire.
      return kTriggerFirstMotion;
  }
}

void ActionTrigger::OnHands(const std::vector<int>& codes, const std::vector<int>& actions) {
  std::vector<int32_t> kinds;
  for (int code : codes) kinds.push_back(GestureTriggerKind(code));
  for (int action : actions) kinds.push_back(MotionTriggerKind(action));
  bool fire = false;
  if (kind_ == kTriggerHandAppear) {
    // Goes by whether any gesture code was reported, whatever its kind, so a change of gesture
    // does not count as a new hand.
    fire = !last_hands_ && !codes.empty();
  } else {
    // If the last result held a palm and this one a palm and a fist, a fist trigger fires and a
    // palm trigger does not.
    const bool now = std::find(kinds.begin(), kinds.end(), kind_) != kinds.end();
    const bool before =
        std::find(last_kinds_.begin(), last_kinds_.end(), kind_) != last_kinds_.end();
    fire = now && !before;
  }
  last_hands_ = !codes.empty();
  last_kinds_ = std::move(kinds);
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
  // Ids count up and are not handed out twice by this component.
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
  // The trigger has already recorded the change, so what happens while this component is disabled
  // is dropped and not made up for later.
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
