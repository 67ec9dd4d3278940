/*
 * Turns segmentation masks and a measured colour box into shader inputs and draws with them.
 * Results come in through callbacks and are kept, latest only, behind a mutex; the next render or
 * update picks them up, so a slow consumer skips results instead of queueing them. The mask steps
 * share one path: the base checks that a mask is there, sets its uniforms and hands over to a hook
 * that draws in one pass or, for the blur, in several. The sprite cut-out draws nothing itself but
 * rewires the shaders of its owner's sprites. Enabling, and for the cut-out having an owner,
 * governs the subscription, and losing it drops the mask.
 */
#include "effects/components/mask_components.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "effects/components/image_component.h"
#include "effects/scene/node.h"

namespace bellis {
namespace {

constexpr const char* kMaskedSpriteShader = "MaskedSprite.frag.bellis";
constexpr const char* kBlurShader = "BackgroundBlur.frag.bellis";
// The passes of kBlurShader.
constexpr int kReducePass = 0, kAlongPass = 1, kComposePass = 2;

// The defines of each pass, made once.
const std::string& BlurDefines(int pass) {
  // A static local is built on the first call and lives on, so the returned references stay valid.
  // The float goes in as std::to_string prints it, 1.5 as "1.500000". `pass` indexes the array
  // unchecked and must be 0 to 2.
  static const std::array<std::string, 3> defines = [] {
    std::array<std::string, 3> made;
    for (int i = 0; i < 3; ++i) {
      made[i] = "#define BLUR_PASS " + std::to_string(i) + "\n#define BLUR_REACH " +
                std::to_string(BackgroundProcessComponent::kBlurReach) + "\n#define BLUR_SIGMA " +
                std::to_string(BackgroundProcessComponent::kBlurSigma) + "\n";
    }
    return made;
  }();
  return defines[pass];
}

}  // namespace

void LatestSegmentMask::Set(const SharedRef<algorithm::SegmentData>& mask) {
  std::lock_guard lock(mutex_);
  // The new mask is raised before the old one is lowered, so that handing in the mask already held
  // never takes its counter through zero.
  if (mask) mask->IncInUseCount();
  if (mask_) mask_->DecInUseCount();
  mask_ = mask;
}

SharedRef<RHITexture2D> LatestSegmentMask::GetTexture(bool& flip_vertically) const {
  std::lock_guard lock(mutex_);
  // Flag and texture are read under one lock, so they belong to the same mask; without a mask the
  // flag is false. The returned reference keeps the texture alive after the lock is gone, even
  // when another mask replaces this one during the draw.
  flip_vertically = mask_ && mask_->flip_vertically;
  return mask_ ? mask_->GetMaskTexture() : nullptr;
}

bool LatestSegmentMask::CoversNothing() const {
  std::lock_guard lock(mutex_);
  return mask_ && mask_->covers_nothing;
}

MaskStepComponent::MaskStepComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine,
                                     const char* fragment_shader)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, fragment_shader);
  // MakeSubscription is pure virtual here and must not be reached while this constructor runs, so
  // enabling is left to a later call on the finished object.
  SetEnabled(false);
}

MaskStepComponent::~MaskStepComponent() { UnsubscribeOwner(this); }

void MaskStepComponent::OnMask(const SharedRef<algorithm::SegmentData>& mask) { mask_.Set(mask); }

void MaskStepComponent::OnEnabledChanged(bool enabled) {
  if (enabled && !func_) {
    func_ = MakeSubscription();
    // A failed subscription leaves func_ empty, so a non-null func_ means subscribed and the next
    // enabling tries again.
    if (!Subscribe(func_)) func_.reset();
  } else if (!enabled) {
    if (func_) Unsubscribe(func_);
    func_.reset();
    // Dropped after unsubscribing: in the other order, a mask delivered between the two calls
    // would stay held by a disabled step.
    OnMask(nullptr);
  }
}

