// A textured rectangle: the plain sprite that effect nodes draw, and the base of every component
// that shows an input texture (images, frame sequences, render chains and chain steps). The
// rectangle is in the owner node's units; without a fixed rectangle it follows the input
// texture's size, with its lower left corner at the origin. GL thread only.

#pragma once

#include <cstdint>

#include "effects/components/render_component.h"

namespace bellis {

class SpriteComponent : public RenderComponent {
  BELLIS_COMPONENT_TYPE(SpriteComponent, RenderComponent)

 public:
  // Bits of SetFlags.
  static constexpr uint8_t kFlipX = 1;
  static constexpr uint8_t kFlipY = 2;

  static SharedRef<SpriteComponent> Create(Engine* engine);

  // Binds the main input; the rectangle becomes the texture's size unless a fixed one was set.
  void SetInputTexture(SharedRef<RHITexture2D> texture);
  // With `auto_size` the rectangle is first taken from the texture size, fixed or not; without
  // it the rectangle is left alone.
  void SetInputTextureAutoSize(SharedRef<RHITexture2D> texture, bool auto_size);
  const SharedRef<RHITexture2D>& GetInputTexture() const { return input_; }

  void SetRect(const Rect& rect, bool fixed);
  const Rect& GetRect() const { return rect_; }
  bool IsRectFixed() const { return rect_fixed_; }

  void SetFlipX(bool flip);
  void SetFlipY(bool flip);
  // Bit 0 flips horizontally, bit 1 vertically; a change marks the sprite for rebuilding.
  void SetFlags(uint8_t flags);
  uint8_t GetFlags() const { return flags_; }
  // Set by every change of rectangle or flags; cleared when the sprite is drawn.
  bool IsDirty() const { return dirty_; }

  // Draws the input at the rectangle with the owner's matrix and opacity, unless a follower
  // component draws the sprite itself.
  void Render(const RenderContext& context) override;
  // Set by a follower (face or hand rig) that draws the sprite once per anchor through
  // RenderFollowed instead of once with the node.
  void SetFollowed(bool followed) { followed_ = followed; }
  bool IsFollowed() const { return followed_; }
  void RenderFollowed(const RenderContext& context) { DrawSprite(GetDrawTexture(), context); }
  // Whether Render or RenderFollowed drew the sprite during the engine's frame of that number.
  bool DrewOnFrame(uint64_t frame) const { return frame != 0 && drawn_frame_ == frame; }
  // Why a sprite that was to be drawn could change no pixel, and so was not drawn.
  enum class Unseen : uint8_t {
    kNone,
    kOutside,       // Wholly beyond an edge of the picture, or placed at no finite place.
    kTransparent,   // Blended at an opacity of 0.
    kNoArea,        // Where it lies in the picture it covers no pixel's centre (a scale of 0, say).
    kClearPicture,  // Blended, its picture's every alpha 0.
    kUnchangingPicture,  // Blended by a type that its picture's colour leaves the frame as it was.
  };
  // Why the sprite was to be drawn on that frame and was not; kNone when it was drawn or not
  // asked to be (a sticker on a hand at the edge lies outside, for instance).
  Unseen UnseenOnFrame(uint64_t frame) const {
    return frame != 0 && unseen_frame_ == frame ? unseen_ : Unseen::kNone;
  }
  // The texture the sprite would draw now (a sequence's current frame, for instance).
  SharedRef<RHITexture2D> GetCurrentTexture() { return GetDrawTexture(); }
  // Gives a sprite sized by its picture the size of the picture it draws next, loading it if it
  // is not loaded yet, so that the rectangle is known before the draw (a fixed rectangle stays).
  // Done by the draw itself; the base sprite's rectangle follows its input already.
  virtual void SizeToPicture() {}
  // Draws the input through the pipeline over all of `output`, honouring the flips.
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;

 protected:
  // The texture Render shows; the input here, a frame or a chain's result in subclasses.
  virtual SharedRef<RHITexture2D> GetDrawTexture() { return input_; }
  // Whether drawing `texture` blended could change no pixel whatever lies under it; false unless
  // a sprite that knows how its colours are blended says so.
  virtual bool BlendsToNothing(const RHITexture2D& /*texture*/) const { return false; }
  // Draws `texture` at the rectangle; nothing without a device, texture or program, nor where
  // it could change no pixel.
  void DrawSprite(const SharedRef<RHITexture2D>& texture, const RenderContext& context);
  // The texture coordinates of the corners after the flips: s0, t0, s1, t1.
  std::array<float, 4> FlippedTexcoords() const;

 private:
  SharedRef<RHITexture2D> input_;
  Rect rect_;
  bool rect_fixed_ = false;
  uint8_t flags_ = 0;
  bool dirty_ = true;
  bool followed_ = false;
  uint64_t drawn_frame_ = 0;
  uint64_t unseen_frame_ = 0;
  Unseen unseen_ = Unseen::kNone;
};

}  // namespace bellis
