/*
 * Draws a preview through a framebuffer backed by a colour renderbuffer. CreateSurface makes just
 * the GL names; BindSurface gives the renderbuffer its storage once it sees a new size, so a
 * surface has to be bound before it is drawn to or presented.
 */
#include "render/gl/gl_context.h"

#include <utility>

namespace avcore {

bool NexoEAGLContext::Create(void* share_context) {
  context_ = platform::EglContext::Create(share_context);
  return context_ != nullptr;
}

std::unique_ptr<GLSurface> NexoEAGLContext::CreateSurface(
    std::shared_ptr<platform::PreviewSurface> view) {
  // The drawable is opened before any GL name is generated, so a failure leaves nothing to delete.
  std::unique_ptr<platform::Drawable> drawable = context_ ? view->Open(*context_) : nullptr;
  if (!drawable) return nullptr;

  GLuint framebuffer = 0;
  GLuint renderbuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glGenRenderbuffers(1, &renderbuffer);
  auto surface = std::make_unique<GLSurface>();
  surface->view = std::move(view);
  surface->drawable = std::move(drawable);
  surface->framebuffer = GlFramebuffer(framebuffer);
  surface->renderbuffer = GlRenderbuffer(renderbuffer);
  return surface;
}

void NexoEAGLContext::BindSurface(GLSurface* surface) {
  if (!context_) return;
  glBindFramebuffer(GL_FRAMEBUFFER, surface ? surface->framebuffer.name() : 0);
  glBindRenderbuffer(GL_RENDERBUFFER, surface ? surface->renderbuffer.name() : 0);
  if (surface == nullptr) return;

  const platform::SurfaceSize size = surface->drawable->Size();
  // Storage is made anew only on a change of size; its contents are then undefined, hence the
  // clear below.
  if (size == surface->size) return;
  surface->size = size;
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, size.width, size.height);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                            surface->renderbuffer.name());
  ClearColourAndDepth(0, 0, 0);
}

}  // namespace avcore
