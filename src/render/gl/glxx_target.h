#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "render/gl/glxx_utils.h"

namespace avcore {

// An RGBA texture of a fixed size that can be drawn into and read back. Black when new.
class RenderTarget {
 public:
  RenderTarget(int width, int height);
  virtual ~RenderTarget() = default;

  // Directs drawing to the whole target, until Restore.
  virtual void BindSelf(bool clear);
  void Restore() const { previous_.Restore(); }

  // The ways to read the target that is bound for reading: this one after BindSelf, or another
  // of the same size through a ReadSource or a TextureReadSource. ReadPixels gives
  // GetBufferSize() bytes of RGBA, bottom row first. FetchYUV420P gives packed, limited-range
  // planes, top row first, of a picture held bottom row first (as drawn) or, with
  // `held_top_row_first`, the other way up; an odd last row or column is left out.
  void ReadPixels(uint8_t* rgba) const;
  void FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v, bool held_top_row_first = false);

  int GetStride() const { return width_ * 4; }  // Bytes.
  size_t GetBufferSize() const { return static_cast<size_t>(GetStride()) * height_; }

  // Makes this the target that the reads take from, until the guard ends; drawing still goes where
  // it went. For reading through another target of the same size, which has the buffers.
  class ReadSource {
   public:
    explicit ReadSource(const RenderTarget& target);
    ~ReadSource();
    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

   private:
    GLuint previous_;
  };

  // Makes a texture the source of the reads, through a framebuffer that the caller keeps for it,
  // until the guard ends; drawing still goes where it went. The texture must be of the reading
  // target's size (IsColourTextureOfSize).
  class TextureReadSource {
   public:
    TextureReadSource(GlFramebuffer& framebuffer, GLuint texture);
    ~TextureReadSource();
    TextureReadSource(const TextureReadSource&) = delete;
    TextureReadSource& operator=(const TextureReadSource&) = delete;

    // False if GL cannot read from the texture; the reads then give nothing of it.
    bool is_complete() const { return complete_; }

   private:
    GLuint previous_;
    bool complete_ = false;
  };

  // False if GL refused the size; such a target cannot be drawn into or read.
  bool is_complete() const { return complete_; }
  bool HasSize(int width, int height) const { return width_ == width && height_ == height; }
  int width() const { return width_; }
  int height() const { return height_; }
  GLuint texture() const { return texture_.name(); }

 protected:
  // ReadPixels into memory that the target keeps.
  const uint8_t* ReadBack();

 private:
  const int width_;
  const int height_;
  GlTexture texture_;
  GlFramebuffer framebuffer_;
  const bool complete_;
  DrawDestination previous_;
  std::vector<uint8_t> read_back_;  // Allocated when first needed.
};

// Makes `target` anew unless it has that size already.
template <typename Target>
Target& EnsureTarget(std::unique_ptr<Target>& target, int width, int height) {
  if (!target || !target->HasSize(width, height)) target = std::make_unique<Target>(width, height);
  return *target;
}

}  // namespace avcore
