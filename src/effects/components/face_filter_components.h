// Whole-frame steps tied to faces and skin measurements: the face mosaic and the automatic
// colour filter. Algorithm-fed; they start disabled and subscribe when enabled. GL thread, but for
// the result hand-over, which is locked.

#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "effects/components/alg_link.h"
#include "effects/components/face_rects.h"
#include "effects/components/sprite_component.h"
#include "vision/framework/face_infos.h"

namespace bellis {

// Enlarges pixels inside each face rectangle. The intensity is the cell size as a fraction of the
// face width; below 0.01 in size the component is off, and a negative value pixelates everything
// but the faces.
class FaceEffectsMosaicingComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(FaceEffectsMosaicingComponent, SpriteComponent)

 public:
  static constexpr float kMinIntensity = 0.01f;
  static constexpr int kMaxFaces = 8;

  explicit FaceEffectsMosaicingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~FaceEffectsMosaicingComponent() override;

  // A strength from 0 up to kMinIntensity switches the step off; a negative one draws outside the
  // faces.
  void SetIntensity(float intensity);
  float GetIntensity() const { return intensity_; }
  bool IsNegative() const { return negative_; }
  // Whether the step is off because its last strength switched it off.
  bool IsOffByStrength() const { return off_by_strength_ && !IsEnabled(); }

  // The faces of the latest frame, as rectangles in 0..1 of the frame (first row at y = 0).
  void SetFaceRects(const std::vector<Rect>& rects);
  // The face detector's results: rectangles relative to the frame size they carry.
  void OnFaceInfos(const algorithm::TFaceInfos* infos);

  // Inside the faces the shader draws over their rectangles alone, the rest of the picture is
  // copied; each pixel is drawn once, so that the step may draw into the chain's destination.
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;
  bool DrawsThroughOutputPass() const override { return true; }
  // The faces' boxes, read as far as half a cell beyond them; the faces are held for the next
  // draw. Cells round the faces cover the whole picture.
  bool PlanDraw(SSize size, DrawReach& reach) override;
  void ForgetPlan() override { planned_.reset(); }

 protected:
  void OnEnabledChanged(bool enabled) override;

 private:
  float intensity_ = 0;
  bool negative_ = false;
  bool off_by_strength_ = false;
  LatestFaceRects faces_{kMaxFaces};
  std::optional<std::vector<Rect>> planned_;
  SharedRef<algorithm::AlgFaceInfoFunc> func_;
};

// The skin measures the automatic filter works from (CIE L*a*b*: L 0..100, a and b about
// -128..127): the reference skin tone and the measured skin-weighted means.
struct SkinColourMeasures {
  float reference_l = 70.0f;
  float reference_a = 14.1f;
  float reference_b = 9.8f;
  float mean_l = 0;
  float mean_a = 0;
  float mean_b = 0;
};

// Moves the picture's L, a and b towards the reference skin tone: each rate is the offset added
// to every pixel, half the way from the measured mean to the reference, limited to kMaxLightShift
// and kMaxColourShift.
class AutoFilterComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(AutoFilterComponent, SpriteComponent)

 public:
  static constexpr float kStrength = 0.5f;
  static constexpr float kMaxLightShift = 10.0f;
  static constexpr float kMaxColourShift = 8.0f;

  explicit AutoFilterComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~AutoFilterComponent() override;

  // Recomputes the three rates; a measurement without skin (mean L of 0) resets them to 0. Any
  // thread: the analysis calls it from its own.
  void OnMeasured(const SkinColourMeasures& measures);
  float GetLRate() const { return l_rate_; }
  float GetARate() const { return a_rate_; }
  float GetBRate() const { return b_rate_; }

  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;

 protected:
  void OnEnabledChanged(bool enabled) override;

 private:
  std::mutex mutex_;
  float l_rate_ = 0;
  float a_rate_ = 0;
  float b_rate_ = 0;
  bool measured_ = false;  // a measurement has come since the component was made
  SharedRef<algorithm::AlgAutoFilterFunc> func_;
};

}  // namespace bellis
