#pragma once

#include <EGL/egl.h>

namespace platform {

// The EGL display that all contexts of the process share. It is never terminated: EGL does not
// count its users, so that would take the contexts of other pushers, and the application's, with
// it.
struct EglDisplay {
  // The X server's display when there is one, since a context is made before its window is known;
  // otherwise one without a window system. Null when EGL offers neither. Any thread.
  static const EglDisplay* Get();

  EGLDisplay handle = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;  // 8 bits a colour, OpenGL ES 3.
  bool has_windows = false;
};

}  // namespace platform
