#include "effects/components/beauty_filter_component.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "effects/base/image.h"
#include "effects/base/log.h"
#include "effects/scene/engine.h"

namespace bellis {
namespace {

constexpr float kAlphaEpsilon = 1e-4f;
const char* const kAlphaUniforms[] = {"u_lut_alpha0", "u_lut_alpha1"};
const char* const kLutSamplers[] = {"u_lut0", "u_lut1"};

}  // namespace

BeautyFilterComponent::BeautyFilterComponent(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, "BeautyFilter.frag.bellis");
  SetUniform("u_skinRed", 0.0f);
  SetUniform("u_hsv_saturation", 0.0f);
  SetUniform("u_hsv_contrast", 0.0f);
}

void BeautyFilterComponent::SetWhiteningEnabled(bool enabled, const std::string& lut_path) {
  Slot& slot = slots_[kWhiteningSlot];
  slot.enabled = enabled;
  if (enabled && !lut_path.empty() && lut_path != slot.path) {
    slot.path = lut_path;
    slot.flip_y = true;  // The whitening lookup is stored bottom row first.
    slot.dirty = true;
  }
}

void BeautyFilterComponent::SetLutImage(const std::string& path, bool flip_y) {
  Slot& slot = slots_[kLutSlot];
  if (path == slot.path && flip_y == slot.flip_y) return;
  slot.path = path;
  slot.flip_y = flip_y;
  slot.dirty = true;
}

void BeautyFilterComponent::SetSlotAlpha(int slot, float alpha) {
  slots_[slot].alpha = std::clamp(alpha, 0.0f, 1.0f);
}

void BeautyFilterComponent::SetSkinRed(float value) {
  skin_red_ = value;
  SetUniform("u_skinRed", value);
}

void BeautyFilterComponent::SetSaturation(float value) {
  saturation_ = value;
  SetUniform("u_hsv_saturation", value);
}

void BeautyFilterComponent::SetContrast(float value) {
  contrast_ = value;
  SetUniform("u_hsv_contrast", value);
}

void BeautyFilterComponent::LoadSlot(int index) {
  Slot& slot = slots_[index];
  if (!slot.dirty) return;
  slot.dirty = false;
  slot.texture.reset();
  Image image(slot.path);
  if (!image.Load()) {
    BELLIS_LOGW("cannot load lookup %s", slot.path.c_str());
    return;
  }
  if (image.GetWidth() != kLutSize || image.GetHeight() != kLutSize) {
    BELLIS_LOGW("lookup %s is %dx%d, not %dx%d", slot.path.c_str(), image.GetWidth(),
                image.GetHeight(), kLutSize, kLutSize);
    return;
  }
  const uint8_t* pixels = image.GetData();
  std::vector<uint8_t> flipped;
  if (slot.flip_y) {
    const size_t row = kLutSize * 4;
    flipped.resize(row * kLutSize);
    for (int y = 0; y < kLutSize; ++y) {
      std::memcpy(&flipped[y * row], pixels + (kLutSize - 1 - y) * row, row);
    }
    pixels = flipped.data();
  }
  auto descriptor =
      RHITextureDescriptor::Create(GetEngine(), PixelFormat::kRgba8, SSize{kLutSize, kLutSize});
  slot.texture = GetEngine()->GetDevice()->CreateTexture2DFromData(*descriptor, pixels);
}

float BeautyFilterComponent::EffectiveAlpha(int slot) const {
  const Slot& s = slots_[slot];
  return s.enabled && s.texture ? s.alpha : 0.0f;
}

bool BeautyFilterComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                       RHIRenderTarget& output) {
  if (GetDevice() == nullptr) return false;
  for (int slot = 0; slot < 2; ++slot) {
    if (slots_[slot].enabled) LoadSlot(slot);
    const float alpha = EffectiveAlpha(slot);
    SetUniform(kAlphaUniforms[slot], alpha);
    SetUniformTexture(kLutSamplers[slot], alpha > 0 ? slots_[slot].texture : nullptr);
  }
  const bool changes = EffectiveAlpha(0) > kAlphaEpsilon || EffectiveAlpha(1) > kAlphaEpsilon ||
                       skin_red_ != 0 || saturation_ != 0 || contrast_ != 0;
  if (!changes) return false;
  // The picture is read once a pixel at its own texel centre; only the lookups need filtering.
  const bool exact = input && input->GetSize() == output.GetSize();
  SampleInputExactly(exact);
  const bool drawn = SpriteComponent::RenderStep(input, output);
  SampleInputExactly(false);
  return drawn;
}

}  // namespace bellis