bool MaskStepComponent::RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  if (GetDevice() == nullptr || !input) return false;
  bool flip = false;
  const SharedRef<RHITexture2D> texture = mask_.GetTexture(flip);
  if (!texture) {
    SetIdleReason("no mask has come from its algorithm");
    return false;
  }
  // Drawn, it would change no pixel: the frame goes through as it is.
  if (mask_.CoversNothing()) {
    SetIdleReason(EmptyMaskReason());
    return false;
  }
  SetUniformTexture("u_mask", texture);
  SetUniform("u_maskFlipY", flip ? 1 : 0);
  const SSize size = input->GetSize();
  // The size of one input pixel in texture coordinates: a frame 720 wide gives 1/720 across.
  SetUniform("u_texel", Vec2{1.0f / size.width, 1.0f / size.height});
  return DrawThroughMask(input, output);
}

HairRecolorComponent::HairRecolorComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : MaskStepComponent(alg_engine, "HairRecolor.frag.bellis") {
  // Sends the initial colour, so that the shader value matches GetColor before anyone sets one.
  SetColor(color_);
}

void HairRecolorComponent::SetColor(const Vec3& rgb) {
  color_ = rgb;
  SetUniform("new_color", rgb);
}

SharedRef<algorithm::AlgBizFunc> HairRecolorComponent::MakeSubscription() {
  auto func = algorithm::MakeFunc<algorithm::AlgBellisAIHairRecolorFunc>(
      GetEngine(), this, [this](const SharedRef<algorithm::SegmentData>& mask) {
        // Atomic because this callback may run on another thread than RenderStep; a null mask
        // clears the flag.
        tints_nothing_ = mask && mask->tints_nothing;
        OnMask(mask);
      });
  func->name = "HairRecolorComponent";
  return func;
}

// Tested ahead of the base's checks, so hair that cannot be tinted is reported with its own
// reason.
bool HairRecolorComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                      RHIRenderTarget& output) {
  // Drawn, it would change no pixel: the frame goes through as it is.
  if (tints_nothing_) {
    SetIdleReason("the hair found is black or white, which no colour changes");
    return false;
  }
  return MaskStepComponent::RenderStep(input, output);
}

BackgroundProcessComponent::BackgroundProcessComponent(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : MaskStepComponent(alg_engine, "BackgroundProcess.frag.bellis") {
  SetBackgroundProcessType(0);
}

void BackgroundProcessComponent::SetBackgroundProcessType(int type) {
  // Kept beside the uniform because the drawing path is chosen by it here. The value is not
  // checked: whatever is neither kBlurType nor kTransparentType, 3 as much as 0, counts as a
  // picture type in RenderStep.
  type_ = type;
  SetUniform("backgroundProcessType", type);
}

void BackgroundProcessComponent::SetBackgroundImagePath(const std::string& path) {
  background_.SetPath(path);
}

void BackgroundProcessComponent::SetBackgroundTexture(const SharedRef<RHITexture2D>& texture) {
  background_.SetTexture(texture);
}

void BackgroundProcessComponent::SetPictureUnreadable(bool unreadable) {
  // The flag changes only here: the two picture setters leave it alone, so showing a new picture
  // after a failure also takes a call with false.
  picture_unreadable_ = unreadable;
  if (unreadable) background_.SetTexture(nullptr);
}

bool BackgroundProcessComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                            RHIRenderTarget& output) {
  // Blur and transparency use no picture and go on regardless.
  if (picture_unreadable_ && type_ != kBlurType && type_ != kTransparentType) {
    SetIdleReason(kUnreadablePicture);
    return false;
  }
  return MaskStepComponent::RenderStep(input, output);
}

SharedRef<algorithm::AlgBizFunc> BackgroundProcessComponent::MakeSubscription() {
  auto func = algorithm::MakeFunc<algorithm::AlgAiSegmentFunc>(
      GetEngine(), this, [this](const SharedRef<algorithm::SegmentData>& mask) { OnMask(mask); });
  func->name = "BackgroundProcessComponent";
  return func;
}

bool BackgroundProcessComponent::DrawThroughMask(const SharedRef<RHITexture2D>& input,
                                                 RHIRenderTarget& output) {
  if (type_ == kBlurType) return DrawBlurred(input, output);
  background_.SendTo(*this);
  // Names the sprite's version explicitly; a plain RenderStep call would be virtual and come back
  // here without end.
  return SpriteComponent::RenderStep(input, output);
}

