#pragma once

#include <memory>

namespace platform {

// An OpenGL ES 3 context. It needs no surface, and has no framebuffer 0 without one. Made, used and
// destroyed on one thread.
class EglContext {
 public:
  // Makes a context and makes it current. With `share_context`, an EGLContext of the same display,
  // the two see each other's textures and buffers. Null when the machine has no usable EGL.
  static std::unique_ptr<EglContext> Create(void* share_context = nullptr);

  EglContext(const EglContext&) = delete;
  EglContext& operator=(const EglContext&) = delete;
  ~EglContext();

  bool MakeCurrent();

  // The EGLContext.
  void* handle() const { return handle_; }

 private:
  EglContext(void* display, void* handle) : display_(display), handle_(handle) {}

  void* const display_;
  void* const handle_;
};

}  // namespace platform
