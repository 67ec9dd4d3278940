#pragma once

#include <array>
#include <string>
#include <vector>

#include "diagnostics/overlay/painter.h"

namespace diagnostics {

// One or two series against time, scrolling sideways, with a fixed y axis. Not thread-safe.
class NexoPushLineChartView {
 public:
  static constexpr double kHeight = 400;
  static constexpr double kSampleSpacing = 40;
  static constexpr size_t kMaxSamples = 300;

  struct Style {
    std::string chartName;
    std::string unit;
    double yAxisMaxValue;
    double yAxisDataInterval;
    Colour lineOneColor;
    Colour lineTwoColor = kRed;
  };

  explicit NexoPushLineChartView(Style style);

  void SetVisibleWidth(double width) { visible_width_ = width; }
  // Series 1 opens a new column, and series 2 shares its latest. Values beyond the range are not
  // clamped.
  void addPointWithX(const std::string& label, double value, int series);
  void clearAllData();
  void clearDataWithYAxisMaxValue(double max_value, double min_value);
  void ScrollBy(double distance);

  // With the chart's top left corner at `origin`; the axis labels lie to the left of that.
  void Draw(Painter& painter, Point origin) const;

  // Each starts with the point that its first line comes from.
  const std::vector<Point>& points(int series) const { return series_[series - 1]; }

 private:
  double LargestScroll() const;
  void DrawYAxis(Painter& painter, Point origin) const;
  void DrawSamples(Painter& painter) const;

  Style style_;
  double min_value_ = 0;
  double visible_width_ = 0;
  double scroll_ = 0;
  std::vector<std::string> labels_;  // One for each column.
  std::array<std::vector<Point>, 2> series_;
};

}  // namespace diagnostics
