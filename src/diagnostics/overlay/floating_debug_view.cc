/*
 * Turns processor and memory readings into text and paints the mini panel from it. `updateData`
 * prepares strings and colours ahead of time, so `Draw` merely reads them and may run as often as
 * needed between readings. Everything is placed relative to the panel's top left corner; the
 * caller's painter decides where that lies.
 */
#include "diagnostics/overlay/floating_debug_view.h"

#include "base/string_format.h"
#include "diagnostics/events/report_info.h"

namespace diagnostics {

// The change is taken against the previous reading, so `value` has to be replaced last. Going from
// 10 to 12.5 gives "12.50" and "+2.50" in red; an unchanged reading is red too, and the first is
// compared with 0.
void NexoPushFloatingDebugView::Figure::Update(float new_value) {
  current = rtc::StringPrintf("%.2f", new_value);
  change = rtc::StringPrintf("%+.2f", new_value - value);
  change_colour = new_value >= value ? kRed : kGreen;
  value = new_value;
}

void NexoPushFloatingDebugView::updateData(float cpu_percent, float memory_mib) {
  cpu_.Update(cpu_percent);
  memory_.Update(memory_mib);
}

void NexoPushFloatingDebugView::Draw(Painter& painter) const {
  const auto button = [&](const Rect& frame, const Title& title, double radius) {
    painter.Fill(frame, kBlack, radius);
    painter.Text(title, frame, {14, kWhite});
  };
  const auto row = [&](double y, const Title& name, const Title& current, const Title& change,
                       Colour change_colour) {
    painter.Text(name, {2, y, 70, 15}, {12});
    painter.Text(current, {65, y, 70, 15}, {12});
    painter.Text(change, {128, y, 70, 15}, {12, change_colour});
  };
  constexpr Rect kFrame = {0, 0, kWidth, kHeight};
  painter.Fill(kFrame, kBlack);
  // Covers all but the outermost pixel of the black fill, which leaves a border one pixel wide.
  painter.Fill(kFrame.GrownBy(-1), kWhite);
  button(kMinimiseButton, {"一", "-"}, 7);

  row(30, {ZorvLiveEventReportInfoUtils::getAppDisplayName()}, {"当前", "current"},
      {"变化", "change"}, kBlack);
  row(58, {"CPU(%)"}, {cpu_.current}, {cpu_.change}, cpu_.change_colour);
  row(86, {"MEM(MB)"}, {memory_.current}, {memory_.change}, memory_.change_colour);

  button(kLogButton, {"日志查看", "log view"}, 5);
  button(kTextButton, {"数据列表", "data list"}, 5);
  button(kChartButton, {"图表调试", "chart debugging"}, 5);
}

}  // namespace diagnostics
