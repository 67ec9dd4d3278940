#pragma once

#include <memory>

#include "platform/gl/egl_context.h"
#include "platform/gl/preview_surface.h"
#include "render/gl/glxx_utils.h"

namespace avcore {

// The framebuffer that stands for the preview while it is being drawn. Must be destroyed while its
// context is still current.
struct GLSurface {
  std::shared_ptr<platform::PreviewSurface> view;
  std::unique_ptr<platform::Drawable> drawable;
  GlFramebuffer framebuffer;
  GlRenderbuffer renderbuffer;
  platform::SurfaceSize size;  // Of the renderbuffer.
};

// A plugin's GL context and its way to the screen. Plugin's queue thread only.
class GLContext {
 public:
  virtual ~GLContext() = default;

  // Makes the native context, in the share group of `share_context` unless that is null, and makes
  // it current.
  virtual bool Create(void* share_context) = 0;
  virtual void Destroy() = 0;
  // Null before Create and after Destroy.
  virtual void* GetNativeContext() const = 0;

  // Null if the context cannot draw to `view`.
  virtual std::unique_ptr<GLSurface> CreateSurface(
      std::shared_ptr<platform::PreviewSurface> view) = 0;
  // Directs drawing to the surface, at the size that its view has now; null directs it nowhere.
  virtual void BindSurface(GLSurface* surface) = 0;
  // Shows what has been drawn to the surface, which must be bound.
  virtual void Present(GLSurface& surface) = 0;
};

// The context on top of the platform layer's.
class NexoEAGLContext final : public GLContext {
 public:
  bool Create(void* share_context) override;
  void Destroy() override { context_.reset(); }
  void* GetNativeContext() const override { return context_ ? context_->handle() : nullptr; }

  std::unique_ptr<GLSurface> CreateSurface(std::shared_ptr<platform::PreviewSurface> view) override;
  void BindSurface(GLSurface* surface) override;
  void Present(GLSurface& surface) override { surface.drawable->Present(surface.size); }

 private:
  std::unique_ptr<platform::EglContext> context_;
};

}  // namespace avcore
