/*
 * Draws three scrolling panels, a log, a block of counters and a column of line charts, and
 * handles the taps and drags on them. The base class owns the size and the scroll offset; the
 * derived panels report how tall their content is and draw it from a given top, so scrolling and
 * clipping are written once. Data arrives through addDebugLog or updateData, which change stored
 * lines or points and show at the next Draw. Resize has to come before Draw, since width and
 * height start at 0.
 */
#include "diagnostics/overlay/sub_panels.h"

#include <limits>

#include "base/time_format.h"

namespace diagnostics {
namespace {

constexpr Colour kBackground = {0.96, 0.96, 0.96, 0.9};
constexpr Colour kButtonColour = {0, 0, 0, 0.5};
constexpr double kTextMargin = 20;
constexpr double kLineSpacing = 1.2;

// The buttons span 30 to 60 from the top, above the viewport that starts at 70, so scrolled
// content does not pass under them.
constexpr Rect kClearLogButton = {20, 30, 60, 30};
constexpr Rect kPauseButton = {30, 30, 60, 30};
constexpr Rect kClearChartsButton = {100, 30, 60, 30};

constexpr double kChartMargin = 30;
constexpr double kChartTop = 10;  // Room for the first chart's unit.
constexpr double kChartPitch = NexoPushLineChartView::kHeight + 40;
constexpr double kPtsRange = 100'000;
// Anything later is a time stamp that has not been rebased to the start of the push.
constexpr uint64_t kMaxPts = 100'000'000;

}  // namespace

// ---- SubPanel ----

void SubPanel::Resize(double width, double height) {
  width_ = width;
  height_ = height;
}

// Begins 10 below the close button and ends 20 above the bottom: a panel 400 high leaves 310. A
// panel too low for that gets a height of 0, not a negative one.
Rect SubPanel::viewport() const {
  const double top = close_button().bottom() + 10;
  return {0, top, width_, std::max(0.0, height_ - 20 - top)};
}

double SubPanel::scroll() const {
  // Limited on reading, because content and panel may change size after the offset was stored. The
  // inner max keeps the bounds in order, as std::clamp requires, when the content is shorter than
  // the viewport.
  return std::clamp(scroll_, 0.0, std::max(0.0, ContentHeight() - viewport().height));
}

// The huge offset stands for the end, so the panel follows growing content until a drag stores a
// real one.
void SubPanel::ScrollToEnd() { scroll_ = std::numeric_limits<double>::max(); }

// Starts from the limited offset: subtracting a step from the huge one of ScrollToEnd would not
// move the content.
void SubPanel::Drag(Point /*at*/, Point step) { scroll_ = scroll() - step.y; }

void SubPanel::Draw(Painter& painter) const {
  painter.Fill({0, 0, width_, height_}, kBackground);
  painter.Layer(viewport(), [&] { DrawContent(painter, -scroll()); });
  DrawButton(painter, close_button(), "X");
  DrawButtons(painter);
}

void SubPanel::DrawButton(Painter& painter, const Rect& frame, const std::string& title) {
  painter.Fill(frame, kButtonColour, frame.height / 2);
  painter.Text({title}, frame, {16, kWhite});
}

// ---- Text and log ----

std::string TextPanel::text() const {
  std::string text;
  for (const std::string& line : lines_) text += line + '\n';
  // Drops the last newline. Without lines, size() - 1 wraps to the largest size_t and substr still
  // returns an empty string.
  return text.substr(0, text.size() - 1);
}

// On a new line.
void TextPanel::Append(const std::string& text) {
  // A text with one newline inside adds two lines, a trailing newline adds an empty last line, and
  // an empty text adds one empty line. In the last round end is npos, and substr cuts the
  // oversized count to what remains.
  for (size_t start = 0, end = 0; end != text.npos; start = end + 1) {
    end = text.find('\n', start);
    lines_.push_back(text.substr(start, end - start));
  }
}

double TextPanel::ContentHeight() const {
  return static_cast<double>(lines_.size()) * style_.size * kLineSpacing;
}

void TextPanel::DrawContent(Painter& painter, double top) const {
  Rect row = {kTextMargin, top, viewport().width - 2 * kTextMargin, style_.size * kLineSpacing};
  for (const std::string& line : lines_) {
    if (row.bottom() > 0 && row.y < viewport().height) painter.Text({line}, row, style_);
    row.y += row.height;
  }
}

NexoPushDebugLogView::NexoPushDebugLogView() : TextPanel({13, kBlack, Align::kLeft, "Arial"}) {
  clearData();
}

void NexoPushDebugLogView::addDebugLog(const std::string& entry) {
  Append(entry);
  while (lines_.size() > kMaxLines) lines_.pop_front();
  // A new entry brings the view back to the end even if the user had scrolled up.
  ScrollToEnd();
}

void NexoPushDebugLogView::clearData() {
  lines_.clear();
  Append("Start Debug...\n");
}

void NexoPushDebugLogView::Tap(Point at) {
  if (kClearLogButton.Contains(at)) clearData();
}

void NexoPushDebugLogView::DrawButtons(Painter& painter) const {
  DrawButton(painter, kClearLogButton, "clear");
}

NexoPushDebugTextView::NexoPushDebugTextView() : TextPanel({14, kRed, Align::kLeft, "Arial"}) {
  updateData(std::nullopt);
}

void NexoPushDebugTextView::updateData(const std::optional<NexoPushDebugInfo>& info) {
  lines_.clear();
  Append(info ? CountersText(*info) : "Empty Data");
}

// ---- Charts ----

NexoPushDebugChartView::NexoPushDebugChartView()
    : charts_{NexoPushLineChartView({.chartName = "PTS",
                                     .unit = "pts",
                                     .yAxisMaxValue = kPtsRange,
                                     .yAxisDataInterval = 10'000,
                                     .lineOneColor = kRed,
                                     .lineTwoColor = kGreen,
                                     .lineCount = 2}),
              NexoPushLineChartView({"Video FPS", "frame", 40, 2, kGreen}),
              NexoPushLineChartView({"Audio FPS", "frame", 40, 2, kGreen}),
              NexoPushLineChartView({"Video Bitrate", "Kbps", 2000, 100, kRed}),
              NexoPushLineChartView({"Audio Bitrate", "Kbps", 100, 10, kRed})},
      pts_max_value_(kPtsRange) {}

void NexoPushDebugChartView::updateData(const std::optional<NexoPushDebugInfo>& info) {
  if (!info || paused_) return;
  // A stamp above kMaxPts is drawn as 0, so it cannot push the range up either.
  const auto plotted = [](uint64_t pts) { return pts > kMaxPts ? 0 : static_cast<double>(pts); };
  const double audio_pts = plotted(info->currentUploadAudioPts);
  // The audio stamp alone moves the range, one step per update: at 100,000 the maximum becomes
  // 200,000 and the old maximum is passed along with it.
  if (audio_pts >= pts_max_value_) {
    charts_[kPts].clearDataWithYAxisMaxValue(pts_max_value_ + kPtsRange, pts_max_value_);
    pts_max_value_ += kPtsRange;
  }
  const std::string label = rtc::FormatLocalTime(os::WallMicros(), "%M:%S").substr(0, 5);
  charts_[kPts].addPointWithX(label, plotted(info->currentUploadVideoPts), 1);
  charts_[kPts].addPointWithX(label, audio_pts, 2);
  charts_[kVideoFps].addPointWithX(label, info->videoCaptureFPS, 1);
  charts_[kAudioFps].addPointWithX(label, info->audioUploadFPS, 1);
  charts_[kVideoBitrate].addPointWithX(label, info->videoUploadBitrate, 1);
  charts_[kAudioBitrate].addPointWithX(label, info->audioUploadBitrate, 1);
}

void NexoPushDebugChartView::Resize(double width, double height) {
  SubPanel::Resize(width, height);
  for (auto& chart : charts_) chart.SetVisibleWidth(std::max(0.0, width - 2 * kChartMargin));
}

void NexoPushDebugChartView::Tap(Point at) {
  // Values that arrive while paused are dropped, not kept for later.
  if (kPauseButton.Contains(at)) paused_ = !paused_;
  if (!kClearChartsButton.Contains(at)) return;
  for (auto& chart : charts_) chart.clearAllData();
}

void NexoPushDebugChartView::Drag(Point at, Point step) {
  // From panel to content coordinates, counted in charts. Unscrolled, a touch at 80 gives exactly
  // 0, the first chart.
  const double position = (at.y - viewport().y + scroll() - kChartTop) / kChartPitch;
  // Checked before the cast, which would turn -0.5 into 0 and pick the first chart.
  if (position >= 0 && position < static_cast<double>(charts_.size())) {
    charts_[static_cast<size_t>(position)].ScrollBy(-step.x);
  }
  SubPanel::Drag(at, step);
}

double NexoPushDebugChartView::ContentHeight() const {
  return kChartTop + static_cast<double>(charts_.size()) * kChartPitch;
}

void NexoPushDebugChartView::DrawContent(Painter& painter, double top) const {
  for (double y = top + kChartTop; const auto& chart : charts_) {
    // The test reaches kChartTop above the chart, so its unit is still drawn when only that strip
    // is in view.
    if (y + kChartPitch > 0 && y - kChartTop < viewport().height) {
      chart.Draw(painter, {kChartMargin, y});
    }
    y += kChartPitch;
  }
}

void NexoPushDebugChartView::DrawButtons(Painter& painter) const {
  DrawButton(painter, kPauseButton, paused_ ? "start" : "stop");
  DrawButton(painter, kClearChartsButton, "clear");
}

}  // namespace diagnostics
