#pragma once

#include "diagnostics/overlay/painter.h"

namespace diagnostics {

// The ball that stands for the overlay while it is folded away. Positions are relative to the ball.
class NexoPushSuspendBallView {
 public:
  static constexpr double kSize = 50;

  static void Draw(Painter& painter);
};

}  // namespace diagnostics
