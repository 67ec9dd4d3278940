// Render-chain steps driven by a mask or a measured colour box: hair recolouring, background
// replacement or blur outside the person, colour-range cut-out, and the mask that cuts a node's
// sprite to the person. Algorithm-fed components start disabled and subscribe to their algorithm
// when enabled; results may arrive on another thread and are handed over under a lock. GL thread
// otherwise.

#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "effects/components/alg_link.h"
#include "effects/components/green_screen_component.h"
#include "effects/components/image_component.h"
#include "effects/components/sprite_component.h"
#include "vision/framework/alg_result.h"

namespace bellis {

// The latest segmentation mask, handed over from the algorithm's thread under a lock and held (its
// in-use counter raised) until the next one or until this is destroyed.
class LatestSegmentMask {
 public:
  LatestSegmentMask() = default;
  ~LatestSegmentMask() { Set(nullptr); }
  LatestSegmentMask(const LatestSegmentMask&) = delete;
  LatestSegmentMask& operator=(const LatestSegmentMask&) = delete;

  // Null drops the mask held.
  void Set(const SharedRef<algorithm::SegmentData>& mask);
  // The held mask's texture, and whether it is stored upside down; empty without a mask.
  SharedRef<RHITexture2D> GetTexture(bool& flip_vertically) const;
  // Whether the held mask is known to cover no pixel.
  bool CoversNothing() const;

 private:
  mutable std::mutex mutex_;
  SharedRef<algorithm::SegmentData> mask_;
};

// A step that draws through a one-channel mask from a segmentation result.
class MaskStepComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(MaskStepComponent, SpriteComponent)

 public:
  ~MaskStepComponent() override;

  // Takes the latest mask, holding it (its in-use counter raised) until the next one; null drops
  // it.
  void OnMask(const SharedRef<algorithm::SegmentData>& mask);
  // Draws nothing without a mask.
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;

 protected:
  MaskStepComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine,
                    const char* fragment_shader);
  // The subscription that delivers the masks, made on enabling.
  virtual SharedRef<algorithm::AlgBizFunc> MakeSubscription() = 0;
  // Draws the step once the mask ("u_mask", "u_maskFlipY") and "u_texel" are set: by default
  // through the pipeline in one pass.
  virtual bool DrawThroughMask(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
    return SpriteComponent::RenderStep(input, output);
  }
  // Why nothing is drawn for a mask that covers no pixel ("no hair found").
  virtual const char* EmptyMaskReason() const { return "its mask covers nothing"; }
  void OnEnabledChanged(bool enabled) override;

 private:
  LatestSegmentMask mask_;
  SharedRef<algorithm::AlgBizFunc> func_;
};

// Tints the hair that the hair mask covers towards a colour.
class HairRecolorComponent : public MaskStepComponent {
  BELLIS_COMPONENT_TYPE(HairRecolorComponent, MaskStepComponent)

 public:
  explicit HairRecolorComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  // 0 to 1 a channel; shader value "new_color".
  void SetColor(const Vec3& rgb);
  const Vec3& GetColor() const { return color_; }

 protected:
  SharedRef<algorithm::AlgBizFunc> MakeSubscription() override;
  const char* EmptyMaskReason() const override { return "no hair found"; }
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;

 private:
  Vec3 color_;
  // The last mask's hair is all black or white, which no tint changes.
  std::atomic<bool> tints_nothing_{false};
};

// Replaces, blurs or clears what lies outside the person mask, by its BackgroundProcessType.
// The blur works at a quarter of the frame's size, in two Gaussian passes, over the background
// alone: each pixel weighs its neighbours by how much background they are, so that next to the
// person the background keeps its own colours.
class BackgroundProcessComponent : public MaskStepComponent {
  BELLIS_COMPONENT_TYPE(BackgroundProcessComponent, MaskStepComponent)

 public:
  static constexpr int kBlurType = 1;
  static constexpr int kTransparentType = 2;
  // Why the picture types draw nothing after a picture that could not be read.
  static constexpr char kUnreadablePicture[] = "its picture cannot be read";
  // The blur's size reduction, and its Gaussian in pixels of the reduced size: about 6 frame
  // pixels in all, as much as the blur of the whole frame that came before it.
  static constexpr int kBlurScale = 4;
  static constexpr int kBlurReach = 4;
  static constexpr float kBlurSigma = 1.5f;

