#include "nexo/debug_view.h"

#include <algorithm>

#include "diagnostics/overlay/floating_window.h"

namespace nexo {

using Window = diagnostics::NexoPushFloatingWindow;

void NexoDebugView::showDebugView(int screenWidth, int screenHeight) {
  constexpr int kMaxSide = 16384;
  Window::sharedInstance().show(std::clamp(screenWidth, 1, kMaxSide),
                                std::clamp(screenHeight, 1, kMaxSide));
}

void NexoDebugView::hideDebugView() { Window::sharedInstance().remove(); }

NexoImage NexoDebugView::image() {
  auto [width, height, rgba] = Window::sharedInstance().Render();
  return {width, height, std::move(rgba)};
}

bool NexoDebugView::handlePointer(NexoPointerAction action, double x, double y) {
  static_assert(static_cast<int>(NexoPointerAction::kUp) ==
                static_cast<int>(Window::PointerAction::kUp));
  return Window::sharedInstance().HandlePointer(static_cast<Window::PointerAction>(action), {x, y});
}

}  // namespace nexo
