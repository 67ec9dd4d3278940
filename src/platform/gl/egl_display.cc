/*
 * Chooses one display and one config for the whole process on the first call, and returns the same
 * result from then on. Candidates are tried in a fixed order, and one is taken only if it
 * initializes and has a matching config.
 */
#include "platform/gl/egl_display.h"

#include <EGL/eglext.h>

#include <cstdlib>
#include <optional>

namespace platform {
namespace {

std::optional<EglDisplay> Initialize(EGLDisplay handle, bool has_windows) {
  if (handle == EGL_NO_DISPLAY || !eglInitialize(handle, nullptr, nullptr)) return std::nullopt;

  // clang-format off
  const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                           EGL_SURFACE_TYPE, has_windows ? EGL_WINDOW_BIT : 0,
                           EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                           EGL_NONE};
  // clang-format on
  constexpr EGLint kMaxConfigs = 256;
  EGLConfig configs[kMaxConfigs];
  EGLint count = 0;
  if (!eglChooseConfig(handle, wanted, configs, kMaxConfigs, &count)) return std::nullopt;

  // EGL lists deeper colours first, which an ordinary window does not accept.
  for (EGLint i = 0; i < count; ++i) {
    // The sizes asked for are minimums, so a config with 10 bits of red matches too. The loop
    // passes over it to the first with exactly 8.
    EGLint red_bits = 0;
    eglGetConfigAttrib(handle, configs[i], EGL_RED_SIZE, &red_bits);
    if (red_bits == 8) return EglDisplay{handle, configs[i], has_windows};
  }
  return std::nullopt;
}

std::optional<EglDisplay> OpenBestDisplay() {
  const auto platform_display = [](EGLenum platform) {
    return eglGetPlatformDisplay(platform, EGL_DEFAULT_DISPLAY, nullptr);
  };
  std::optional<EglDisplay> display;
  if (const char* x_server = std::getenv("DISPLAY"); x_server != nullptr && *x_server != '\0') {
    display = Initialize(platform_display(EGL_PLATFORM_X11_KHR), true);
  }
  if (!display) display = Initialize(platform_display(EGL_PLATFORM_SURFACELESS_MESA), false);
  if (!display) display = Initialize(eglGetDisplay(EGL_DEFAULT_DISPLAY), false);
  return display;
}

}  // namespace

const EglDisplay* EglDisplay::Get() {
  // Threads that arrive during the first call wait for its result. A failure is kept as well, so
  // later calls return null without another attempt.
  static const std::optional<EglDisplay> display = OpenBestDisplay();
  return display ? &*display : nullptr;
}

}  // namespace platform
