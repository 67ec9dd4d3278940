#include "effects/components/buffing_components.h"

#include <algorithm>

namespace bellis {
namespace {

constexpr const char* kBlurShader = "BuffingBlur.frag.bellis";

}  // namespace

SkinBuffingComponent::SkinBuffingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, kBeautyPassShader);
}

void SkinBuffingComponent::SetSmoothStrength(float strength) {
  smooth_ = std::clamp(strength, 0.0f, 1.0f);
}

void SkinBuffingComponent::SetSharpenStrength(float strength) {
  sharpen_ = std::clamp(strength, 0.0f, 1.0f);
}

SharedRef<RHITexture2D> SkinBuffingComponent::BlurAtHalfSize(
    const SharedRef<RHITexture2D>& input, SharedRef<RHIRenderTarget> (&targets)[2]) {
  const SSize size = input->GetSize();
  const SSize half{std::max(1, size.width / 2), std::max(1, size.height / 2)};
  targets[0] = GetScratchTarget(half);
  targets[1] = GetScratchTarget(half);
  ShaderProgram* blur = GetProgram(kDefaultVertexShader, kBlurShader);
  if (!targets[0] || !targets[1] || blur == nullptr) return nullptr;
  // The first direction reads the input itself: a tap at the centre of a half-size pixel samples
  // the mean of its four pixels, which is what a copy to half size would hold there.
  const Vec2 steps[] = {{1.0f / half.width, 0}, {0, 1.0f / half.height}};
  const SharedRef<RHITexture2D> sources[] = {input, targets[0]->GetTexture()};
  // The second direction reads the half-size picture whole texels apart, at texel centres.
  for (int pass = 0; pass < 2; ++pass) {
    SetUniform("u_step", steps[pass]);
    SetUniform("u_rangeSigma", kRangeSigma);
    SampleInputExactly(pass == 1);
    const bool drawn = DrawPass(*blur, sources[pass], *targets[pass]);
    SampleInputExactly(false);
    if (!drawn) return nullptr;
  }
  return targets[1]->GetTexture();
}

bool SkinBuffingComponent::IsDrawing() const {
  return GetDevice() != nullptr && (smooth_ > kBlurThreshold || sharpen_ > 0);
}

bool SkinBuffingComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                      RHIRenderTarget& output) {
  return Draw(input, nullptr, output);
}

bool SkinBuffingComponent::CanFold(const RenderComponent& next) const {
  if (!IsDrawing() || !Component::IsKindOf(&next, BeautyFilterComponent::GetTypeId())) {
    return false;
  }
  return static_cast<const BeautyFilterComponent&>(next).GetFlags() == 0;
}

bool SkinBuffingComponent::RenderStepFolded(const SharedRef<RHITexture2D>& input,
                                            RenderComponent& next, RHIRenderTarget& output) {
  if (!CanFold(next)) return false;
  return Draw(input, &static_cast<BeautyFilterComponent&>(next), output);
}

bool SkinBuffingComponent::Draw(const SharedRef<RHITexture2D>& input, BeautyFilterComponent* filter,
                                RHIRenderTarget& output) {
  if (!IsDrawing() || !input) return false;
  const bool smoothing = smooth_ > kBlurThreshold;
  BeautyPassStages stages;
  stages.mix = smoothing;
  stages.skin_only = smoothing && IsSkinOnly();
  stages.sharpen = sharpen_ > 0;
  SharedRef<RHIRenderTarget> targets[2];
  SharedRef<RHITexture2D> blurred = smoothing ? BlurAtHalfSize(input, targets) : nullptr;
  if (smoothing && !blurred) return false;
  if (filter != nullptr) filter->PrepareColourStage(*this, stages);
  stages.WriteDefines(defines_);
  ShaderProgram* pass = GetProgram(kDefaultVertexShader, kBeautyPassShader, defines_);
  const SSize size = input->GetSize();
  SetUniform("u_smooth", smoothing ? smooth_ : 0.0f);
  SetUniform("u_sharpen", sharpen_);
  SetUniform("u_texel", Vec2{1.0f / size.width, 1.0f / size.height});
  SetUniformTexture("u_blurred", blurred);
  // The pass reads the picture at texel centres only (its own and its four neighbours'); the
  // half-size blur and the lookups stay filtered.
  SampleInputExactly(output.GetSize() == size);
  const bool drawn = pass != nullptr && DrawOutputPass(*pass, input, output);
  SampleInputExactly(false);
  SetUniformTexture("u_blurred", nullptr);
  if (filter != nullptr) BeautyFilterComponent::ReleaseColourStage(*this);
  return drawn;
}

}  // namespace bellis