// Shrinks the frame into targets[0], blurs across into targets[1], blurs down back into
// targets[0], then composes that with the full-size frame. Targets and programs are all checked
// before the first pass, so a missing one leaves the output untouched.
bool BackgroundProcessComponent::DrawBlurred(const SharedRef<RHITexture2D>& input,
                                             RHIRenderTarget& output) {
  const SSize size = input->GetSize();
  // Rounds up, so that a partial block at the edge still gets a pixel: 1081 becomes (1081 + 3) / 4
  // = 271. The lower bound of 1 matters only for a side of 0.
  const SSize reduced{std::max(1, (size.width + kBlurScale - 1) / kBlurScale),
                      std::max(1, (size.height + kBlurScale - 1) / kBlurScale)};
  const SharedRef<RHIRenderTarget> targets[2] = {GetScratchTarget(reduced),
                                                 GetScratchTarget(reduced)};
  const auto program = [this](int pass) {
    return GetProgram(kDefaultVertexShader, kBlurShader, BlurDefines(pass));
  };
  ShaderProgram* reduce = program(kReducePass);
  ShaderProgram* along = program(kAlongPass);
  ShaderProgram* compose = program(kComposePass);
  if (!targets[0] || !targets[1] || reduce == nullptr || along == nullptr || compose == nullptr) {
    return false;
  }
  // The reduction reads the frame filtered, each read the mean of 2 x 2 pixels; the Gaussian taps
  // lie on texel centres.
  if (!DrawPass(*reduce, input, *targets[0])) return false;
  // Each pass steps one reduced texel along a single axis and reads what the other target holds,
  // since a pass cannot sample the target it draws into. The order matters: the second must end in
  // targets[0], which the compose pass reads.
  const struct {
    Vec2 step;
    const RHIRenderTarget& source;
    RHIRenderTarget& output;
  } directions[] = {{{1.0f / reduced.width, 0}, *targets[0], *targets[1]},
                    {{0, 1.0f / reduced.height}, *targets[1], *targets[0]}};
  for (const auto& direction : directions) {
    SetUniform("u_step", direction.step);
    SampleInputExactly(true);
    const bool drawn = DrawPass(*along, direction.source.GetTexture(), direction.output);
    // Switched back before the result is looked at, so that a failed pass does not leave exact
    // sampling on for later draws.
    SampleInputExactly(false);
    if (!drawn) return false;
  }
  SetUniformTexture("u_blurred", targets[0]->GetTexture());
  // Exact reads fit only when frame and output match pixel for pixel; at another size the frame is
  // scaled and read filtered.
  SampleInputExactly(output.GetSize() == size);
  const bool drawn = DrawOutputPass(*compose, input, output, FlippedTexcoords());
  SampleInputExactly(false);
  // Cleared on failure too, so that the uniform does not go on naming a scratch texture after this
  // draw.
  SetUniformTexture("u_blurred", nullptr);
  return drawn;
}

SegmentMaskComponent::SegmentMaskComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {}

// The callback captures a bare `this`, so it is withdrawn here, while mask_ and its mutex still
// exist.
SegmentMaskComponent::~SegmentMaskComponent() { UnsubscribeOwner(this); }

void SegmentMaskComponent::OnMask(const SharedRef<algorithm::SegmentData>& mask) {
  mask_.Set(mask);
}

void SegmentMaskComponent::OnEnabledChanged(bool) { KeepSubscription(); }

void SegmentMaskComponent::OnOwnerChanged(Node*) { KeepSubscription(); }

void SegmentMaskComponent::KeepSubscription() {
  const bool on = IsEnabled() && GetOwner() != nullptr;
  KeepSubscribed(on, func_, "SegmentMaskComponent", GetEngine(), this,
                 [this](const SharedRef<algorithm::SegmentData>& mask) { OnMask(mask); });
  // Puts the sprites right at once, without waiting for an Update. With no owner left,
  // ApplyToOwner only clears masked_.
  if (!on) {
    OnMask(nullptr);
    ApplyToOwner(nullptr, false);
  }
}

// Applies the mask anew on each call, so sprites added to the owner since the last one are taken
// in as well. Without a device it counts as having no mask.
void SegmentMaskComponent::Update(float) {
  bool flip = false;
  const SharedRef<RHITexture2D> texture = GetDevice() != nullptr ? mask_.GetTexture(flip) : nullptr;
  ApplyToOwner(texture, flip);
}

