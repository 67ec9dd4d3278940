#include "diagnostics/overlay/line_chart_view.h"

#include "base/string_format.h"

namespace diagnostics {
namespace {

constexpr double kBaseline = NexoPushLineChartView::kHeight - 1;
constexpr double kLineWidth = 2;
constexpr double kDotSizes[] = {4, 2};
constexpr TextStyle kAxisText = {8, kGrey, Align::kRight};
constexpr TextStyle kNameText = {40, {0.5, 0.5, 0.5, 0.5}};
constexpr Colour kGridColour = {223 / 255.0, 223 / 255.0, 223 / 255.0, 0.7};

}  // namespace

NexoPushLineChartView::NexoPushLineChartView(Style style) : style_(std::move(style)) {
  clearDataWithYAxisMaxValue(style_.yAxisMaxValue, 0);
}

void NexoPushLineChartView::addPointWithX(const std::string& label, double value, int series) {
  if (series == 1) {
    if (labels_.size() >= kMaxSamples) clearAllData();
    labels_.push_back(label);
  }
  const double y = kHeight * (1 - (value - min_value_) / (style_.yAxisMaxValue - min_value_));
  series_[series - 1].push_back(
      {kSampleSpacing * static_cast<double>(labels_.size()), y == kHeight ? kBaseline : y});
  // Whoever has scrolled back stays there.
  if (scroll_ >= LargestScroll() - kSampleSpacing) scroll_ = LargestScroll();
}

void NexoPushLineChartView::clearAllData() {
  for (std::vector<Point>& points : series_) points = {{0, points.back().y}};
  labels_.clear();
  scroll_ = 0;
}

void NexoPushLineChartView::clearDataWithYAxisMaxValue(double max_value, double min_value) {
  series_.fill({{0, kBaseline}});
  clearAllData();
  style_.yAxisMaxValue = max_value;
  min_value_ = min_value;
}

void NexoPushLineChartView::ScrollBy(double distance) {
  scroll_ = std::clamp(scroll_ + distance, 0.0, LargestScroll());
}

double NexoPushLineChartView::LargestScroll() const {
  return std::max(0.0, kSampleSpacing * static_cast<double>(labels_.size()) - visible_width_);
}

void NexoPushLineChartView::Draw(Painter& painter, Point origin) const {
  const Rect frame = {origin.x, origin.y, visible_width_, kHeight};
  painter.Fill(frame, kWhite);
  DrawYAxis(painter, origin);
  painter.Text({style_.chartName}, frame, kNameText);
  painter.Layer(frame, [&] { DrawSamples(painter); });
}

void NexoPushLineChartView::DrawYAxis(Painter& painter, Point origin) const {
  const auto label = [&](const std::string& text, double y) {
    painter.Text({text}, {0, origin.y + y, origin.x, 10}, kAxisText);
  };
  painter.Fill({origin.x, origin.y, 1, kHeight}, kGrey);
  label(style_.unit, -10);

  const auto steps =
      static_cast<int>((style_.yAxisMaxValue - min_value_) / style_.yAxisDataInterval);
  for (int step = 0; step <= steps; ++step) {
    const double y = kHeight * (1 - static_cast<double>(step) / std::max(steps, 1));
    label(rtc::StringPrintf("%.f", min_value_ + step * style_.yAxisDataInterval), y);
    painter.Line(origin + Point{0, y + 0.5}, origin + Point{visible_width_, y + 0.5}, kGridColour,
                 1,
                 /*dashed=*/true);
  }
}

void NexoPushLineChartView::DrawSamples(Painter& painter) const {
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
    right += kSampleSpacing;
  }
  for (size_t series = 0; series < series_.size(); ++series) {
    const Colour colour = series == 0 ? style_.lineOneColor : style_.lineTwoColor;
    const double radius = kDotSizes[series] / 2;
    for (size_t i = 1; i < series_[series].size(); ++i) {
      if (!visible(series_[series][i].x)) continue;
      const Point point = series_[series][i] - shift;
      painter.Line(series_[series][i - 1] - shift, point, colour, kLineWidth);
      painter.Fill(Rect{point.x, point.y}.GrownBy(radius), colour, radius);
    }
  }
}

}  // namespace diagnostics
