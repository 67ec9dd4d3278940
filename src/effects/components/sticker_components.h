// Stickers: frame sequences, their timeline of entrance action, frames and exit action, placement
// by an anchor in the camera's viewport, and drawing at face or hand anchors. Times are seconds
// handed in by the node updates, so a test drives them with its own clock. GL thread, except the
// hand-over of rig results, which is locked.

#pragma once

#include <atomic>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "effects/components/alg_link.h"
#include "effects/components/image_component.h"
#include "effects/scene/actions.h"
#include "effects/scene/camera.h"

namespace bellis {

// A frame-sequence sprite. Frames are picture files shown at the frame rate, looping until the
// play duration has passed; then the sequence is finished and draws nothing. At most a window of
// kFrameWindow frame textures is kept, the ones nearest the current frame.
class GifComponent : public ImageComponent {
  BELLIS_COMPONENT_TYPE(GifComponent, ImageComponent)

 public:
  static constexpr uint8_t kDefaultFrameRate = 15;
  static constexpr int kFrameWindow = 25;
  static constexpr float kEndless = FLT_MAX;
  static constexpr int kPlayForever = INT_MAX;

  static SharedRef<GifComponent> Create(Engine* engine);

  // Replaces the frame list when it differs, and restarts.
  void SetImages(const std::vector<std::string>& paths);
  // The pictures that were named for the sequence but refused before it was made (as links out
  // of its package), each with its reason; said when the sequence has no picture to show.
  void SetRefusedImages(std::vector<std::string> reasons) { refused_ = std::move(reasons); }
  const std::vector<std::string>& GetImages() const { return images_; }
  // Frames a second; 0 holds the first frame.
  void SetFrameRate(uint8_t rate) { frame_rate_ = rate; }
  uint8_t GetFrameRate() const { return frame_rate_; }
  // Seconds; 0 changes nothing.
  void SetPlayDuration(float seconds);
  float GetPlayDuration() const { return play_duration_; }
  // For n other than 0 the play duration becomes n x frame count / frame rate (endless at rate 0).
  void SetPlayTimes(int times);
  int GetPlayTimes() const { return play_times_; }

  // Back to the start of the sequence; with `playing` false it holds the first frame.
  void Restart(bool playing = true);
  void SetPlaying(bool playing) { playing_ = playing; }
  bool IsPlaying() const { return playing_; }
  bool IsFinished() const { return finished_; }
  // The frame shown now, -1 before the first update.
  int GetCurrentFrame() const { return current_frame_; }
  size_t GetLoadedFrameCount() const { return textures_.size(); }
  // Why the sequence has no picture to show now ("it has played to its end", "its picture PATH
  // cannot be read: REASON"); empty while it has one, or before its picture was first asked for.
  std::string WhyNoFrame() const;

  void Update(float seconds) override;
  // The size of the current frame's picture.
  void SizeToPicture() override;
  void Render(const RenderContext& context) override;

 protected:
  SharedRef<RHITexture2D> GetDrawTexture() override;

 private:
  void EvictFarFrames();

  uint8_t frame_rate_ = kDefaultFrameRate;
  int current_frame_ = -1;
  float play_duration_ = kEndless;
  int play_times_ = kPlayForever;
  std::vector<std::string> images_;
  std::vector<std::string> refused_;
  std::map<int, SharedRef<RHITexture2D>> textures_;
  double elapsed_ = 0;
  bool playing_ = true;
  bool finished_ = false;
};

// Plays the owner's entrance action, then its frame sequence (the owner's GifComponent), then its
// exit action, after which the owner is hidden.
class GifAnimationComponent : public Component {
  BELLIS_COMPONENT_TYPE(GifAnimationComponent, Component)

 public:
  enum class Phase { kIdle, kEntrance, kFrames, kExit, kDone };

  // Stores the action and its duration; empty is ignored.
  void SetEntranceAction(const SharedRef<FiniteTimeComponent>& action);
  void SetExitAction(const SharedRef<FiniteTimeComponent>& action);
  float GetEntranceDuration() const { return entrance_duration_; }
  float GetExitDuration() const { return exit_duration_; }
  // Restarts the timeline and shows the owner.
  void Start();
  // Ends the frames at once and plays the exit action.
  void Stop();
  Phase GetPhase() const { return phase_; }

  void Update(float seconds) override;

 private:
  GifComponent* GetGif() const;
  void Enter(Phase phase);

