/*
 * Runs the floating debug overlay as a ball, a mini panel or a sub panel, with active_view_ naming
 * the one that takes touches. Tap moves between them, Drag shifts ball and mini panel together or
 * goes to the open sub panel, and EndDrag springs the first two back inside the screen. A view's
 * frame is where it will rest, and its lag is the distance still to be travelled when Draw paints
 * it.
 */
#include "diagnostics/overlay/floating_controller.h"

#include "diagnostics/events/report_info.h"
#include "diagnostics/overlay/suspend_ball_view.h"

namespace diagnostics {
namespace {

using Mini = NexoPushFloatingDebugView;

constexpr double kBallSize = NexoPushSuspendBallView::kSize;
constexpr double kScreenMargin = 3;
constexpr double kTouchMargin = 10;
constexpr std::chrono::milliseconds kAnimationTime{200};

}  // namespace

NexoPushFloatingController::NexoPushFloatingController(double screen_width, double screen_height)
    : ball_{{0, screen_height / 2, kBallSize, kBallSize}},
      mini_panel_{{0, screen_height / 2 - Mini::kHeight, Mini::kWidth, Mini::kHeight}} {
  SetScreenSize(screen_width, screen_height);
}

void NexoPushFloatingController::SetScreenSize(double width, double height) {
  screen_ = {0, 0, width, height};
  const Rect frame = SubPanelFrame();
  for (SubPanel* panel : std::initializer_list<SubPanel*>{&log_view_, &text_view_, &chart_view_}) {
    panel->Resize(frame.width, frame.height);
  }
  // The mini panel is always brought inside, the ball only if its centre has left the screen, so a
  // ball at the very edge may stay there.
  constraintPointForView(mini_panel_);
  if (!screen_.Contains(ball_.frame.centre())) constraintPointForView(ball_);
}

void NexoPushFloatingController::updateMonitorData(const std::optional<NexoPushDebugInfo>& info) {
  text_view_.updateData(info);
  chart_view_.updateData(info);
  // Read here and not from `info`, so the mini view has figures even when `info` is empty.
  mini_view_.updateData(ZorvLiveEventReportHardwareInfo::getCurrentCPU(),
                        ZorvLiveEventReportHardwareInfo::getCurrentMemoryUsed());
}

// The inset follows the shorter side, or a wide screen would leave the panel no height.
Rect NexoPushFloatingController::SubPanelFrame() const {
  // A 320 by 568 screen gives an inset of 45 and a height of 478; turned on its side, 45 and 230.
  const double inset = std::min(screen_.width, screen_.height) * 45 / 320;
  return {0, inset, screen_.width, screen_.height - 2 * inset};
}

Rect NexoPushFloatingController::activeFrame() const {
  // Indexed by active_view_, so the order must match that of ActiveView.
  const Rect frames[] = {ball_.frame, mini_panel_.frame, SubPanelFrame()};
  return frames[static_cast<int>(active_view_)].GrownBy(kTouchMargin);
}

void NexoPushFloatingController::Tap(Point at) {
  alpha_ = 1;
  switch (active_view_) {
    case ActiveView::kBall:
      if (!ball_.frame.Contains(at)) return;
      active_view_ = ActiveView::kMiniPanel;
      return constraintPointForView(mini_panel_);
    case ActiveView::kMiniPanel:
      return TapMiniPanel(at - mini_panel_.frame.origin());
    case ActiveView::kSubPanel:
      return TapSubPanel(at - SubPanelFrame().origin());
  }
}

void NexoPushFloatingController::TapMiniPanel(Point at) {
  if (Mini::kMinimiseButton.Contains(at)) active_view_ = ActiveView::kBall;
  const std::pair<Rect, SubPanel*> buttons[] = {{Mini::kLogButton, &log_view_},
                                                {Mini::kTextButton, &text_view_},
                                                {Mini::kChartButton, &chart_view_}};
  for (const auto& [button, panel] : buttons) {
    if (!button.Contains(at)) continue;
    active_view_ = ActiveView::kSubPanel;
    sub_panel_ = panel;
    sub_panel_scale_ = Animated(0);
    sub_panel_scale_.MoveTo(1, kAnimationTime);
  }
}

void NexoPushFloatingController::TapSubPanel(Point at) {
  if (!sub_panel_->close_button().Contains(at)) return sub_panel_->Tap(at);
  active_view_ = ActiveView::kMiniPanel;
  // sub_panel_ stays set, because Draw still paints the panel while it shrinks, though touches
  // already go to the mini panel.
  sub_panel_scale_.MoveTo(0, kAnimationTime);
}

void NexoPushFloatingController::Drag(Point at, Point step) {
  if (active_view_ == ActiveView::kSubPanel) {
    return sub_panel_->Drag(at - SubPanelFrame().origin(), step);
  }
  alpha_ = 1;
  // Built anew from the moved frame alone, so the lag of a spring still running is not carried
  // into the drag.
  for (Floating* view : {&ball_, &mini_panel_}) *view = {view->frame.MovedBy(step)};
}

void NexoPushFloatingController::EndDrag() {
  alpha_ = 1;
  constraintPointForView(ball_);
  constraintPointForView(mini_panel_);
}

void NexoPushFloatingController::constraintPointForView(Floating& view) const {
  // Taken before the frame changes, so that the lag starts where the view is seen now. A view 60
  // wide at x 300 on a screen 320 wide rests at 257, with a lag of 43 that runs to 0. If a view is
  // wider than the room, max wins and its left edge stays in sight.
  const Rect shown = view.shown();
  const Rect room = screen_.GrownBy(-kScreenMargin);
  view.frame.x = std::max(room.x, std::min(view.frame.x, room.right() - view.frame.width));
  view.frame.y = std::max(room.y, std::min(view.frame.y, room.bottom() - view.frame.height));
  view.lag_x = Animated(shown.x - view.frame.x);
  view.lag_y = Animated(shown.y - view.frame.y);
  view.lag_x.MoveTo(0, kAnimationTime, Animated::Curve::kSpring);
  view.lag_y.MoveTo(0, kAnimationTime, Animated::Curve::kSpring);
}

void NexoPushFloatingController::Draw(Painter& painter) const {
  const auto draw_ball = [&] { NexoPushSuspendBallView::Draw(painter); };
  const auto draw_mini_panel = [&] { mini_view_.Draw(painter); };
  const auto draw_sub_panel = [&] { sub_panel_->Draw(painter); };
  if (active_view_ == ActiveView::kBall) {
    painter.Layer(ball_.shown(), draw_ball, alpha_);
  } else {
    // Also painted beneath an open sub panel, so it is in place when that one shrinks away.
    painter.Layer(mini_panel_.shown(), draw_mini_panel, alpha_);
  }
  painter.Layer(SubPanelFrame(), draw_sub_panel, 1, sub_panel_scale_.shown());
}

}  // namespace diagnostics
