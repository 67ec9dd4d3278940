// Triggers start and stop a sticker's animation when a face appears or disappears, blinks or opens
// its mouth, or a hand shows a gesture or makes a motion. The kinds are those of effect packages
// (ActionTriggerType): 0 face appears, 1 face disappears, 2 to 6 face actions (blink and mouth
// open from the face detector's action bits; a head turned aside or nodded from its angles, a brow
// raise from its landmarks), 7 a hand appears, 8 to 31 static gestures, 32 to 36 hand motions, 37
// none. GL thread.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "effects/components/alg_link.h"
#include "effects/scene/component.h"

namespace bellis {

enum ActionTriggerType : int32_t {
  kTriggerFaceAppear = 0,
  kTriggerFaceDisappear = 1,
  kTriggerFirstFaceAction = 2,
  kTriggerEyeBlink = 2,
  kTriggerMouthOpen = 3,
  kTriggerLastFaceAction = 6,
  kTriggerHandAppear = 7,
  kTriggerFirstGesture = 8,  // HAND_OK.
  kTriggerHandPalm = 9,
  kTriggerHandFinger = 10,
  kTriggerHandNum8 = 11,
  kTriggerHandFist = 13,
  kTriggerHandYeah = 16,
  kTriggerHandNum3 = 20,
  kTriggerHandNum4 = 21,
  kTriggerHandNum6 = 22,
  kTriggerHandNum7 = 23,
  kTriggerHandNum9 = 24,
  kTriggerHandUnknown = 27,
  kTriggerFirstMotion = 32,  // HAND_MOTION_UNKNOWN.
  kTriggerSwipeLeft = 33,
  kTriggerSwipeRight = 34,
  kTriggerSwipeUp = 35,
  kTriggerSwipeDown = 36,
  kTriggerLastGesture = 36,  // HAND_MOTION_SWIPE_DOWN.
  kTriggerNone = 37,
};

// The static gesture kind that a hand's gesture code shows: the fingers stretched, counted (1 the
// index finger, 2 with the middle one, 3 and 4 with the ring and little fingers, 5 with the thumb
// too: HAND_FINGER, HAND_YEAH, HAND_NUM3, HAND_NUM4, HAND_PALM; 6 to 9 the numbers HAND_NUM6 to
// HAND_NUM9), 10 the fist (HAND_FIST), 25 the flat hand of the hand library's rule, its fingers
// side by side (HAND_PALM), and 0, a hand whose shape has no name, HAND_UNKNOWN. The other codes
// are the hand library's classes that no name is known for: no trigger.
int32_t GestureTriggerKind(int code);
// The motion kind that a hand's action shows: moving left (action 1) or its fingers swept over
// from pointing right to pointing left (4), HAND_MOTION_SWIPE_LEFT; moving right (0) or swept from
// left to right (3), HAND_MOTION_SWIPE_RIGHT; swept from pointing down to up (5),
// HAND_MOTION_SWIPE_UP, and from up to down (6), HAND_MOTION_SWIPE_DOWN; another action (the wave,
// the hand opening or closing, the grab twice), HAND_MOTION_UNKNOWN. Left and right are the
// picture's, as the frame shows it. No action (-1), no trigger.
int32_t MotionTriggerKind(int action);

class TriggerComponent;

// How far one face's head is turned and its brows are raised in a frame.
struct FacePose {
  float yaw = 0;    // radians
  float pitch = 0;  // radians
  // The mean distance of each brow's upper middle from its eye's centre, over the distance of the
  // eye centres; 0 when unknown.
  float brow_lift = 0;
  // Where the face is in the frame (the middle of its eye centres) and the distance of those
  // centres, in frame pixels: which face of one frame is which of the next.
  float x = 0;
  float y = 0;
  float eyes = 0;
};
// The pose of every face of `infos`, from its angles and its 106 landmarks.
std::vector<FacePose> FacePoses(const algorithm::TFaceInfos* infos);

// One trigger of a sticker: subscribes the results its kind needs and, on the change the kind
// names, tells its trigger component to start or stop the animation.
class ActionTrigger : public Ref {
 public:
  // What a firing does to the owner's animation.
  enum class Role { kStart, kStop };

