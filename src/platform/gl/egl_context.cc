#include "platform/gl/egl_context.h"

#include "platform/gl/egl_display.h"
#include "platform/gl/exit_gate.h"

namespace platform {

std::unique_ptr<EglContext> EglContext::Create(void* share_context) {
  const EglDisplay* display = EglDisplay::Get();
  if (display == nullptr || !eglBindAPI(EGL_OPENGL_ES_API)) return nullptr;

  constexpr EGLint kAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  const EGLContext handle =
      eglCreateContext(display->handle, display->config, share_context, kAttributes);
  if (handle == EGL_NO_CONTEXT) return nullptr;
  // By now the driver has set up its own exit handlers.
  InstallGlExitGate();

  std::unique_ptr<EglContext> context(new EglContext(display->handle, handle));
  if (!context->MakeCurrent()) return nullptr;
  return context;
}

EglContext::~EglContext() {
  const bool was_current = eglGetCurrentContext() == handle_;
  if (was_current) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, handle_);
  if (was_current) eglReleaseThread();
}

bool EglContext::MakeCurrent() {
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, handle_);
}

EglCurrentScope::EglCurrentScope()
    : display_(eglGetCurrentDisplay()),
      context_(eglGetCurrentContext()),
      draw_(eglGetCurrentSurface(EGL_DRAW)),
      read_(eglGetCurrentSurface(EGL_READ)) {}

EglCurrentScope::~EglCurrentScope() {
  if (context_ == EGL_NO_CONTEXT || eglGetCurrentContext() == context_) return;
  eglMakeCurrent(display_, draw_, read_, context_);
}

bool EglCurrentScope::Use(EglContext* context) {
  if (context == nullptr || eglGetCurrentContext() == context->handle()) return true;
  return context->MakeCurrent();
}

}  // namespace platform