  SharedRef<FiniteTimeComponent> entrance_;
  SharedRef<FiniteTimeComponent> exit_;
  float entrance_duration_ = 0;
  float exit_duration_ = 0;
  Phase phase_ = Phase::kIdle;
};

// How an anchored sticker is sized against the camera's viewport.
enum class FitMode : int {
  kStretch = 0,   // Both sides to the viewport's.
  kFitWidth = 1,  // Its width to the viewport's, keeping the aspect.
  kFitHeight = 2,
  kCover = 3,    // The larger of the two scales: the viewport is covered.
  kContain = 4,  // The smaller: the sticker lies wholly inside.
  kNone = 5,     // Its own size.
};

// Places the owner so that the centre of its sprite lies at the anchor point (0 to 1 across the
// camera's viewport), scaled by the fit mode times the scale the owner had when it was first
// placed (a package's own "scale"). Applied when a value, the viewport or the sprite's
// rectangle changed, so that timed moves play from there. A sprite sized by its picture is given
// the size of the picture it draws next first, so that it is in place on its first frame.
class AnchorFollowComponent : public Component {
  BELLIS_COMPONENT_TYPE(AnchorFollowComponent, Component)

 public:
  void SetAnchor(float x, float y);
  const Vec2& GetAnchor() const { return anchor_; }
  void SetFitMode(int mode);
  int GetFitMode() const { return fit_mode_; }
  // The camera whose viewport the anchor refers to; held while set.
  void SetCamera(const SharedRef<Camera>& camera);
  bool IsDirty() const { return dirty_; }

  void Update(float seconds) override;

 private:
  Vec2 anchor_{0.5f, 0.5f};
  int fit_mode_ = static_cast<int>(FitMode::kNone);
  SharedRef<Camera> camera_;
  Rect viewport_;
  Rect placed_rect_;               // The sprite's rectangle the owner was last placed for.
  std::optional<Vec3> own_scale_;  // The owner's scale before it was first placed.
  bool dirty_ = true;
};

// Draws the owner's sprites once per anchor matrix (a face's or a hand's), in place of once with
// the node. The matrices come from the rig algorithms or are handed in directly. A face's sticker
// is centred on its anchor, as an anchored sticker is on its anchor point; a hand's stands with
// the corner of its rectangle there.
class RigFollowComponent : public Component {
  BELLIS_COMPONENT_TYPE(RigFollowComponent, Component)

 public:
  // The latest anchors; none draws nothing.
  void SetAnchorMatrices(std::vector<Mat4> matrices);
  size_t GetAnchorCount() const;

  void Render(const RenderContext& context) override;

 protected:
  void OnOwnerChanged(Node* owner) override;
  void OnEnabledChanged(bool enabled) override;
  // The anchors found on a picture that the render chain draws with `algorithms`' input flip,
  // mirrored with the picture across its output rectangle, each sticker upright in its mirrored
  // place (the anchor's frame mirrored on both sides).
  static std::vector<Mat4> MirroredWithPicture(std::vector<Mat4> anchors,
                                               const algorithm::AlgEngine* algorithms);
  // The scale applied in each anchor's frame, 1 by default.
  float scale_ = 1.0f;
  // Whether each sprite's centre, rather than its rectangle's origin, goes on the anchor.
  bool centred_ = false;

 private:
  void MarkSprites(Node* owner, bool followed);

  mutable std::mutex mutex_;
  std::vector<Mat4> matrices_;
};

// Follows one part of each face (the rig kinds of the face-rig algorithm).
class FaceRigFollowComponent : public RigFollowComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(FaceRigFollowComponent, RigFollowComponent)

 public:
  explicit FaceRigFollowComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~FaceRigFollowComponent() override;

  // Stores the factor (the sticker's scale at the anchor); a new part (rig kind 0 to 6) is stored
  // and subscribes the face-rig results on first use.
  void SetFacePart(int part, float factor);
  int GetFacePart() const { return part_; }
  float GetFactor() const { return scale_; }

 private:
  int part_ = algorithm::AlgFaceRigFunc::kRigKindNone;
  SharedRef<algorithm::AlgFaceRigFunc> func_;
};

// Follows the hands that the gesture detector reports.
class HandRigFollowComponent : public RigFollowComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(HandRigFollowComponent, RigFollowComponent)

 public:
  static constexpr int kNoHandPart = 9999;

  explicit HandRigFollowComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~HandRigFollowComponent() override;

  // 9999 unsubscribes; any other value subscribes the gesture results when not yet subscribed.
  void SetHandPart(int part);
  int GetHandPart() const { return part_.load(); }
  bool IsSubscribed() const { return func_ != nullptr; }

 private:
  // Read by the gesture callback on the frame thread.
  std::atomic<int> part_{kNoHandPart};
  SharedRef<algorithm::AlgAaiGestureDetectFunc> func_;
};

}  // namespace bellis
