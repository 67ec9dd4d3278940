#pragma once

#include <cstdint>
#include <memory>

#include "nexo/export.h"
#include "nexo/media.h"

namespace nexo {

// Where the preview is shown. Copies refer to the same view. Any thread may call.
class NEXO_EXPORT NexoPreviewView {
 public:
  // Nowhere.
  NexoPreviewView() = default;

  // An X11 window on the server that DISPLAY names. It must exist there (XSync) when the preview
  // starts, and until it has stopped. The preview follows its size.
  static NexoPreviewView forWindow(uintptr_t windowId);
  // A picture in memory, for an application that draws the preview itself. Each side is from 1
  // to 16384 pixels; `NexoLivePusher::startPreview` refuses a view of another size.
  static NexoPreviewView offscreen(int width, int height);

  // What an off-screen view shows now. Empty before the first frame, and for other views.
  NexoImage latestImage() const;

 private:
  friend class NexoLivePusher;
  struct Surface;

  std::shared_ptr<const Surface> surface_;
};

}  // namespace nexo
