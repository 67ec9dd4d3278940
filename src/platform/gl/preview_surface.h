#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class EglContext;

struct SurfaceSize {
  int width = 0;
  int height = 0;

  bool operator==(const SurfaceSize&) const = default;
};

// A preview surface as one GL context sees it. Lives on the thread on which that context is
// current, and must go before the context and the surface do.
class Drawable {
 public:
  virtual ~Drawable() = default;

  // The present size in pixels; a window's follows its resizing.
  virtual SurfaceSize Size() = 0;

  // Shows the picture of `size` in the bound framebuffer, which stays bound.
  virtual bool Present(SurfaceSize size) = 0;
};

// Where the application wants the preview. It makes one of the two kinds below and hands it to the
// pusher, which shares it for as long as the preview runs.
class PreviewSurface {
 public:
  virtual ~PreviewSurface() = default;

  // For the renderer, with `context` current. Null if the context cannot draw to this surface.
  virtual std::unique_ptr<Drawable> Open(EglContext& context) = 0;
};

// An X11 window on the server that DISPLAY names. The application keeps the window alive until the
// preview has stopped; it must exist on the server (XSync) by the time it is handed over.
class NativeWindowSurface final : public PreviewSurface {
 public:
  explicit NativeWindowSurface(uintptr_t window_id) : window_id_(window_id) {}

  std::unique_ptr<Drawable> Open(EglContext& context) override;

 private:
  const uintptr_t window_id_;
};

// A preview in memory, for applications that have no window system or draw the picture themselves.
// May be resized and read from any thread.
class OffscreenSurface final : public PreviewSurface {
 public:
  struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // Packed rows, top row first.
  };

  OffscreenSurface(int width, int height) : size_{width, height} {}

  // Takes effect once the pusher has been told of the new preview size.
  void Resize(int width, int height);
  SurfaceSize size() const;

  // A copy of the picture presented last; empty before the first.
  Picture LatestPicture() const;
  int64_t presented_count() const;

  std::unique_ptr<Drawable> Open(EglContext& context) override;

 private:
  class Reader;

  mutable std::mutex mutex_;
  SurfaceSize size_;
  Picture bottom_up_;  // As GL delivers it; turned over only when somebody looks.
  int64_t presented_count_ = 0;
};

}  // namespace platform
