/*
 * Drives a green-screen shader pass with its switches, background image and gain. Switches go to
 * uniforms as soon as they are set, the threshold settings are only stored, and the background,
 * gain and texel size are sent again in each RenderStep before the base class draws.
 */
#include "effects/components/green_screen_component.h"

#include <algorithm>

#include "effects/components/image_component.h"

namespace bellis {

GreenScreenV2Component::GreenScreenV2Component(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, "GreenScreen.frag.bellis");
  SetUniform("enableBlue", 0);
  SetUniform("isBackgroundFlipY", 0);
  SetUniform("outputGrayMask", 0);
  SetUniform("backgroundProcessType", 0);
}

// The subscription is registered with `this` as its owner, so it has to end before that address
// goes stale.
GreenScreenV2Component::~GreenScreenV2Component() { UnsubscribeOwner(this); }

void GreenScreenV2Component::SetBackgroundImagePath(const std::string& path) {
  background_.SetPath(path);
}

void GreenScreenV2Component::SetEnableBlue(bool enable) {
  blue_ = enable;
  SetUniform("enableBlue", enable ? 1 : 0);
}

void GreenScreenV2Component::SetBackgroundFlipY(bool flip) {
  SetUniform("isBackgroundFlipY", flip ? 1 : 0);
}

void GreenScreenV2Component::SetAutoThreshold(bool automatic) { auto_threshold_ = automatic; }

void GreenScreenV2Component::SetThreshold(float threshold) {
  // A value out of range lands on the nearer bound instead of being refused.
  threshold_ = std::clamp(threshold, kMinThreshold, kMaxThreshold);
}

void GreenScreenV2Component::SetOutputGrayMask(bool gray) {
  SetUniform("outputGrayMask", gray ? 1 : 0);
}

void GreenScreenV2Component::SetBackgroundProcessType(int type) {
  process_type_ = type;
  SetUniform("backgroundProcessType", type);
}

void GreenScreenV2Component::OnEnabledChanged(bool) { UpdateSubscription(); }

void GreenScreenV2Component::UpdateSubscription() {
  // The measurement record is the algorithm's; its gain reaches the component through
  // SetMeasuredGain from whoever reads it.
  KeepSubscribed(IsEnabled(), func_, "GreenScreenV2Component", GetEngine(), this,
                 [](const SharedRef<algorithm::GreenScreenAlgData>&) {});
}

bool GreenScreenV2Component::RenderStep(const SharedRef<RHITexture2D>& input,
                                        RHIRenderTarget& output) {
  // Checked first because the input's size is read below; on failure no uniform has been touched.
  if (GetDevice() == nullptr || !input) return false;
  background_.SendTo(*this);
  const SSize size = input->GetSize();
  SetUniform("u_gain", GetGain());
  // One pixel step in texture coordinates, from the input's size, not the output's: 1000 x 500
  // gives (0.001, 0.002).
  SetUniform("u_texel", Vec2{1.0f / size.width, 1.0f / size.height});
  return SpriteComponent::RenderStep(input, output);
}

}  // namespace bellis
