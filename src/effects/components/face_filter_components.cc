#include "effects/components/face_filter_components.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "vision/analysis/alg_autofilter.h"

namespace bellis {

static_assert(FaceEffectsMosaicingComponent::kMaxFaces <= kMaxShaderFaceRects);

FaceEffectsMosaicingComponent::FaceEffectsMosaicingComponent(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, "Mosaic.frag.bellis");
  SetEnabled(false);
}

FaceEffectsMosaicingComponent::~FaceEffectsMosaicingComponent() { UnsubscribeOwner(this); }

// A negative strength, however small, draws outside the faces.
void FaceEffectsMosaicingComponent::SetIntensity(float intensity) {
  intensity_ = intensity;
  negative_ = intensity < 0;
  const bool off = intensity >= 0 && intensity < kMinIntensity;
  SetEnabled(!off);
  off_by_strength_ = off;
}

void FaceEffectsMosaicingComponent::SetFaceRects(const std::vector<Rect>& rects) {
  faces_.Set(rects);
}

void FaceEffectsMosaicingComponent::OnFaceInfos(const algorithm::TFaceInfos* infos) {
  SetFaceRects(NormalizedFaceRects(infos));
}

void FaceEffectsMosaicingComponent::OnEnabledChanged(bool enabled) {
  if (enabled) off_by_strength_ = false;
  KeepSubscribed(enabled, func_, "FaceEffectsMosaicingComponent", GetEngine(), this,
                 [this](const algorithm::TFaceInfos* infos) { OnFaceInfos(infos); });
}

namespace {

// The pixels of a face's rectangle in a picture of `size` that the mosaic draws over.
PixelBox MosaicBox(const Rect& r, SSize size) {
  const Vec2 corners[] = {{r.x * size.width, r.y * size.height},
                          {(r.x + r.width) * size.width, (r.y + r.height) * size.height}};
  return BoundingPixels(corners, 1.0f, size);
}

}  // namespace

bool FaceEffectsMosaicingComponent::PlanDraw(SSize size, DrawReach& reach) {
  if (negative_ || GetFlags() != 0) return false;
  planned_ = faces_.Get();
  for (const Rect& r : *planned_) {
    const PixelBox box = MosaicBox(r, size);
    reach.changes.push_back(box);
    // A cell is as tall as it is wide in pixels; the last of a row or column may reach past the
    // box by up to half of it, and its centre is read filtered.
    const float cell = std::abs(intensity_) * r.width * static_cast<float>(size.width);
    reach.reads.push_back(Grown(box, static_cast<int>(std::ceil(cell / 2)) + 2, size));
  }
  return true;
}

bool FaceEffectsMosaicingComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                               RHIRenderTarget& output) {
  const std::vector<Rect> faces = planned_ ? *planned_ : faces_.Get();
  if (GetDevice() == nullptr || !input) return false;
  if (faces.empty() && !negative_) {
    SetIdleReason(kNoFaceFound);
    return false;
  }
  SendFaceRects(*this, faces);
  const SSize size = input->GetSize();
  SetUniform("u_cell", std::abs(intensity_));
  SetUniform("u_negative", negative_ ? 1 : 0);
  SetUniform("u_aspect", static_cast<float>(size.width) / size.height);
  ShaderProgram* program = GetPipelineProgram();
  ShaderProgram* copy = GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
  if (program == nullptr || copy == nullptr) return false;
  // Cells outside the faces cover the picture; a mirrored step, or one into a target of another
  // size, draws over all of it.
  if (negative_ || GetFlags() != 0 || !(output.GetSize() == size)) {
    return DrawOutputPass(*program, input, output, FlippedTexcoords());
  }
  std::vector<PixelBox> boxes;
  for (const Rect& r : faces) boxes.push_back(MosaicBox(r, size));
  const PictureCut cut = CutPicture(boxes, size);
  bool drawn = true;
  if (!HasOutputBlend()) {
    // Unblended, the picture round the cells is copied at a fraction of a draw's cost, the cells
    // over it.
    drawn = CopyPicture(input, output, cut.inside);
  } else {
    SampleInputExactly(true);
    DrawInBoxes(cut.outside, [&] { drawn = DrawOutputPass(*copy, input, output) && drawn; });
    SampleInputExactly(false);
  }
  DrawInBoxes(cut.inside, [&] { drawn = DrawOutputPass(*program, input, output) && drawn; });
  return drawn;
}

AutoFilterComponent::AutoFilterComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, "AutoFilter.frag.bellis");
  SetEnabled(false);
}

AutoFilterComponent::~AutoFilterComponent() { UnsubscribeOwner(this); }

void AutoFilterComponent::OnMeasured(const SkinColourMeasures& m) {
  std::lock_guard lock(mutex_);
  measured_ = true;
  if (m.mean_l <= 0) {
    l_rate_ = a_rate_ = b_rate_ = 0;
    return;
  }
  auto shift = [](float reference, float mean, float limit) {
    return std::clamp((reference - mean) * kStrength, -limit, limit);
  };
  l_rate_ = shift(m.reference_l, m.mean_l, kMaxLightShift);
  a_rate_ = shift(m.reference_a, m.mean_a, kMaxColourShift);
  b_rate_ = shift(m.reference_b, m.mean_b, kMaxColourShift);
}

void AutoFilterComponent::OnEnabledChanged(bool enabled) {
  // The analysis measures on its own thread, about every three seconds; OnMeasured is locked.
  KeepSubscribed(enabled, func_, "AutoFilterComponent", GetEngine(), this,
                 [this](const algorithm::AutoImageFeatures& features) {
                   OnMeasured({features.reference_l, features.reference_a, features.reference_b,
                               features.mean_l, features.mean_a, features.mean_b});
                 });
}

bool AutoFilterComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                     RHIRenderTarget& output) {
  float rates[3];
  bool measured = false;
  {
    std::lock_guard lock(mutex_);
    rates[0] = l_rate_;
    rates[1] = a_rate_;
    rates[2] = b_rate_;
    measured = measured_;
  }
  if (rates[0] == 0 && rates[1] == 0 && rates[2] == 0) {
    // The analysis runs on its own thread, on the first frame and then every 90th.
    SetIdleReason(measured ? "no skin was measured, or it has the reference's colour"
                           : "the skin's colour has not been measured yet");
    return false;
  }
  if (GetDevice() == nullptr || !input) return false;
  SetUniform("lRate", rates[0]);
  SetUniform("aRate", rates[1]);
  SetUniform("bRate", rates[2]);
  return SpriteComponent::RenderStep(input, output);
}

}  // namespace bellis
