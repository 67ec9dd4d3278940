/*
 * Stores samples as chart pixels as soon as they arrive, and subtracts the scroll position only
 * when drawing. Column k ends at x = 40k, and its label and its points share that x. Both series
 * start with an anchor at x = 0, which has no dot and gives the first line its starting point. As
 * stored pixels depend on the range, changing the range discards them and rebuilds the axis. For
 * one moment in time, series 1 must be added before series 2, because it opens the column.
 */
#include "diagnostics/overlay/line_chart_view.h"

#include <cmath>

#include "base/string_format.h"

namespace diagnostics {
namespace {

// One pixel above the bottom edge, so that a line of width 2 along it, covering 398 to 400, is not
// cut by the clipping in `Draw`.
constexpr double kBaseline = NexoPushLineChartView::kHeight - 1;
constexpr double kLineWidth = 2;
// Dot diameters, indexed by series; the second is smaller, so where both coincide the first still
// shows around it.
constexpr double kDotSizes[] = {4, 2};
constexpr TextStyle kAxisText = {8, kGrey, Align::kRight};
constexpr TextStyle kNameText = {40, {0.5, 0.5, 0.5, 0.5}};
constexpr Colour kGridColour = {223 / 255.0, 223 / 255.0, 223 / 255.0, 0.7};
constexpr double kAxisTitleWidth = 40;
constexpr double kAxisTitleHeight = 15;
constexpr double kTickLength = 5;

}  // namespace

// ---- NexoPushAxisView ----

NexoPushAxisView::NexoPushAxisView(const Rect& frame, int64_t direction, std::string title,
                                   bool showHalvingLine)
    : frame_(frame),
      direction_(direction),
      title_(std::move(title)),
      show_halving_line_(showHalvingLine) {}

void NexoPushAxisView::Draw(Painter& painter, Point origin, double grid_width) const {
  const Rect frame = frame_.MovedBy(origin);
  painter.Fill(frame, kGrey);
  if (direction_ == kXTick) {
    painter.Fill({frame.right() - 1, frame.bottom() - kTickLength, 1, kTickLength}, kGrey);
    painter.Text({title_},
                 {frame.right() - kAxisTitleWidth, frame.y - kAxisTitleHeight, kAxisTitleWidth,
                  kAxisTitleHeight},
                 kAxisText);
    return;
  }
  painter.Text({title_}, {frame.x - kAxisTitleWidth, frame.y, kAxisTitleWidth, kAxisTitleHeight},
               kAxisText);
  if (show_halving_line_) {
    // Half a pixel up, a line of width 1 fills a single row when the segment ends on a whole
    // pixel, instead of blurring over two.
    const double y = frame.bottom() - 0.5;
    painter.Line({frame.x, y}, {frame.x + grid_width, y}, kGridColour, 1, /*dashed=*/true);
  } else {
    painter.Fill({frame.x, frame.bottom() - 1, kTickLength, 1}, kGrey);
  }
}

// ---- NexoPushLineChartView ----

NexoPushLineChartView::NexoPushLineChartView(Style style) : style_(std::move(style)) {
  // Passes the style's own range back in, which gives both series their anchor and builds the
  // axis.
  clearDataWithYAxisMaxValue(style_.yAxisMaxValue, style_.yAxisMinValue);
}

void NexoPushLineChartView::addPointWithX(const std::string& label, double value, int series) {
  // With a `lineCount` of 1, values for series 2 are dropped here; a larger count than there are
  // series is cut to that number.
  if (series < 1 || series > std::min<int64_t>(style_.lineCount, series_.size())) return;
  if (series == 1) {
    // The 301st sample starts the chart over as column 1. This must precede adding the label,
    // which would otherwise be cleared with the rest.
    if (labels_.size() >= kMaxSamples) clearAllData();
    labels_.push_back(label);
  }
  // Pixels count downwards, so larger values get a smaller y: with a range of 0 to 3000, 750 lands
  // at 400 * (1 - 0.25) = 300. A value above the maximum gets a negative y and is clipped when
  // drawn.
  const double y = kHeight * (1 - (value - style_.yAxisMinValue) /
                                      (style_.yAxisMaxValue - style_.yAxisMinValue));
  // A value without a place still leaves its column and label, which keeps later samples at the
  // right x.
  if (std::isfinite(y)) {
    series_[series - 1].push_back(
        {kSampleSpacing * static_cast<double>(labels_.size()), y == kHeight ? kBaseline : y});
  }
  // Whoever has scrolled back stays there.
  if (scroll_ >= LargestScroll() - kSampleSpacing) scroll_ = LargestScroll();
}

void NexoPushLineChartView::clearAllData() {
  // The last height becomes the new anchor, so the line carries on from the left edge. `back()`
  // relies on no series being empty, which the anchors ensure.
  for (std::vector<Point>& points : series_) points = {{0, points.back().y}};
  labels_.clear();
  scroll_ = 0;
}

void NexoPushLineChartView::clearDataWithYAxisMaxValue(double max_value, double min_value) {
  // Has to come before `clearAllData`, which reads the last point of each series; during
  // construction there is none yet. It also stops the new range from inheriting a height scaled to
  // the old one.
  series_.fill({{0, kBaseline}});
  clearAllData();
  style_.yAxisMaxValue = max_value;
  style_.yAxisMinValue = min_value;
  setupConstantYAxisSubView();
}

// Each segment is at least a point high, however fine the interval; without a whole interval in
// the range, or with none that is finite, there is no axis.
void NexoPushLineChartView::setupConstantYAxisSubView() {
  segments_.clear();
  origin_title_.clear();
  if (style_.chartMode != 0) return;
  // A range of 0 to 3000 with an interval of 100 gives 30 segments, each 400 / 30, or about 13.3
  // pixels, high.
  const double steps =
      std::floor((style_.yAxisMaxValue - style_.yAxisMinValue) / style_.yAxisDataInterval);
  // The negated comparison also rejects NaN, as from 0 / 0; an interval of zero in a proper range
  // gives infinity. Both must be gone before the conversion to `int`.
  if (!(steps >= 1) || !std::isfinite(steps)) return;
  const int count = static_cast<int>(std::min(steps, kHeight));
  const double height = kHeight / count;
  for (int i = 0; i < count; ++i) {
    // Each title belongs to the top of its segment, so in that example they run from 3000 down to
    // 100.
    const double value = style_.yAxisMinValue + (count - i) * style_.yAxisDataInterval;
    segments_.emplace_back(Rect{0, i * height, 1, height}, NexoPushAxisView::kYAxis,
                           rtc::StringPrintf("%.f", value), /*showHalvingLine=*/true);
  }
  // The lowest value is the bottom of the last segment and no segment's top, so it gets a title of
  // its own.
  origin_title_ = rtc::StringPrintf("%.f", style_.yAxisMinValue);
}

void NexoPushLineChartView::ScrollBy(double distance) {
  scroll_ = std::clamp(scroll_ + distance, 0.0, LargestScroll());
}

// Ten columns in a view 200 wide give 400 - 200 = 200. A new column raises this by 40 at most,
// which is why `addPointWithX` treats a view within 40 of the end as following the latest sample.
double NexoPushLineChartView::LargestScroll() const {
  return std::max(0.0, kSampleSpacing * static_cast<double>(labels_.size()) - visible_width_);
}

void NexoPushLineChartView::Draw(Painter& painter, Point origin) const {
  const Rect frame = {origin.x, origin.y, visible_width_, kHeight};
  painter.Fill(frame, kWhite);
  DrawYAxis(painter, origin);
  painter.Text({style_.chartName}, frame, kNameText);
  // The layer moves the origin to the chart's corner and clips, so `DrawSamples` works without
  // `origin`. The axis is drawn outside it because its labels lie beyond the frame.
  painter.Layer(frame, [&] { DrawSamples(painter); });
}

void NexoPushLineChartView::DrawYAxis(Painter& painter, Point origin) const {
  constexpr double kLabelWidth = 50;
  constexpr double kLabelHeight = 10;
  painter.Fill({origin.x, origin.y, 1, kHeight}, kGrey);
  painter.Text({style_.unit},
               {origin.x - kLabelWidth, origin.y - kLabelHeight, kLabelWidth, kLabelHeight},
               kAxisText);
  painter.Text({origin_title_},
               {origin.x - kLabelWidth, origin.y + kHeight, kLabelWidth, kLabelHeight}, kAxisText);
  for (const NexoPushAxisView& segment : segments_) segment.Draw(painter, origin, visible_width_);
}

void NexoPushLineChartView::DrawSamples(Painter& painter) const {
  // `x` is the right end of a stretch 40 wide, which is kept if any of it touches the view:
  // scrolled to 100 with a width of 200, right ends from 100 to 340 pass.
  const auto visible = [this](double x) {
    return x >= scroll_ && x - kSampleSpacing <= scroll_ + visible_width_;
  };
  const Point shift = {scroll_, 0};
  for (double right = kSampleSpacing; const std::string& label : labels_) {
    if (visible(right)) {
      const Point end = Point{right, kBaseline} - shift;
      painter.Line(end - Point{kSampleSpacing, 0}, end, kGrey, 1);
      painter.Line(end, end - Point{0, 2}, kGrey, 1);
      painter.Text({label}, {end.x - kSampleSpacing, end.y - 10, kSampleSpacing, 10}, kAxisText);
    }
    // Advances for hidden columns too, to stay in step with the x that `addPointWithX` stored.
    right += kSampleSpacing;
  }
  for (size_t series = 0; series < series_.size(); ++series) {
    const Colour colour = series == 0 ? style_.lineOneColor : style_.lineTwoColor;
    const double radius = kDotSizes[series] / 2;
    // Starts at 1 because point 0 is the anchor, which serves as the start of a line but is no
    // sample.
    for (size_t i = 1; i < series_[series].size(); ++i) {
      if (!visible(series_[series][i].x)) continue;
      const Point point = series_[series][i] - shift;
      painter.Line(series_[series][i - 1] - shift, point, colour, kLineWidth);
      painter.Fill(Rect{point.x, point.y}.GrownBy(radius), colour, radius);
    }
  }
}

}  // namespace diagnostics