  ActionTrigger(const std::shared_ptr<algorithm::AlgEngine>& alg_engine, int32_t kind);
  ~ActionTrigger() override;

  int32_t GetKind() const { return kind_; }
  void SetRole(Role role) { role_ = role; }
  Role GetRole() const { return role_; }
  int GetId() const { return id_; }
  TriggerComponent* GetComponent() const { return component_; }

  // The number of faces in the latest frame and the detector's action bits of each (bit 0 set
  // while its mouth is shut, bit 1 while an eye is open); fires on the change its kind names: a
  // blink when both eyes of a face close, a mouth opening when one opens.
  void OnFaces(int face_count, const std::vector<int32_t>& actions = {});
  // The pose of each face in the latest frame; fires a head yaw when a face's yaw reaches
  // kYawTurn either way, a head pitch when its pitch moves kPitchNod either way from where it was
  // when the face came into view (the mesh reads a face that looks straight on as a little
  // nodded), and a brow raise when its brows stand kBrowRaise higher than the lowest they stood
  // since then; each only where no face showed it in the frame before. A face is the one of the
  // frame before that stood nearest, within the distance of its eyes, so faces that the detector
  // lists in another order keep their own rests.
  void OnFacePoses(const std::vector<FacePose>& poses);
  static constexpr float kYawTurn = 0.35f;    // 20 degrees
  static constexpr float kPitchNod = 0.26f;   // 15 degrees
  static constexpr float kBrowRaise = 1.15f;  // as a share of the resting lift
  // The gesture codes and actions of the hands of the latest frame; a hand appearing, or a gesture
  // or motion of the trigger's kind that no hand showed in the frame before, fires.
  void OnHands(const std::vector<int>& codes, const std::vector<int>& actions = {});

 private:
  friend class TriggerComponent;
  void Attach(TriggerComponent* component, int id);
  void Fire();
  bool IsFaceKind() const { return kind_ >= kTriggerFaceAppear && kind_ <= kTriggerLastFaceAction; }
  bool IsHandKind() const { return kind_ >= kTriggerHandAppear && kind_ <= kTriggerLastGesture; }
  // The rest of each of `poses`: that of the face of resting_ it is, or its own for a new face.
  std::vector<FacePose> RestsOf(const std::vector<FacePose>& poses) const;

  AlgLink link_;
  const int32_t kind_;
  Role role_ = Role::kStart;
  int id_ = -1;
  TriggerComponent* component_ = nullptr;
  int last_faces_ = 0;
  int32_t last_actions_ = 0;         // the bits any face showed in the latest frame
  bool last_hands_ = false;          // whether the latest frame had hands
  std::vector<int32_t> last_kinds_;  // the gestures and motions its hands showed
  bool last_pose_shown_ = false;     // whether a face showed this kind's pose in the latest frame
  // Each face of the latest frame: where it stood, its pitch when it came into view and its
  // lowest brow lift since.
  std::vector<FacePose> resting_;
  SharedRef<algorithm::AlgBizFunc> func_;
};

// Holds a node's triggers by id and applies their firings to the node's animation.
class TriggerComponent : public Component {
  BELLIS_COMPONENT_TYPE(TriggerComponent, Component)

 public:
  ~TriggerComponent() override;

  // Gives the trigger the next id (from 0), links it back, stores it under that id and returns
  // the id; -1 for a null trigger.
  int AddTrigger(const SharedRef<ActionTrigger>& trigger);
  SharedRef<ActionTrigger> GetTrigger(int id) const;
  size_t GetTriggerCount() const { return triggers_.size(); }

  // Starts or stops the owner's GifAnimationComponent by the trigger's role.
  void OnTriggerFired(const ActionTrigger& trigger);

 private:
  std::map<int, SharedRef<ActionTrigger>> triggers_;
  int next_id_ = 0;
};

}  // namespace bellis
