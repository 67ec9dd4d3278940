/*
 * Brings a rendered picture out of GL in one of two ways: a blit to an X11 window's back buffer
 * and a swap, or a read-back into memory. Open gives the renderer a Drawable tied to its context,
 * and Present then takes the picture from whatever framebuffer is bound. In memory, the renderer
 * and the application share the size, the last picture and the count, all under the surface's
 * mutex.
 */
#include "platform/gl/preview_surface.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/gl/egl_context.h"
#include "platform/gl/egl_display.h"

namespace platform {
namespace {

constexpr size_t kBytesPerPixel = 4;

// Asked beforehand, because Mesa crashes on a window that the server does not know.
bool WindowExists(uintptr_t window_id) {
  // xcb_connect returns an object even when it cannot connect. The reply is then null, so an
  // unreachable server counts as a missing window.
  xcb_connection_t* server = xcb_connect(nullptr, nullptr);
  const auto request = xcb_get_window_attributes(server, static_cast<xcb_window_t>(window_id));
  auto* reply = xcb_get_window_attributes_reply(server, request, nullptr);
  const bool exists = reply != nullptr;
  std::free(reply);
  xcb_disconnect(server);
  return exists;
}

// Keeps the window current, so that framebuffer 0 is its back buffer.
class WindowDrawable final : public Drawable {
 public:
  WindowDrawable(EGLDisplay display, EGLContext context, EGLSurface surface)
      : display_(display), context_(context), surface_(surface) {}

  ~WindowDrawable() override {
    // EGL puts off destroying a surface that is still current, so it is released first. The
    // context itself stays current, without a surface.
    if (eglGetCurrentSurface(EGL_DRAW) == surface_) {
      eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
    }
    eglDestroySurface(display_, surface_);
  }

  bool MakeCurrent() {
    if (!eglMakeCurrent(display_, surface_, surface_, context_)) return false;
    // The stream is drawn on this thread too and must not wait for the monitor.
    eglSwapInterval(display_, 0);
    return true;
  }

  SurfaceSize Size() override {
    SurfaceSize size;
    eglQuerySurface(display_, surface_, EGL_WIDTH, &size.width);
    eglQuerySurface(display_, surface_, EGL_HEIGHT, &size.height);
    return size;
  }

  bool Present(SurfaceSize size) override {
    GLint source = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &source);
    const SurfaceSize window = Size();
    // Only the draw binding moves to the window, so the blit still reads from the caller's
    // framebuffer.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(0, 0, size.width, size.height, 0, 0, window.width, window.height,
                      GL_COLOR_BUFFER_BIT, window == size ? GL_NEAREST : GL_LINEAR);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(source));
    return eglSwapBuffers(display_, surface_);
  }

 private:
  const EGLDisplay display_;
  const EGLContext context_;
  const EGLSurface surface_;
};

}  // namespace

std::unique_ptr<Drawable> NativeWindowSurface::Open(EglContext& context) {
  const EglDisplay* display = EglDisplay::Get();
  if (display == nullptr || !display->has_windows || !WindowExists(window_id_)) return nullptr;
  const EGLSurface surface = eglCreateWindowSurface(
      display->handle, display->config, static_cast<EGLNativeWindowType>(window_id_), nullptr);
  if (surface == EGL_NO_SURFACE) return nullptr;
  // From here the drawable owns the surface, so a failed MakeCurrent destroys it on return.
  auto drawable = std::make_unique<WindowDrawable>(display->handle, context.handle(), surface);
  if (!drawable->MakeCurrent()) return nullptr;
  return drawable;
}

// Reads into a picture of its own and swaps, so the application never waits for the renderer.
class OffscreenSurface::Reader final : public Drawable {
 public:
  explicit Reader(OffscreenSurface& surface) : surface_(surface) {}

  SurfaceSize Size() override {
    std::lock_guard lock(surface_.mutex_);
    return surface_.size_;
  }

  bool Present(SurfaceSize size) override {
    if (size.width <= 0 || size.height <= 0) return false;
    spare_.width = size.width;
    spare_.height = size.height;
    spare_.rgba.resize(kBytesPerPixel * size.width * size.height);
    // Rows of 4-byte pixels need no padding under GL's default pack alignment, so the buffer is
    // exactly width * height * 4 bytes.
    glReadPixels(0, 0, size.width, size.height, GL_RGBA, GL_UNSIGNED_BYTE, spare_.rgba.data());

    // The slow read-back is over before the lock is taken. The swap also returns the previous
    // picture's buffer to `spare_`, so frames of a steady size need no new allocation.
    std::lock_guard lock(surface_.mutex_);
    std::swap(spare_, surface_.bottom_up_);
    ++surface_.presented_count_;
    return true;
  }

 private:
  OffscreenSurface& surface_;
  Picture spare_;
};

void OffscreenSurface::Resize(int width, int height) {
  std::lock_guard lock(mutex_);
  // Changes only what Size reports; the stored picture keeps its own dimensions until the next
  // Present.
  size_ = {width, height};
}

SurfaceSize OffscreenSurface::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

OffscreenSurface::Picture OffscreenSurface::LatestPicture() const {
  std::lock_guard lock(mutex_);
  Picture picture{bottom_up_.width, bottom_up_.height,
                  std::vector<uint8_t>(bottom_up_.rgba.size())};
  const size_t row_bytes = kBytesPerPixel * picture.width;
  // Turns the rows over: with a height of 3, output row 0 comes from stored row 2. Before the
  // first Present the height is 0 and nothing is copied.
  for (int row = 0; row < picture.height; ++row) {
    std::copy_n(&bottom_up_.rgba[row_bytes * (picture.height - 1 - row)], row_bytes,
                &picture.rgba[row_bytes * row]);
  }
  return picture;
}

int64_t OffscreenSurface::presented_count() const {
  std::lock_guard lock(mutex_);
  return presented_count_;
}

std::unique_ptr<Drawable> OffscreenSurface::Open(EglContext&) {
  return std::make_unique<Reader>(*this);
}

}  // namespace platform
