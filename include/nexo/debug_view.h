#pragma once

#include "nexo/export.h"
#include "nexo/media.h"

namespace nexo {

enum class NexoPointerAction { kDown, kMove, kUp };

// An overlay for developers, with the live figures, charts and event log of the newest pusher. It
// starts as a small ball; tap that to open it. The application draws it over its own screen, and it
// never enters the pushed picture. There is one for the process, and any thread may call.
class NEXO_EXPORT NexoDebugView {
 public:
  NexoDebugView() = delete;

  // Each side is from 1 to 16384 pixels. Call it again when the screen's size changes.
  static void showDebugView(int screenWidth, int screenHeight);
  static void hideDebugView();

  // Of the screen's size and mostly transparent. Empty while hidden.
  static NexoImage image();
  // Returns true if the event was meant for the overlay, and the application should ignore it.
  static bool handlePointer(NexoPointerAction action, double x, double y);
};

}  // namespace nexo
