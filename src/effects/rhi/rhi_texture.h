// Textures and render targets of the render hardware interface, and the descriptor that describes
// a texture to create. Made by the device (rhi_device.h) and used on the engine's GL thread.

#pragma once

#include <cstdint>

#include "effects/base/ref.h"
#include "effects/base/types.h"

namespace bellis {

// Whether the current context stores BGRA texels as such (GL_EXT_texture_format_BGRA8888): then a
// BGRA picture goes up, is blitted and is read back without reordering a byte.
bool StoresBgraTexels();

// What a texture made from CPU pixels holds. The usage word is the row length in pixels of the
// source rows (0 for tightly packed rows), copied from the frame that is uploaded.
class RHITextureDescriptor : public Ref {
 public:
  static SharedRef<RHITextureDescriptor> Create(Engine* engine, PixelFormat format, SSize size);

  PixelFormat format = PixelFormat::kUnknown;
  SSize size;
  uint16_t usage = 0;
};

class RHITexture2D : public Ref {
 public:
  SSize GetSize() const { return size_; }
  PixelFormat GetFormat() const { return format_; }
  // Replaces the wrapped texture name when it differs; a wrapped name is never deleted here.
  virtual void SetTextureId(uint32_t id) = 0;
  virtual uint32_t GetTextureId() const = 0;
  // Replaces the contents: `pixels` rows of `row_length` pixels (0 for the texture's width) in
  // the texture's format. False for a texture of an unknown format.
  virtual bool Upload(const void* pixels, int row_length) = 0;
  // Gives the texture a new size; the contents are undefined after.
  virtual void Resize(SSize size) = 0;
  // The GL target the texture binds to: GL_TEXTURE_2D, but for a GLTexture3D.
  virtual uint32_t GetBindTarget() const;
  // Whether the texels are stored in another order than the format's and put right by the
  // texture's swizzle when sampled: a blit or a read of the framebuffer then sees them as stored.
  virtual bool ReadsThroughSwizzle() const { return false; }
  // Whether the maker of the contents found every texel's alpha 0, or every texel's colour white
  // or black (whatever its alpha); a later upload or resize forgets it.
  bool IsKnownClear() const { return known_clear_; }
  void SetKnownClear(bool clear) { known_clear_ = clear; }
  bool IsKnownWhite() const { return known_white_; }
  bool IsKnownBlack() const { return known_black_; }
  void SetKnownColour(bool white, bool black) {
    known_white_ = white;
    known_black_ = black;
  }

 protected:
  void ForgetKnownContents() { known_clear_ = known_white_ = known_black_ = false; }

  bool known_clear_ = false;
  bool known_white_ = false;
  bool known_black_ = false;
  SSize size_;
  PixelFormat format_ = PixelFormat::kUnknown;
};

// A GLES texture, owned unless it wraps a name someone else made.
class GLTexture2D : public RHITexture2D {
 public:
  // Makes a texture of `format` and `size` with linear filtering and edge clamping. A kBgra8
  // texture keeps BGRA texels where the current context can, else RGBA texels read through a
  // swizzle.
  GLTexture2D(PixelFormat format, SSize size);
  // Wraps an existing texture; it is not deleted here.
  GLTexture2D(uint32_t id, SSize size);
  ~GLTexture2D() override;

  void SetTextureId(uint32_t id) override;
  uint32_t GetTextureId() const override { return id_; }
  bool Upload(const void* pixels, int row_length) override;
  // Upload for `rows` rows from `first_row` on; false also for rows outside the texture.
  bool UploadRows(int first_row, int rows, const void* pixels, int row_length);
  void Resize(SSize size) override;
  bool ReadsThroughSwizzle() const override;
  bool IsOwned() const { return owned_; }

 private:
  void Allocate(const void* pixels, int row_length);

  uint32_t id_ = 0;
  bool owned_ = false;
  // A kBgra8 texture stored in BGRA texels.
  bool bgra_stored_ = false;
};

// A cube of RGBA texels, `side` on each axis (a colour lookup), sampled by three coordinates with
// linear filtering and edge clamping: bound as GL_TEXTURE_3D where a component hands textures to
// its samplers. GetSize gives one face. Never a render target; its size is fixed.
class GLTexture3D : public RHITexture2D {
 public:
  static constexpr int kMaxSide = 256;

  // `texels`: side x side x side RGBA texels, red's axis varying fastest, then green's, then
  // blue's; none for uninitialised contents. No texture (id 0) for a side out of 1..kMaxSide.
  GLTexture3D(int side, const uint8_t* texels);
  ~GLTexture3D() override;

  // A cube is always its own.
  void SetTextureId(uint32_t /*id*/) override {}
  uint32_t GetTextureId() const override { return id_; }
  // Replaces the whole cube from tightly packed texels; `row_length` must be 0 or the side.
  bool Upload(const void* pixels, int row_length) override;
  void Resize(SSize /*size*/) override {}
  uint32_t GetBindTarget() const override;

 private:
  uint32_t id_ = 0;
};

class RHIRenderTarget : public Ref {
 public:
  // Attaches `texture` as the colour attachment; the target renders into it from then on.
  virtual void SetTexture(SharedRef<RHITexture2D> texture) = 0;
  SharedRef<RHITexture2D> GetTexture() const { return texture_; }
  // Resizes the attached texture; nothing without one.
  virtual void Resize(int width, int height) = 0;
  SSize GetSize() const { return texture_ ? texture_->GetSize() : SSize{}; }
  // Makes the target the current framebuffer and sets the viewport to its size. False when it
  // has no texture or the framebuffer is incomplete.
  virtual bool Bind() = 0;
  // Reads the target's pixels, bottom row first as GL keeps them, into rows `stride` bytes apart
  // in `format`: kRgba8 or kBgra8, or kR8 or kRg8 from a target of that format where GL reads
  // that format back. Leaves the target bound. False for another format, a stride shorter than a
  // row or not a whole number of pixels, or a target that cannot be bound.
  bool ReadPixels(uint8_t* pixels, int stride, PixelFormat format) {
    return ReadRows(0, GetSize().height, pixels, stride, format);
  }
  // ReadPixels for `rows` rows from `first_row` on (counted from the bottom); also false for rows
  // outside the target.
  bool ReadRows(int first_row, int rows, uint8_t* pixels, int stride, PixelFormat format) {
    return ReadBlock(0, first_row, GetSize().width, rows, pixels, stride, format);
  }
  // ReadRows for the `columns` pixels of each row from column `first_column` on; the first pixel
  // read lands at `pixels`. Also false for columns outside the target.
  virtual bool ReadBlock(int first_column, int first_row, int columns, int rows, uint8_t* pixels,
                         int stride, PixelFormat format) = 0;

 protected:
  SharedRef<RHITexture2D> texture_;
};

class GLDevice;

// A framebuffer object with one colour attachment.
class GLRenderTarget : public RHIRenderTarget {
 public:
  // The device's state manager tracks the binding; the target keeps the device alive. Without a
  // device the target binds through GL directly.
  explicit GLRenderTarget(GLDevice* device);
  ~GLRenderTarget() override;

  void SetTexture(SharedRef<RHITexture2D> texture) override;
  void Resize(int width, int height) override;
  bool Bind() override;
  bool ReadBlock(int first_column, int first_row, int columns, int rows, uint8_t* pixels,
                 int stride, PixelFormat format) override;
  uint32_t GetFramebufferId() const { return framebuffer_; }

 private:
  void Attach();

  const SharedRef<GLDevice> device_;
  uint32_t framebuffer_ = 0;
};

}  // namespace bellis