  explicit BackgroundProcessComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  // A BackgroundProcessType; shader value "backgroundProcessType".
  void SetBackgroundProcessType(int type);
  int GetBackgroundProcessType() const { return type_; }
  // The picture shown behind the person with type 0.
  void SetBackgroundImagePath(const std::string& path);
  // The same picture, already on the device.
  void SetBackgroundTexture(const SharedRef<RHITexture2D>& texture);
  // A picture was asked for behind the person and could not be read: until another picture or
  // none is asked for, the types that show a picture draw nothing (the frame goes through as it
  // is) rather than the person over black, and the picture held before is let go.
  void SetPictureUnreadable(bool unreadable);
  bool IsPictureUnreadable() const { return picture_unreadable_; }
  const SharedRef<RHITexture2D>& GetBackgroundTexture() const { return background_.GetTexture(); }
  const std::string& GetBackgroundImagePath() const { return background_.GetPath(); }
  // The blur's frame is opaque, so that its last pass may draw into the chain's destination.
  bool DrawsThroughOutputPass() const override { return type_ == kBlurType; }

 protected:
  SharedRef<algorithm::AlgBizFunc> MakeSubscription() override;
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;
  bool DrawThroughMask(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;

 private:
  bool DrawBlurred(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output);

  int type_ = 0;
  bool picture_unreadable_ = false;
  BackgroundPicture background_;
};

// Cuts the person out of its owner node's sprites, so that they show behind the person: while it
// holds a mask, every sprite component of the owner draws with its alpha scaled by one minus the
// person's probability. Enabled from construction; it subscribes to the segmentation results while
// it is enabled and has an owner.
class SegmentMaskComponent : public RenderComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(SegmentMaskComponent, RenderComponent)

 public:
  explicit SegmentMaskComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~SegmentMaskComponent() override;

  void OnMask(const SharedRef<algorithm::SegmentData>& mask);
  void Update(float seconds) override;
  bool IsSubscribed() const { return func_ != nullptr; }
  // With `hide`, the owner's sprites are switched off while no mask is held, so that a picture
  // meant to lie behind the person never covers the person (before the first mask, or with no
  // segmentation model at all); without it (the default) they draw whole then.
  void SetHidesOwnerWithoutMask(bool hide) { hides_without_mask_ = hide; }
  // Whether the last Update gave the owner's sprites a mask to draw through.
  bool MaskedLastUpdate() const { return masked_; }

 protected:
  void OnEnabledChanged(bool enabled) override;
  void OnOwnerChanged(Node* owner) override;

 private:
  // Subscribed exactly while enabled and owned; the mask goes with the subscription.
  void KeepSubscription();
  void ApplyToOwner(const SharedRef<RHITexture2D>& mask, bool flip);

  LatestSegmentMask mask_;
  SharedRef<algorithm::AlgAiSegmentFunc> func_;
  bool masked_ = false;
  bool hides_without_mask_ = false;
};

// The box that the colour-range algorithm measures around the backdrop colour, all in 0..1 (hue
// as a fraction of the circle; the hue bounds may lie below 0 or above 1).
struct ColorCutoutBox {
  Vec3 hsv_st;
  float h_left = 0, h_right = 0;
  float s_left = 0, s_right = 0;
  float v_left = 0, v_right = 0;
  float bg_prob = 0;
};

// Keys out the measured backdrop colour box and shows the background picture there.
class ColorRangeCutoutComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(ColorRangeCutoutComponent, SpriteComponent)

 public:
  // Below this backdrop probability nothing is cut out.
  static constexpr float kMinProbability = 0.01f;

  explicit ColorRangeCutoutComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~ColorRangeCutoutComponent() override;

  void SetBackgroundPath(const std::string& path);
  const std::string& GetBackgroundPath() const { return background_.GetPath(); }
  void SetBackgroundFlipY(bool flip);
  // The backdrop hue, a fraction of the circle: kept within 0..1 here, and handed on to the
  // algorithm as the same clamped value.
  void SetHue(float hue);
  float GetHue() const { return hue_; }
  // The cut-out threshold, with the same rule.
  void SetRange(float range);
  float GetRange() const { return range_; }

  // The latest measurement.
  void OnMeasured(const ColorCutoutBox& box);
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;

 protected:
  void OnEnabledChanged(bool enabled) override;

 private:
  BackgroundPicture background_;
  float hue_ = 1.0f / 3;
  float range_ = 0;
  std::mutex mutex_;
  ColorCutoutBox box_;
  SharedRef<algorithm::AlgColorRangeCutoutFunc> func_;
};

}  // namespace bellis
