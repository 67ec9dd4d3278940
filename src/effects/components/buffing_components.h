// Skin smoothing, a render-chain step: an edge-preserving blur of the picture at half size (two
// directional passes whose taps are weighted by colour distance), mixed into the picture by the
// smoothing strength, then an unsharp mask by the sharpening strength. SkinBuffingComponent
// smooths by the skin likelihood of each pixel's colour; SurfaceBuffingComponent smooths every
// surface alike. Strengths run from 0 to 1. GL thread.

#pragma once

#include <memory>

#include "effects/components/alg_link.h"
#include "effects/components/sprite_component.h"

namespace bellis {

class SkinBuffingComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(SkinBuffingComponent, SpriteComponent)

 public:
  // The blur passes run only above this smoothing strength.
  static constexpr float kBlurThreshold = 0.01f;
  // Colour distance (0 to 1 a channel) at which a tap's weight falls to e^-1/2: noise below it is
  // smoothed away, edges well above it are kept.
  static constexpr float kRangeSigma = 0.1f;

  explicit SkinBuffingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);

  void SetSmoothStrength(float strength);
  float GetSmoothStrength() const { return smooth_; }
  void SetSharpenStrength(float strength);
  float GetSharpenStrength() const { return sharpen_; }

  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;

 protected:
  // Whether the mix is weighted by skin likelihood.
  virtual bool IsSkinOnly() const { return true; }

 private:
  SharedRef<RHITexture2D> BlurAtHalfSize(const SharedRef<RHITexture2D>& input,
                                         SharedRef<RHIRenderTarget> (&targets)[2]);

  float smooth_ = 0;
  float sharpen_ = 0;
};

class SurfaceBuffingComponent : public SkinBuffingComponent {
  BELLIS_COMPONENT_TYPE(SurfaceBuffingComponent, SkinBuffingComponent)

 public:
  using SkinBuffingComponent::SkinBuffingComponent;

 protected:
  bool IsSkinOnly() const override { return false; }
};

}  // namespace bellis
