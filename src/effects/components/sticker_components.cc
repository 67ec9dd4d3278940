/*
 * Plays picture sequences, runs them through an entrance, the frames and an exit, and places
 * sprites by a viewport anchor or by rig matrices. The sequence, its timeline and the anchor
 * placement meet only on their owner node: the timeline and the placement look the sprite up
 * through the owner at each use. Updates move clocks and phases, while a frame's texture is loaded
 * when a draw or a size first asks for it. The rig followers take matrices from algorithm
 * callbacks, keep them under a lock and draw from a copy.
 */
#include "effects/components/sticker_components.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/string_format.h"
#include "effects/scene/node.h"
#include "vision/hand/hand_results.h"

namespace bellis {

SharedRef<GifComponent> GifComponent::Create(Engine* engine) {
  return MakeRef<GifComponent>(engine);
}

void GifComponent::SetImages(const std::vector<std::string>& paths) {
  // The same list again leaves the playback position and the loaded textures alone. A different
  // one must drop the textures, since they are keyed by frame index and not by path.
  if (paths == images_) return;
  images_ = paths;
  textures_.clear();
  Restart(playing_);
}

void GifComponent::SetPlayDuration(float seconds) {
  if (seconds == 0) return;
  play_duration_ = seconds;
}

void GifComponent::SetPlayTimes(int times) {
  if (times == 0) return;
  play_times_ = times;
  // Worked out from the frame count and rate as they stand at this call, so both must be set
  // before it: 2 plays of 30 frames at 15 a second give 2 x 30 / 15 = 4 seconds. Rate 0 is split
  // off because it would divide by zero.
  play_duration_ = frame_rate_ == 0 ? kEndless
                                    : static_cast<float>(times) *
                                          static_cast<float>(images_.size()) / frame_rate_;
}

void GifComponent::Restart(bool playing) {
  elapsed_ = 0;
  current_frame_ = images_.empty() ? -1 : 0;
  finished_ = false;
  playing_ = playing;
}

void GifComponent::Update(float seconds) {
  if (images_.empty()) return;
  if (current_frame_ < 0) current_frame_ = 0;
  if (!playing_ || finished_) return;
  // A negative step counts as 0, so the sequence never runs backwards.
  elapsed_ += std::max(seconds, 0.0f);
  // Tested before the frame is chosen, so at the end current_frame_ stays at the last frame
  // reached instead of wrapping to the start.
  if (elapsed_ >= play_duration_) {
    finished_ = true;
    return;
  }
  const auto count = static_cast<int64_t>(images_.size());
  // The frame follows from the total time, not from a count of updates, so slow updates skip
  // frames and keep the pace. At 15 a second and 30 frames, 2.5 seconds give floor(37.5) = 37, and
  // 37 % 30 = frame 7.
  current_frame_ =
      frame_rate_ == 0
          ? 0
          : static_cast<int>(static_cast<int64_t>(std::floor(elapsed_ * frame_rate_)) % count);
}

void GifComponent::EvictFarFrames() {
  while (static_cast<int>(textures_.size()) > kFrameWindow) {
    auto farthest = textures_.begin();
    for (auto it = textures_.begin(); it != textures_.end(); ++it) {
      // Distance is counted in frame indices, without regard to the loop. When frame 25 joins
      // frames 0 to 24, frame 0 is 25 away and goes. The current frame is at distance 0, so it is
      // never the one dropped.
      if (std::abs(it->first - current_frame_) > std::abs(farthest->first - current_frame_)) {
        farthest = it;
      }
    }
    textures_.erase(farthest);
  }
}

SharedRef<RHITexture2D> GifComponent::GetDrawTexture() {
  if (finished_ || current_frame_ < 0 || current_frame_ >= static_cast<int>(images_.size())) {
    return nullptr;
  }
  auto found = textures_.find(current_frame_);
  if (found == textures_.end()) {
    // The result is stored even when it is null, so an unreadable picture is not tried again at
    // each draw, and WhyNoFrame can tell a failed load from one not yet asked for.
    found = textures_.emplace(current_frame_, LoadTexture(images_[current_frame_])).first;
    EvictFarFrames();
    found = textures_.find(current_frame_);
  }
  return found->second;
}

std::string GifComponent::WhyNoFrame() const {
  if (images_.empty()) {
    if (refused_.empty()) return "it names no pictures";
    std::string why;
    for (const std::string& reason : refused_) why += (why.empty() ? "" : ", ") + reason;
    return "its pictures were refused: " + why;
  }
  if (finished_) return "it has played to its end";
  // Looks only at what GetDrawTexture has stored and loads nothing itself, so a bad picture is
  // reported only after a draw or a size has asked for it.
  const auto found = textures_.find(current_frame_);
  if (found != textures_.end() && !found->second) {
    const std::string& path = images_[current_frame_];
    const std::string problem = GetPictureProblem(path);
    return "its picture " + rtc::ShownText(path) +
           (problem.empty() ? " cannot be read" : " " + problem);
  }
  return {};
}

void GifComponent::SizeToPicture() {
  // A fixed rectangle wins over the picture's size, and then no texture is loaded here. With no
  // frame to draw, the last rectangle stays.
  if (IsRectFixed()) return;
  if (SharedRef<RHITexture2D> texture = GetDrawTexture()) SetInputTextureAutoSize(texture, true);
}

void GifComponent::Render(const RenderContext& context) {
  if (!GetDrawTexture()) return;
  SizeToPicture();
  ImageComponent::Render(context);
}

void GifAnimationComponent::SetEntranceAction(const SharedRef<FiniteTimeComponent>& action) {
  if (!action) return;
  entrance_ = action;
  // Read once here, so the stored duration does not follow later changes to the action.
  entrance_duration_ = action->GetDuration();
}

void GifAnimationComponent::SetExitAction(const SharedRef<FiniteTimeComponent>& action) {
  if (!action) return;
  exit_ = action;
  exit_duration_ = action->GetDuration();
}

// The pointer is borrowed from the owner's component: use it at once and do not keep it across
// updates. It is null without an owner or without a sequence.
GifComponent* GifAnimationComponent::GetGif() const {
  Node* owner = GetOwner();
  if (owner == nullptr) return nullptr;
  return static_cast<GifComponent*>(owner->GetComponent(GifComponent::GetTypeId()).get());
}

void GifAnimationComponent::Start() {
  if (Node* owner = GetOwner()) owner->SetVisible(true);
  Enter(Phase::kEntrance);
}

void GifAnimationComponent::Stop() {
  // A call while idle, already leaving or done does nothing, so a repeated stop does not start the
  // exit action again.
  if (phase_ == Phase::kEntrance || phase_ == Phase::kFrames) Enter(Phase::kExit);
}

void GifAnimationComponent::Enter(Phase phase) {
  // Set before the switch because a phase without an action enters the next one from inside it,
  // and that nested call must have the last word. Without an entrance, Start ends up in kFrames;
  // without an exit action, Stop ends up in kDone with the owner hidden.
  phase_ = phase;
  GifComponent* gif = GetGif();
  switch (phase) {
    case Phase::kEntrance:
      // Holds the first frame while the entrance action plays.
      if (gif != nullptr) gif->Restart(false);
      if (!entrance_) return Enter(Phase::kFrames);
      entrance_->Start(GetOwner());
      break;
    case Phase::kFrames:
      if (gif != nullptr) gif->Restart(true);
      break;
    case Phase::kExit:
      // After Stop, the frame reached stays in view while the exit action plays.
      if (gif != nullptr) gif->SetPlaying(false);
      if (!exit_) return Enter(Phase::kDone);
      exit_->Start(GetOwner());
      break;
    case Phase::kDone:
      if (Node* owner = GetOwner()) owner->SetVisible(false);
      break;
    case Phase::kIdle:
      break;
  }
}

void GifAnimationComponent::Update(float seconds) {
  switch (phase_) {
    case Phase::kEntrance: {
      // entrance_ is set whenever this case runs, since Enter passes straight on to the frames
      // without one. The value returned is given to the sequence as time already played: 0.03
      // starts the frames 0.03 seconds in.
      const double left = entrance_->Step(seconds);
      if (entrance_->IsDone()) {
        Enter(Phase::kFrames);
        if (GifComponent* gif = GetGif()) gif->Update(static_cast<float>(left));
      }
      break;
    }
    case Phase::kFrames: {
      GifComponent* gif = GetGif();
      // An owner without a sequence moves on to the exit at the next update. An endless or empty
      // sequence does not finish, so it stays in this phase until Stop.
      if (gif == nullptr || gif->IsFinished()) Enter(Phase::kExit);
      break;
    }
    case Phase::kExit:
      exit_->Step(seconds);
      if (exit_->IsDone()) Enter(Phase::kDone);
      break;
    default:
      break;
  }
}

void AnchorFollowComponent::SetAnchor(float x, float y) {
  if (anchor_.x == x && anchor_.y == y) return;
  anchor_ = {x, y};
  dirty_ = true;
}

void AnchorFollowComponent::SetFitMode(int mode) {
  if (mode == fit_mode_) return;
  fit_mode_ = mode;
  dirty_ = true;
}

void AnchorFollowComponent::SetCamera(const SharedRef<Camera>& camera) {
  if (camera == camera_) return;
  camera_ = camera;
  dirty_ = true;
}

void AnchorFollowComponent::Update(float) {
  Node* owner = GetOwner();
  if (owner == nullptr || !camera_) return;
  const auto sprite = owner->GetComponent<SpriteComponent>();
  // Must come before the rectangle is read, because that rectangle decides both whether to place
  // again and where.
  if (sprite) sprite->SizeToPicture();
  const Rect rect = sprite ? sprite->GetRect() : Rect{};
  if (!dirty_ && camera_->viewport == viewport_ && rect == placed_rect_) return;
  viewport_ = camera_->viewport;
  placed_rect_ = rect;
  dirty_ = false;
  float sx = 1, sy = 1;
  // An empty rectangle keeps the fit at 1, which also avoids dividing by zero.
  if (rect.width > 0 && rect.height > 0) {
    // For a viewport of 720 x 1280 and a sprite of 360 x 320, wx is 2 and wy is 4: cover scales by
    // 4, contain by 2, and stretch by 2 across and 4 down.
    const float wx = viewport_.width / rect.width, wy = viewport_.height / rect.height;
    switch (static_cast<FitMode>(fit_mode_)) {
      case FitMode::kStretch:
        sx = wx;
        sy = wy;
        break;
      case FitMode::kFitWidth:
        sx = sy = wx;
        break;
      case FitMode::kFitHeight:
        sx = sy = wy;
        break;
      case FitMode::kCover:
        sx = sy = std::max(wx, wy);
        break;
      case FitMode::kContain:
        sx = sy = std::min(wx, wy);
        break;
      default:
        break;
    }
  }
  // The scale the owner came with (a package's "scale") applies on top of the fit, about the
  // anchor: the owner's scale is the anchor's to set from here on.
  if (!own_scale_) own_scale_ = owner->GetScale();
  // own_scale_ is captured only once, because after the first placement the owner's scale already
  // holds the fit, and reading it again would multiply the fit in each time.
  sx *= own_scale_->x;
  sy *= own_scale_->y;
  const float cx = viewport_.x + anchor_.x * viewport_.width;
  const float cy = viewport_.y + anchor_.y * viewport_.height;
  owner->SetScale({sx, sy, 1});
  // The rectangle's middle is in the owner's unscaled units, so it is scaled before it is taken
  // off. With cx 360, a rectangle from 0 to 360 and sx 2, x is 360 - 180 x 2 = 0, and the sprite
  // spans 0 to 720. Depth is kept.
  owner->SetPosition({cx - (rect.x + rect.width / 2) * sx, cy - (rect.y + rect.height / 2) * sy,
                      owner->GetPosition().z});
}

void RigFollowComponent::SetAnchorMatrices(std::vector<Mat4> matrices) {
  std::lock_guard lock(mutex_);
  matrices_ = std::move(matrices);
}

size_t RigFollowComponent::GetAnchorCount() const {
  std::lock_guard lock(mutex_);
  return matrices_.size();
}

void RigFollowComponent::MarkSprites(Node* owner, bool followed) {
  if (owner == nullptr) return;
  for (const auto& component : owner->GetComponents()) {
    if (Component::IsKindOf(component, SpriteComponent::GetTypeId())) {
      static_cast<SpriteComponent*>(component.get())->SetFollowed(followed);
    }
  }
}

std::vector<Mat4> RigFollowComponent::MirroredWithPicture(std::vector<Mat4> anchors,
                                                          const algorithm::AlgEngine* algorithms) {
  if (algorithms == nullptr) return anchors;
  const uint8_t flip = algorithms->input_flip;
  const bool across = (flip & SpriteComponent::kFlipX) != 0;
  const bool down = (flip & SpriteComponent::kFlipY) != 0;
  if (!across && !down) return anchors;
  // The chain draws the picture over its output rectangle, mirrored about the rectangle's middle.
  const Rect area = algorithms->GetOutRect();
  // Takes x to 2 * area.x + area.width - x: in an area from 0 to 720, 100 goes to 620. An axis
  // that is not flipped passes through unchanged.
  const Mat4 mirror = Mat4::Translation({across ? 2 * area.x + area.width : 0,
                                         down ? 2 * area.y + area.height : 0, 0}) *
                      Mat4::Scale({across ? -1.0f : 1.0f, down ? -1.0f : 1.0f, 1});
  const Mat4 upright = Mat4::Scale({across ? -1.0f : 1.0f, down ? -1.0f : 1.0f, 1});
  // The left factor moves the anchor to its mirrored place; the right one flips the sticker's own
  // axes back, without which its picture would be drawn reversed.
  for (Mat4& anchor : anchors) anchor = mirror * anchor * upright;
  return anchors;
}

void RigFollowComponent::OnOwnerChanged(Node* owner) { MarkSprites(owner, IsEnabled()); }

void RigFollowComponent::OnEnabledChanged(bool enabled) { MarkSprites(GetOwner(), enabled); }

void RigFollowComponent::Render(const RenderContext& context) {
  Node* owner = GetOwner();
  if (owner == nullptr) return;
  std::vector<Mat4> matrices;
  {
    // Copied so that the lock is not held while drawing, and a callback can hand over new anchors
    // meanwhile.
    std::lock_guard lock(mutex_);
    matrices = matrices_;
  }
  // Sprites added after this component are marked here.
  MarkSprites(owner, true);
  // The node's own rotation and scale (its package's, its timed actions') apply about each
  // anchor, where the sprite stands; its position stays an offset across the picture.
  const Mat4& unanchored = context.unturned.value_or(context.matrix);
  // The owner's turn and scale are added only when the context gives a matrix without them;
  // otherwise context.matrix is used whole, and adding them would apply them twice.
  const Mat4 scale = (context.unturned ? owner->GetTurnAndScale() : Mat4::Identity()) *
                     Mat4::Scale({scale_, scale_, scale_});
  for (const Mat4& anchor : matrices) {
    for (const auto& component : owner->GetComponents()) {
      if (!component->IsEnabled() ||
          !Component::IsKindOf(component, SpriteComponent::GetTypeId())) {
        continue;
      }
      auto* sprite = static_cast<SpriteComponent*>(component.get());
      Mat4 place = unanchored * anchor * scale;
      if (centred_) {
        // Sized first, so that the centre is that of the picture about to be drawn. The shift is
        // the innermost factor and so counts in the sprite's own units: a 200 x 100 rectangle at
        // the origin moves by -100, -50 before any scale.
        sprite->SizeToPicture();
        const Rect& rect = sprite->GetRect();
        place =
            place * Mat4::Translation({-(rect.x + rect.width / 2), -(rect.y + rect.height / 2), 0});
      }
      sprite->RenderFollowed({place, context.opacity});
    }
  }
}

FaceRigFollowComponent::FaceRigFollowComponent(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  centred_ = true;
}

// The callback holds a bare pointer to this object, so it is withdrawn while the base class's lock
// and matrices still exist.
FaceRigFollowComponent::~FaceRigFollowComponent() { UnsubscribeOwner(this); }

void FaceRigFollowComponent::SetFacePart(int part, float factor) {
  // Stored before the early return, so a new factor takes effect even when the part stays the
  // same.
  scale_ = factor;
  if (part == part_) return;
  part_ = part;
  if (func_) {
    func_->rig_kind = part;
    return;
  }
  func_ = algorithm::MakeFunc<algorithm::AlgFaceRigFunc>(
      GetEngine(), this, [this](const UniqueDataPtr<Mat4>& matrices) {
        SetAnchorMatrices(MirroredWithPicture(std::vector<Mat4>(matrices.begin(), matrices.end()),
                                              GetAlgEngine().get()));
      });
  func_->rig_kind = part;
  func_->name = "FaceRigFollowComponent";
  // Dropping func_ after a failed subscription lets a later call with another part try again.
  if (!Subscribe(func_)) func_.reset();
}

HandRigFollowComponent::HandRigFollowComponent(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {}

HandRigFollowComponent::~HandRigFollowComponent() { UnsubscribeOwner(this); }

void HandRigFollowComponent::SetHandPart(int part) {
  // The record is a view of the detector's live list: the anchors are copied here.
  KeepSubscribed(
      part != kNoHandPart, func_, "HandRigFollowComponent", GetEngine(), this,
      [this](const SharedRef<algorithm::GestureData>& hands) {
        // The part is read at each result, so a change from one hand part to another needs no new
        // subscription. A null record clears the anchors.
        SetAnchorMatrices(hands ? MirroredWithPicture(hands->GetHandRigMatrices(part_.load()),
                                                      GetAlgEngine().get())
                                : std::vector<Mat4>{});
      });
  // With the subscription gone no result would replace the last anchors, and they would go on
  // being drawn.
  if (part == kNoHandPart) SetAnchorMatrices({});
  part_ = part;
}

}  // namespace bellis
