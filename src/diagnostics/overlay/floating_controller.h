#pragma once

#include <optional>

#include "diagnostics/overlay/floating_debug_view.h"
#include "diagnostics/overlay/sub_panels.h"

namespace diagnostics {

// What the overlay shows and where: a ball that can be dragged about, which a tap turns into the
// mini panel, over which one sub-panel can be open. Not thread-safe.
class NexoPushFloatingController {
 public:
  enum class ActiveView { kBall = 0, kMiniPanel = 1, kSubPanel = 2 };

  NexoPushFloatingController(double screen_width, double screen_height);

  void SetScreenSize(double width, double height);
  void updateMonitorData(const std::optional<NexoPushDebugInfo>& info);
  // Dims the ball and the mini panel until they are next touched.
  void hiddenActiveView() { alpha_ = kDimmedAlpha; }

  void Tap(Point at);
  void Drag(Point at, Point step);
  void EndDrag();

  void Draw(Painter& painter) const;

  ActiveView currentActiveView() const { return active_view_; }
  // The part of the screen that takes touches.
  Rect activeFrame() const;
  NexoPushDebugLogView& debugLogView() { return log_view_; }
  const NexoPushDebugTextView& debugTextView() const { return text_view_; }
  const NexoPushDebugChartView& debugChartView() const { return chart_view_; }

 private:
  static constexpr double kDimmedAlpha = 0.5;

  // A view that springs back onto the screen.
  struct Floating {
    Rect shown() const { return frame.MovedBy({lag_x.shown(), lag_y.shown()}); }

    Rect frame;
    Animated lag_x = Animated();
    Animated lag_y = Animated();
  };

  void constraintPointForView(Floating& view) const;
  void TapMiniPanel(Point at);
  void TapSubPanel(Point at);
  Rect SubPanelFrame() const;

  Rect screen_;
  ActiveView active_view_ = ActiveView::kBall;
  double alpha_ = 1;
  Floating ball_;
  Floating mini_panel_;
  NexoPushFloatingDebugView mini_view_;

  NexoPushDebugLogView log_view_;
  NexoPushDebugTextView text_view_;
  NexoPushDebugChartView chart_view_;
  SubPanel* sub_panel_ = &log_view_;  // The one that is open, or was last.
  Animated sub_panel_scale_;
};

}  // namespace diagnostics
