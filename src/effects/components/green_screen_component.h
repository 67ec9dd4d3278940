// Green- and blue-screen keying, a render-chain step: the background weight of a pixel is
// clamp(gain x (2G - R - B)) (with the blue flag, clamp(gain x (2B - R - G))), and the background
// is mixed in by it. The gain is the threshold set here (1 to 10), or, with automatic threshold,
// the "diffB" that the green-screen algorithm measures. GL thread.

#pragma once

#include <memory>
#include <string>

#include "effects/components/alg_link.h"
#include "effects/components/image_component.h"
#include "effects/components/sprite_component.h"

namespace bellis {

// What shows where the backdrop was keyed out (the "backgroundProcessType" of keying and of the
// background process).
enum class BackgroundProcessType : int {
  kImage = 0,        // The background picture (black without one).
  kBlur = 1,         // The frame itself, blurred.
  kTransparent = 2,  // Nothing: the keyed part becomes transparent.
};

class GreenScreenV2Component : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(GreenScreenV2Component, SpriteComponent)

 public:
  static constexpr float kMinThreshold = 1.0f;
  static constexpr float kMaxThreshold = 10.0f;

  explicit GreenScreenV2Component(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~GreenScreenV2Component() override;

  // A new path drops the cached background texture.
  void SetBackgroundImagePath(const std::string& path);
  const std::string& GetBackgroundImagePath() const { return background_.GetPath(); }
  void SetEnableBlue(bool enable);
  bool IsBlueEnabled() const { return blue_; }
  void SetBackgroundFlipY(bool flip);
  void SetAutoThreshold(bool automatic);
  bool IsAutoThreshold() const { return auto_threshold_; }
  // Kept within 1..10.
  void SetThreshold(float threshold);
  float GetThreshold() const { return threshold_; }
  void SetOutputGrayMask(bool gray);
  void SetBackgroundProcessType(int type);
  int GetBackgroundProcessType() const { return process_type_; }

  // The "diffB" of the latest green-screen measurement; the gain while automatic threshold is on.
  void SetMeasuredGain(float diff_b) { measured_gain_ = diff_b; }
  // The gain the next frame keys with.
  float GetGain() const { return auto_threshold_ ? measured_gain_ : threshold_; }

  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;

 protected:
  void OnEnabledChanged(bool enabled) override;

 private:
  void UpdateSubscription();

  BackgroundPicture background_;
  bool blue_ = false;
  bool auto_threshold_ = false;
  float threshold_ = kMinThreshold;
  float measured_gain_ = kMinThreshold;
  int process_type_ = 0;
  SharedRef<algorithm::AlgGreenScreenFunc> func_;
};

}  // namespace bellis
