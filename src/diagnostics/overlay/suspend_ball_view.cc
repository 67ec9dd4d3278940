/*
 * Draws the folded overlay as a black disc with a short white label.
 */
#include "diagnostics/overlay/suspend_ball_view.h"

namespace diagnostics {

void NexoPushSuspendBallView::Draw(Painter& painter) {
  constexpr Rect kBall = {0, 0, kSize, kSize};
  painter.Fill(kBall, kBlack, kSize / 2);
  painter.Text({"调试", "debug"}, kBall, {14, kWhite});
}

}  // namespace diagnostics
