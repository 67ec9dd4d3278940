#include "effects/components/beauty_filter_component.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/string_format.h"
#include "effects/base/image.h"
#include "effects/base/log.h"
#include "effects/scene/engine.h"
#include "os/page_memory.h"

namespace bellis {
namespace {

// A lookup of an alpha up to this changes no pixel and is left out of the pass altogether.
constexpr float kAlphaEpsilon = 1e-4f;
// Kept as strings, so that setting them on every frame allocates nothing.
const std::string kAlphaUniforms[] = {"u_lut_alpha0", "u_lut_alpha1"};
const std::string kLutSamplers[] = {"u_lut0", "u_lut1"};
const std::string kRedUniform = "u_skinRed";
const std::string kSaturationUniform = "u_hsv_saturation";
const std::string kContrastUniform = "u_hsv_contrast";
const std::string kTablesSampler = "u_tables";

}  // namespace

void BeautyPassStages::WriteDefines(std::string& defines) const {
  defines.clear();
  const std::pair<bool, const char*> stages[] = {
      {mix, "BEAUTY_MIX"},
      {skin_only, "BEAUTY_SKIN_ONLY"},
      {sharpen, "BEAUTY_SHARPEN"},
      {lut[0], "BEAUTY_LUT0"},
      {lut[1], "BEAUTY_LUT1"},
      {tables, "BEAUTY_TABLES"},
      {tone, "BEAUTY_TONE"},
      {face_mask, "BEAUTY_FACE_MASK"},
      {outside_faces, "BEAUTY_OUTSIDE_FACES"},
  };
  for (const auto& [on, name] : stages) {
    if (!on) continue;
    defines += "#define ";
    defines += name;
    defines += " 1\n";
  }
}

BeautyFilterComponent::BeautyFilterComponent(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kDefaultVertexShader, kBeautyPassShader);
}

BeautyFilterComponent::~BeautyFilterComponent() { UnsubscribeOwner(this); }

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
  // Subscribed at once, so that the faces of the next frame are found before it is drawn.
  FollowFaces(skin_red_ != 0 && GetFlags() == 0);
}

void BeautyFilterComponent::FollowFaces(bool on) {
  KeepSubscribed(on, faces_func_, "BeautyFilterComponent", GetEngine(), this,
                 [this](const algorithm::TFaceInfos* infos) { skin_.OnFaceInfos(infos); });
  if (!on) skin_.OnFaceInfos(nullptr);
}

void BeautyFilterComponent::SetSaturation(float value) { saturation_ = value; }

void BeautyFilterComponent::SetContrast(float value) { contrast_ = value; }

void BeautyFilterComponent::LoadSlot(int index) {
  Slot& slot = slots_[index];
  if (!slot.dirty) return;
  slot.dirty = false;
  // A lookup has one size: the slot's texture is filled again rather than made anew.
  SharedRef<RHITexture2D> texture = std::move(slot.texture);
  slot.problem.clear();
  // The lookup was cleared: nothing is to be read.
  if (slot.path.empty()) {
    slot.problem = "no lookup is set";
    return;
  }
  Image image(slot.path);
  if (!image.Load()) {
    BELLIS_LOGW("cannot load lookup %s: %s", slot.path.c_str(), image.GetProblem().c_str());
    // With the reason, as a sticker's or a makeup picture's: missing, cut short, too large.
    slot.problem = "the lookup " + rtc::ShownText(slot.path) + " cannot be read as a picture" +
                   (image.GetProblem().empty() ? "" : ": " + image.GetProblem());
    return;
  }
  if (image.GetWidth() != kLutSize || image.GetHeight() != kLutSize) {
    BELLIS_LOGW("lookup %s is %dx%d, not %dx%d", slot.path.c_str(), image.GetWidth(),
                image.GetHeight(), kLutSize, kLutSize);
    slot.problem = "the lookup " + rtc::ShownText(slot.path) + " is " +
                   std::to_string(image.GetWidth()) + " x " + std::to_string(image.GetHeight()) +
                   ", not " + std::to_string(kLutSize) + " x " + std::to_string(kLutSize);
    return;
  }
  // The picture's tiles become the layers of a cube, so that one filtered read interpolates red,
  // green and blue at once, where the picture would take a read for each of two layers.
  const uint8_t* pixels = image.GetData();
  constexpr int kSide = kLutTile;
  constexpr size_t kRow = static_cast<size_t>(kLutSize) * 4;
  os::PageVector<uint8_t> cube(static_cast<size_t>(kSide) * kSide * kSide * 4);
  for (int blue = 0; blue < kSide; ++blue) {
    const int tile_x = blue % kLutGrid * kLutTile;
    const int tile_y = blue / kLutGrid * kLutTile;
    for (int green = 0; green < kSide; ++green) {
      const int row = slot.flip_y ? kLutSize - 1 - (tile_y + green) : tile_y + green;
      std::memcpy(&cube[(static_cast<size_t>(blue) * kSide + green) * kSide * 4],
                  pixels + row * kRow + static_cast<size_t>(tile_x) * 4, kSide * 4);
    }
  }
  FindCurves(cube.data(), slot);
  // Every slot's texture is a cube of this side, made below.
  if (texture && texture->Upload(cube.data(), 0)) {
    slot.texture = std::move(texture);
    return;
  }
  texture.reset();
  slot.texture = MakeRef<GLTexture3D>(GetEngine(), kSide, cube.data());
  if (slot.texture->GetTextureId() == 0) {
    slot.texture.reset();
    slot.problem = "no texture can be made for the lookup " + rtc::ShownText(slot.path);
  }
}

