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

// What is current on the calling thread, given back at the end of a scope in which a context of
// one's own was made current: several users of GL on one thread (two engines, the application's
// own drawing) each draw in their own context and leave the others' alone. With no context
// current at the start, the one made current stays so.
class EglCurrentScope {
 public:
  EglCurrentScope();
  EglCurrentScope(const EglCurrentScope&) = delete;
  EglCurrentScope& operator=(const EglCurrentScope&) = delete;
  ~EglCurrentScope();

  // Makes `context` current; true for null, which leaves the thread as it is.
  bool Use(EglContext* context);

 private:
  void* display_;
  void* context_;
  void* draw_;
  void* read_;
};

}  // namespace platform