void SegmentMaskComponent::ApplyToOwner(const SharedRef<RHITexture2D>& mask, bool flip) {
  masked_ = mask != nullptr;
  Node* owner = GetOwner();
  if (owner == nullptr) return;
  const std::shared_ptr<algorithm::AlgEngine> algorithms = GetAlgEngine();
  for (const auto& component : owner->GetComponents()) {
    if (!Component::IsKindOf(component, SpriteComponent::GetTypeId())) continue;
    auto* sprite = static_cast<SpriteComponent*>(component.get());
    // Repeated at each Update, so with hiding on, this overrides whatever else switches the
    // owner's sprites on or off.
    if (hides_without_mask_) sprite->SetEnabled(mask != nullptr);
    if (mask) {
      // The sprite's own flips turn its coordinates, not the place the person is drawn; the input
      // flip mirrors the person as the render chain draws her.
      const uint8_t input_flip = algorithms ? algorithms->input_flip.load() : 0;
      const uint8_t own = sprite->GetFlags();
      const bool across = ((own ^ input_flip) & SpriteComponent::kFlipX) != 0;
      // Each flip undoes another, so only an odd number of them turns the mask. A mask stored
      // upside down on a sprite with kFlipY and no input flip gives true != true, so u_maskFlipY
      // is 0; with kFlipY in the input flip too, it is 1.
      const bool down = flip != (((own ^ input_flip) & SpriteComponent::kFlipY) != 0);
      sprite->SetPipeline(sprite->GetVertexShader(), kMaskedSpriteShader);
      sprite->SetUniform("u_maskFlipX", across ? 1 : 0);
      sprite->SetUniform("u_maskFlipY", down ? 1 : 0);
    } else if (sprite->GetFragmentShader() == kMaskedSpriteShader) {
      sprite->SetPipeline(sprite->GetVertexShader(), kDefaultFragmentShader);
    }
    sprite->SetUniformTexture("u_mask", mask);
  }
}

ColorRangeCutoutComponent::ColorRangeCutoutComponent(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, "ColorCutout.frag.bellis");
  SetUniform("isBackgroundFlipY", 0);
  SetEnabled(false);
}

ColorRangeCutoutComponent::~ColorRangeCutoutComponent() { UnsubscribeOwner(this); }

void ColorRangeCutoutComponent::SetBackgroundPath(const std::string& path) {
  background_.SetPath(path);
}

void ColorRangeCutoutComponent::SetBackgroundFlipY(bool flip) {
  SetUniform("isBackgroundFlipY", flip ? 1 : 0);
}

// Out-of-range values are pulled to the nearest end, not wrapped round the circle: 1.2 becomes 1,
// not 0.2.
void ColorRangeCutoutComponent::SetHue(float hue) { hue_ = std::clamp(hue, 0.0f, 1.0f); }

void ColorRangeCutoutComponent::SetRange(float range) { range_ = std::clamp(range, 0.0f, 1.0f); }

void ColorRangeCutoutComponent::OnMeasured(const ColorCutoutBox& box) {
  std::lock_guard lock(mutex_);
  box_ = box;
}

void ColorRangeCutoutComponent::OnEnabledChanged(bool enabled) {
  KeepSubscribed(enabled, func_, "ColorRangeCutoutComponent", GetEngine(), this,
                 [](const SharedRef<algorithm::ColorRangeCutoutAlgData>&) {});
}

bool ColorRangeCutoutComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                           RHIRenderTarget& output) {
  // Copied whole under the lock, so that the uniforms below all come from one measurement and the
  // lock is not held while drawing.
  ColorCutoutBox box;
  {
    std::lock_guard lock(mutex_);
    box = box_;
  }
  if (GetDevice() == nullptr || !input) return false;
  // A fresh box has probability 0, so this also holds back drawing until a first measurement is
  // in.
  if (box.bg_prob < kMinProbability) {
    SetIdleReason("the backdrop colour was not found in the picture");
    return false;
  }
  background_.SendTo(*this);
  SetUniform("hsv_st", box.hsv_st);
  SetUniform("h_left_val", box.h_left);
  SetUniform("h_right_val", box.h_right);
  SetUniform("s_left_val", box.s_left);
  SetUniform("s_right_val", box.s_right);
  SetUniform("v_left_val", box.v_left);
  SetUniform("v_right_val", box.v_right);
  SetUniform("bg_prob", box.bg_prob);
  return SpriteComponent::RenderStep(input, output);
}

}  // namespace bellis