void BeautyFilterComponent::FindCurves(const uint8_t* cube, Slot& slot) {
  constexpr int kSide = kLutTile;
  constexpr int kChannels = 4;
  const auto texel = [cube](int red, int green, int blue) {
    return cube + ((static_cast<size_t>(blue) * kSide + green) * kSide + red) * kChannels;
  };
  for (int i = 0; i < kSide; ++i) {
    slot.curves[0][i] = texel(i, 0, 0)[0];
    slot.curves[1][i] = texel(0, i, 0)[1];
    slot.curves[2][i] = texel(0, 0, i)[2];
  }
  slot.separable = true;
  for (int blue = 0; blue < kSide && slot.separable; ++blue) {
    for (int green = 0; green < kSide && slot.separable; ++green) {
      for (int red = 0; red < kSide; ++red) {
        const uint8_t* at = texel(red, green, blue);
        if (at[0] != slot.curves[0][red] || at[1] != slot.curves[1][green] ||
            at[2] != slot.curves[2][blue]) {
          slot.separable = false;
          break;
        }
      }
    }
  }
}

bool BeautyFilterComponent::ColourTables(const BeautyPassStages& stages,
                                         ChannelTables& tables) const {
  if (stages.tone || (!stages.lut[0] && !stages.lut[1])) return false;
  for (int slot = 0; slot < 2; ++slot) {
    if (stages.lut[slot] && !slots_[slot].separable) return false;
  }
  constexpr float kLevels = 255.0f;
  constexpr int kLast = kLutTile - 1;
  for (int channel = 0; channel < 3; ++channel) {
    for (int value = 0; value < 256; ++value) {
      // As the pass computes it: each lookup read linearly between its texel centres, which span
      // the colour range, and mixed in by its alpha.
      float colour = static_cast<float>(value) / kLevels;
      for (int slot = 0; slot < 2; ++slot) {
        if (!stages.lut[slot]) continue;
        const std::array<uint8_t, kLutTile>& curve = slots_[slot].curves[channel];
        const float at = std::clamp(colour, 0.0f, 1.0f) * kLast;
        const int below = std::min(static_cast<int>(at), kLast - 1);
        const float fraction = at - static_cast<float>(below);
        const float looked_up =
            (curve[below] + fraction * (curve[below + 1] - curve[below])) / kLevels;
        const float alpha = EffectiveAlpha(slot);
        colour = colour * (1.0f - alpha) + looked_up * alpha;
      }
      tables[channel][value] =
          static_cast<uint8_t>(std::clamp(colour, 0.0f, 1.0f) * kLevels + 0.5f);
    }
  }
  return true;
}

bool BeautyFilterComponent::IsSlotInUse(int slot) const {
  return EffectiveAlpha(slot) > kAlphaEpsilon;
}

float BeautyFilterComponent::EffectiveAlpha(int slot) const {
  const Slot& s = slots_[slot];
  return s.enabled && s.texture ? s.alpha : 0.0f;
}

bool BeautyFilterComponent::LookupShows(int slot) const {
  return EffectiveAlpha(slot) > kAlphaEpsilon;
}

