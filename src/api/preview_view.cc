/*
 * Builds preview views around either a native window or an offscreen surface, and reads the latest
 * picture back from the offscreen kind.
 */
#include "nexo/preview_view.h"

#include <utility>

#include "api/public_classes.h"

namespace nexo {

NexoPreviewView NexoPreviewView::forWindow(uintptr_t windowId) {
  NexoPreviewView view;
  view.surface_ =
      std::make_shared<Surface>(Surface{std::make_shared<platform::NativeWindowSurface>(windowId)});
  return view;
}

NexoPreviewView NexoPreviewView::offscreen(int width, int height) {
  NexoPreviewView view;
  view.surface_ = std::make_shared<Surface>(
      Surface{std::make_shared<platform::OffscreenSurface>(width, height)});
  return view;
}

NexoImage NexoPreviewView::latestImage() const {
  // A view without a surface, or one on a window, ends as a null pointer here and yields an empty
  // image instead of an error.
  const auto* offscreen =
      surface_ ? dynamic_cast<const platform::OffscreenSurface*>(surface_->target.get()) : nullptr;
  if (offscreen == nullptr) return {};
  auto [width, height, rgba] = offscreen->LatestPicture();
  return {width, height, std::move(rgba)};
}

}  // namespace nexo
