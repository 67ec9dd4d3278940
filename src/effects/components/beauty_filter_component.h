// The colour stage of beautification, a render-chain step: two lookup tables (slot 0 whitening,
// slot 1 the colour filter) mixed in by their alphas, then a red tint of the skin, HSV saturation
// and contrast, all 0 (no change) by default. A lookup is a 512 x 512 picture of 64 tiles of 64 x
// 64 in an 8 x 8 grid: blue chooses the tile (column q mod 8, row q div 8), red the column within
// it and green the row. GL thread.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "effects/components/alg_link.h"
#include "effects/components/face_skin_mask.h"
#include "effects/components/sprite_component.h"

namespace bellis {

// The full-size beauty pass that the buffing mix, the sharpening and this colour stage share, in
// one draw when they run one after the other.
inline constexpr const char* kBeautyPassShader = "BeautyPass.frag.bellis";

// The stages of that pass a draw compiles in; a stage left out costs nothing.
struct BeautyPassStages {
  bool mix = false;
  bool skin_only = false;
  bool sharpen = false;
  bool lut[2] = {false, false};
  // The lookups as tables of the 8-bit values (ColourStage::TakeTables), in place of `lut`.
  bool tables = false;
  bool tone = false;
  // The mix and the red tint weighted by the faces' skin ("u_faceMask") too.
  bool face_mask = false;
  // The pass over pixels where the faces' skin mask is 0: as `face_mask` draws them there, without
  // the mix and the red tint, which are nothing there, and without reading the mask.
  bool outside_faces = false;

  // These stages for the pixels where the faces' skin mask is 0.
  BeautyPassStages OutsideFaces() const {
    BeautyPassStages outside = *this;
    outside.mix = outside.skin_only = outside.face_mask = false;
    outside.outside_faces = true;
    return outside;
  }

  // The pass's "#define" lines for these stages, written over `defines` (whose storage is kept
  // from frame to frame).
  void WriteDefines(std::string& defines) const;
};

class BeautyFilterComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(BeautyFilterComponent, SpriteComponent)

 public:
  static constexpr int kWhiteningSlot = 0;
  static constexpr int kLutSlot = 1;
  static constexpr int kLutSize = 512;
  // A lookup picture holds kLutGrid x kLutGrid tiles of kLutTile x kLutTile texels.
  static constexpr int kLutGrid = 8;
  static constexpr int kLutTile = 64;
  // Hair in a beard's part of a face (wherever FaceSkinMask's second channel is above 0, to its
  // soft edge), which the skin's colours would warm with the skin, is told by its texture: the
  // mean |second difference| of luma, across and down, at the 3 x 3 pixels about each pixel, over
  // its luma plus kHairDarkLuma (so that dark hair counts as fair hair does). The red tint is full
  // below kBareSkin and none from kBeardHair on.
  // kBeardHair is derived: a straight hair a pixel wide and a fraction c darker than skin of luma
  // Y measures c Y / (3 (Y + kHairDarkLuma)) at its middle, the least of any stroke's; the faintest
  // hair kept whole is c = 0.1 on skin of luma 0.3 (darker skin than nine in ten pixels of the
  // faces below), 0.025.
  // kBareSkin was chosen on bare skin: nine in ten pixels of the beard's part of four clean-shaven
  // faces, in a photograph of mariachis that no test uses, measure below 0.018. The pair was then
  // counted on photographs of a stubbled face and a bare one that this choice did not see; the
  // figures are in docs/figures.md.
  static constexpr float kHairDarkLuma = 0.1f;
  static constexpr float kBareSkin = 0.018f;
  static constexpr float kBeardHair = 0.025f;

  explicit BeautyFilterComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~BeautyFilterComponent() override;

  // True loads slot 0 from `lut_path` (when given and different from the loaded one), flipped
  // vertically: the whitening lookup is stored bottom row first.
  void SetWhiteningEnabled(bool enabled, const std::string& lut_path = {});
  bool IsWhiteningEnabled() const { return slots_[kWhiteningSlot].enabled; }
  void SetWhiteningAlpha(float alpha) { SetSlotAlpha(kWhiteningSlot, alpha); }
  float GetWhiteningAlpha() const { return slots_[kWhiteningSlot].alpha; }

  void SetLutEnabled(bool enabled) { slots_[kLutSlot].enabled = enabled; }
  bool IsLutEnabled() const { return slots_[kLutSlot].enabled; }
  // Slot 1's picture; with `flip_y` its rows are taken bottom first.
  void SetLutImage(const std::string& path, bool flip_y);
  const std::string& GetLutImage() const { return slots_[kLutSlot].path; }
  void SetLutAlpha(float alpha) { SetSlotAlpha(kLutSlot, alpha); }
  float GetLutAlpha() const { return slots_[kLutSlot].alpha; }

  // 0 to 1: warms the skin towards red, by the skin likelihood of each pixel, within the skin of
  // the faces found (FaceSkinMask) while there are any; hair in a beard's part of a face keeps its
  // colour (see kBeardHair).
  void SetSkinRed(float value);
  float GetSkinRed() const { return skin_red_; }
  // -1 to 1; 0 keeps the saturation.
  void SetSaturation(float value);
  float GetSaturation() const { return saturation_; }
  // -1 to 1; 0 keeps the contrast.
  void SetContrast(float value);
  float GetContrast() const { return contrast_; }

