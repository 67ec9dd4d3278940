#pragma once

#include <cstdint>

struct _XDisplay;

namespace push_app {

// An X11 window for the pusher to draw into.
class PreviewWindow {
 public:
  // In the shape of the picture. Throws `BadInput` without a display.
  PreviewWindow(int picture_width, int picture_height);
  ~PreviewWindow();
  PreviewWindow(const PreviewWindow&) = delete;
  PreviewWindow& operator=(const PreviewWindow&) = delete;

  uintptr_t id() const { return window_; }
  // Whether the user has asked to close it since the last call.
  bool CloseRequested();

 private:
  _XDisplay* const display_;
  uintptr_t window_ = 0;
};

}  // namespace push_app
