// The render hardware interface: the device that makes textures and render targets, over GLES 3
// here (GLDevice). Made by Engine::InitRHI and used on the thread whose GL context is current,
// which is the engine's GL thread.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "effects/rhi/gl_state_manager.h"
#include "effects/rhi/rhi_texture.h"
#include "platform/pixel_buffer.h"

namespace platform {
class EglContext;
}

namespace bellis {

// The GL context of a device, with the cache of textures that show pixel buffers. A texture cannot
// share a buffer's memory here, so every request for a buffer's plane uploads it again into the
// texture kept for that buffer and plane.
class ZorvEAGLContext : public Ref {
 public:
  // Takes charge of `context`, or wraps the one current on the calling thread when null.
  explicit ZorvEAGLContext(std::unique_ptr<platform::EglContext> context);
  ~ZorvEAGLContext() override;

  // Makes an owned context current again; true for a wrapped one.
  bool MakeCurrent();
  // The owned context; null for a wrapped one.
  platform::EglContext* GetOwned() const { return context_.get(); }
  // The EGLContext.
  void* GetHandle() const { return handle_; }

  // The texture kept for this buffer and plane, filled with the plane's current pixels; empty
  // for a plane the buffer lacks.
  SharedRef<RHITexture2D> GetPixelBufferTexture(const platform::PixelBufferRef& buffer, int plane);
  // Drops the textures of buffers that no longer exist.
  void FlushTextureCache();
  size_t GetTextureCacheSize() const { return cache_.size(); }

 private:
  struct Entry {
    std::weak_ptr<platform::PixelBuffer> buffer;
    SharedRef<GLTexture2D> texture;
  };

  std::unique_ptr<platform::EglContext> context_;
  void* handle_ = nullptr;
  std::map<std::pair<const platform::PixelBuffer*, int>, Entry> cache_;
};

class RHIDevice : public Ref {
 public:
  // The kind that CreateRenderTarget takes for a colour target.
  static constexpr int kRenderTargetColor = 2;
  // The kind for a colour target whose texture keeps BGRA texels (kBgra8), so that a BGRA picture
  // is blitted into it and out of it as it is stored; only where the device stores them.
  static constexpr int kRenderTargetBgra = 3;

  // Wraps an existing GL texture, which stays the caller's.
  virtual SharedRef<RHITexture2D> CreateTexture2DFromId(uint32_t id, SSize size) = 0;
  // A texture filled from CPU pixels; empty when the format is not supported or the size is bad.
  virtual SharedRef<RHITexture2D> CreateTexture2DFromData(const RHITextureDescriptor& descriptor,
                                                          const void* pixels) = 0;
  // The texture kept for this buffer's plane, uploaded afresh; the same buffer and plane give the
  // same texture object.
  virtual SharedRef<RHITexture2D> CreateTexture2DFromPixelBuffer(
      const platform::PixelBufferRef& buffer, int plane) = 0;
  // A render target with a texture of that size (RGBA, or BGRA for kRenderTargetBgra); empty for a
  // bad size or kind.
  virtual SharedRef<RHIRenderTarget> CreateRenderTarget(SSize size, int kind) = 0;
  virtual bool IsPixelFormatSupported(PixelFormat format) const = 0;
  virtual SharedRef<ZorvEAGLContext> GetContext() const = 0;
  // 300 on OpenGL ES 3, 200 on OpenGL ES 2.
  virtual uint16_t GetApiVersion() const = 0;
  // 100 on the OpenGL ES device.
  virtual uint16_t GetShadingLanguageVersion() const = 0;
};

class GLDevice : public RHIDevice {
 public:
  // Over the context that is current now (a new one that `context` owns, or the caller's).
  explicit GLDevice(SharedRef<ZorvEAGLContext> context);

  SharedRef<RHITexture2D> CreateTexture2DFromId(uint32_t id, SSize size) override;
  SharedRef<RHITexture2D> CreateTexture2DFromData(const RHITextureDescriptor& descriptor,
                                                  const void* pixels) override;
  SharedRef<RHITexture2D> CreateTexture2DFromPixelBuffer(const platform::PixelBufferRef& buffer,
                                                         int plane) override;
  SharedRef<RHIRenderTarget> CreateRenderTarget(SSize size, int kind) override;
  bool IsPixelFormatSupported(PixelFormat format) const override;
  SharedRef<ZorvEAGLContext> GetContext() const override { return context_; }
  uint16_t GetApiVersion() const override { return api_version_; }
  uint16_t GetShadingLanguageVersion() const override { return 100; }

  GLStateManager& GetStateManager() { return state_; }
  // Whether glReadPixels gives B, G, R, A rows itself (GL_EXT_read_format_bgra).
  bool CanReadBgra() const { return read_bgra_; }
  // Whether kBgra8 textures keep BGRA texels (StoresBgraTexels): then they can be drawn into.
  bool CanStoreBgra() const { return store_bgra_; }
  // The memory into which the render steps read a picture to map it (RenderComponent::MapPicture),
  // one for all the steps of the device, which map one at a time and keep nothing in it between
  // two maps: kept from frame to frame, so that a step that maps for the first time (the face
  // retouching, once a face is found) finds it made by the steps before it. GL thread.
  std::vector<uint8_t>& GetMappedPicture() { return mapped_picture_; }

 private:
  SharedRef<ZorvEAGLContext> context_;
  GLStateManager state_;
  uint16_t api_version_ = 300;
  bool read_bgra_ = false;
  bool store_bgra_ = false;
  std::vector<uint8_t> mapped_picture_;
};

// The format of a buffer's plane as a texture: BGRA and RGBA planes are kBgra8 and kRgba8, Y, U
// and V planes kR8, an interleaved chroma plane kRg8; kUnknown for a plane the buffer lacks.
PixelFormat PlaneFormat(const platform::PixelBuffer& buffer, int plane);

}  // namespace bellis