  // Whether the slot's lookup took part in the draws: on, loaded and of a strength above 0.
  bool IsSlotInUse(int slot) const;
  // Whether the lookups of the last draw gave every 8-bit value itself (ColourStage::TakeTables)
  // and were left out of it: they changed no pixel, though they are in use.
  bool LookupsLeftOut() const { return lookups_left_out_; }
  // Whether the skin's red, the saturation or the contrast changes the picture.
  bool ShowsTone() const { return skin_red_ != 0 || saturation_ != 0 || contrast_ != 0; }
  // Why the slot's lookup did not load (it cannot be read, or is not 512 x 512); empty once it
  // did, or before it was tried.
  const std::string& GetSlotProblem(int slot) const { return slots_[slot].problem; }

  // What the lookups of `stages` (marked by a ColourStage) give each 8-bit value of each channel,
  // as a table a channel (MapPicture's): where every lookup among them is separable (its red
  // follows red alone, its green green and its blue blue) and no tone follows them, fills
  // `tables` and returns true. A pass reads them at the colour that reaches the lookups rounded
  // to 8 bits, which is the colour itself for a picture read at its texel centres and nothing
  // before the lookups, and what a step before this one would have handed on otherwise.
  bool ColourTables(const BeautyPassStages& stages, ChannelTables& tables) const;

  // Nothing is drawn (the input passes on) while no stage would change the picture.
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;
  bool DrawsThroughOutputPass() const override { return true; }
  // While a stage may change the picture: the pass reads a YUV input by its planes.
  bool ReadsYuvInput() const override;
  // Whether a stage may change the picture: one that is on and of a strength that shows, or a
  // lookup that is still to be loaded. While none may, the step draws nothing.
  bool MayChangePicture() const;
  bool ChangesNothing() const override { return !MayChangePicture(); }

  // The colour stage of one draw of the beauty pass by `host` (this step or the one folded with
  // it), held for the guard's life: construction loads the lookups that are due, sets the stage's
  // uniforms and lookups on `host` and marks its stages in `stages`; destruction takes the lookups
  // off `host` again, however the draw ends.
  class ColourStage {
   public:
    ColourStage(BeautyFilterComponent& filter, RenderComponent& host, BeautyPassStages& stages)
        : filter_(filter), host_(host), changes_(filter.PrepareColourStage(host, stages)) {}
    ~ColourStage() { ReleaseColourStage(host_); }
    ColourStage(const ColourStage&) = delete;
    ColourStage& operator=(const ColourStage&) = delete;
    // Whether a stage would change the picture.
    bool Changes() const { return changes_; }
    // For a pass that reads an RGBA picture at its texel centres, where the lookups of `stages`
    // (these stages, or those of the pass round the faces) are separable and no tone follows:
    // they become tables (ColourTables), which the pass reads in their place ("u_tables" on the
    // host, `tables` in `stages`) and, where the lookups are the only stages, MapPicture takes as
    // they are; tables that give every value itself leave the pass without lookups at all.
    // Whether they did; `stages` stay as they were otherwise.
    bool TakeTables(BeautyPassStages& stages);
    // The tables, once TakeTables has made them.
    const ChannelTables& Tables() const { return tables_; }

   private:
    BeautyFilterComponent& filter_;
    RenderComponent& host_;
    const bool changes_;
    ChannelTables tables_;
  };

 private:
  struct Slot {
    bool enabled = false;
    float alpha = 1.0f;
    std::string path;
    bool flip_y = false;
    bool dirty = false;
    SharedRef<RHITexture2D> texture;
    std::string problem;
    // Whether the loaded lookup is separable, and then its red, green and blue along their own
    // axes, kLutTile texels each.
    bool separable = false;
    std::array<std::array<uint8_t, kLutTile>, 3> curves{};
  };
  void SetSlotAlpha(int slot, float alpha);
  void LoadSlot(int slot);
  // Sets the slot's `separable` and `curves` from its cube of kLutTile texels a side.
  static void FindCurves(const uint8_t* cube, Slot& slot);
  float EffectiveAlpha(int slot) const;
  // Whether the slot's lookup is drawn at all: enabled, loaded and of an alpha that shows.
  bool LookupShows(int slot) const;
  // See ColourStage. False when no stage would change the picture.
  bool PrepareColourStage(RenderComponent& host, BeautyPassStages& stages);
  static void ReleaseColourStage(RenderComponent& host);
  // Keeps the faces' skin up to date while `on`.
  void FollowFaces(bool on);

  Slot slots_[2];
  // The tables of the last TakeTables, 256 x 1 texels: red, green and blue each a table.
  SharedRef<RHITexture2D> tables_texture_;
  bool lookups_left_out_ = false;
  float skin_red_ = 0;
  float saturation_ = 0;
  float contrast_ = 0;
  std::string defines_;
  // The faces' skin that the red tint follows when this step draws on its own.
  FaceSkinMask skin_;
  SharedRef<algorithm::AlgFaceInfoFunc> faces_func_;
};

}  // namespace bellis