bool BeautyFilterComponent::PrepareColourStage(RenderComponent& host, BeautyPassStages& stages) {
  lookups_left_out_ = false;
  for (int slot = 0; slot < 2; ++slot) {
    if (slots_[slot].enabled) LoadSlot(slot);
    stages.lut[slot] = LookupShows(slot);
    host.SetUniform(kAlphaUniforms[slot], EffectiveAlpha(slot));
    host.SetUniformTexture(kLutSamplers[slot], stages.lut[slot] ? slots_[slot].texture : nullptr);
  }
  stages.tone = skin_red_ != 0 || saturation_ != 0 || contrast_ != 0;
  host.SetUniform(kRedUniform, skin_red_);
  host.SetUniform("u_hairDarkLuma", kHairDarkLuma);
  host.SetUniform("u_bareSkin", kBareSkin);
  host.SetUniform("u_beardHair", kBeardHair);
  host.SetUniform(kSaturationUniform, saturation_);
  host.SetUniform(kContrastUniform, contrast_);
  return stages.lut[0] || stages.lut[1] || stages.tone;
}

void BeautyFilterComponent::ReleaseColourStage(RenderComponent& host) {
  for (const std::string& sampler : kLutSamplers) host.SetUniformTexture(sampler, nullptr);
  host.SetUniformTexture(kTablesSampler, nullptr);
}

bool BeautyFilterComponent::ColourStage::TakeTables(BeautyPassStages& stages) {
  if (!filter_.ColourTables(stages, tables_)) return false;
  // Lookups that give every value itself change nothing: the pass reads no table.
  if (IsIdentity(tables_)) {
    stages.lut[0] = stages.lut[1] = false;
    filter_.lookups_left_out_ = true;
    return true;
  }
  constexpr int kValues = 256;
  constexpr int kChannels = 4;
  std::array<uint8_t, kValues * kChannels> texels{};
  for (int value = 0; value < kValues; ++value) {
    for (int channel = 0; channel < 3; ++channel) {
      texels[value * kChannels + channel] = tables_[channel][value];
    }
  }
  SharedRef<RHITexture2D>& texture = filter_.tables_texture_;
  if (!texture)
    texture = MakeRef<GLTexture2D>(filter_.GetEngine(), PixelFormat::kRgba8, SSize{kValues, 1});
  if (texture->GetTextureId() == 0 || !texture->Upload(texels.data(), 0)) {
    texture.reset();
    return false;
  }
  host_.SetUniformTexture(kTablesSampler, texture);
  stages.lut[0] = stages.lut[1] = false;
  stages.tables = true;
  return true;
}

bool BeautyFilterComponent::ReadsYuvInput() const {
  return GetDevice() != nullptr && MayChangePicture();
}

bool BeautyFilterComponent::MayChangePicture() const {
  if (skin_red_ != 0 || saturation_ != 0 || contrast_ != 0) return true;
  // A lookup still to be loaded may fail to load; the chain then converts the picture after all.
  return std::ranges::any_of(slots_, [](const Slot& slot) {
    return slot.enabled && slot.alpha > kAlphaEpsilon && (slot.texture || slot.dirty);
  });
}

bool BeautyFilterComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                       RHIRenderTarget& output) {
  if (GetDevice() == nullptr) return false;
  BeautyPassStages stages;
  // The red tint follows the faces' skin; a flipped draw would read the mask flipped, so it
  // keeps to the colours.
  const bool faces = skin_red_ != 0 && GetFlags() == 0;
  FollowFaces(faces);
  ColourStage colour(*this, *this, stages);
  if (!colour.Changes()) return false;
  stages.face_mask = faces && input && skin_.Send(*this, GetDevice(), input->GetSize());
  // Separable lookups alone over a picture read texel for texel become tables, which map
  // the picture in memory where it is put into the output as it is.
  if (input && GetYuvInput() == nullptr && input->GetSize() == output.GetSize() &&
      colour.TakeTables(stages) && GetFlags() == 0 && !HasOutputBlend() &&
      MapPicture(input, output, colour.Tables())) {
    return true;
  }
  stages.WriteDefines(defines_);
  if (GetYuvInput() != nullptr) GetYuvInput()->AppendDefines(defines_);
  ShaderProgram* program = GetProgram(kDefaultVertexShader, kBeautyPassShader, defines_);
  if (program == nullptr || !input) return false;
  // The picture is read at texel centres (its own and its neighbours' in a beard's part of a
  // face); only the lookups need filtering.
  const SSize size = input->GetSize();
  SetUniform("u_texel", Vec2{1.0f / size.width, 1.0f / size.height});
  SampleInputExactly(size == output.GetSize());
  SetPictureChroma(GetYuvInput());
  const bool drawn = DrawOutputPass(*program, input, output, FlippedTexcoords());
  SetPictureChroma(nullptr);
  SampleInputExactly(false);
  FaceSkinMask::Clear(*this);
  return drawn;
}

}  // namespace bellis
