#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/overlay/painter.h"

namespace diagnostics {

// One segment of a chart's axis: a grey strip with its title. Positions are relative to the
// chart's top left corner.
class NexoPushAxisView {
 public:
  enum Direction : int64_t { kXTick = 0, kYAxis = 1 };

  NexoPushAxisView(const Rect& frame, int64_t direction, std::string title, bool showHalvingLine);

  // A y-axis segment's halving line reaches `grid_width` to the right of the axis.
  void Draw(Painter& painter, Point origin, double grid_width) const;

  const Rect& frame() const { return frame_; }
  const std::string& title() const { return title_; }

 private:
  Rect frame_;
  int64_t direction_;
  std::string title_;
  bool show_halving_line_;
};

// One or two series against time, scrolling sideways, with a fixed y axis. Not thread-safe.
class NexoPushLineChartView {
 public:
  static constexpr double kHeight = 400;
  static constexpr double kSampleSpacing = 40;
  static constexpr size_t kMaxSamples = 300;

  struct Style {
    std::string chartName;
    std::string unit;
    double yAxisMaxValue = 3000;
    double yAxisDataInterval = 100;
    Colour lineOneColor = kGreen;
    Colour lineTwoColor = kRed;
    // 0 draws the fixed y axis; no other mode draws one.
    int64_t chartMode = 0;
    double yAxisMinValue = 0;
    int64_t lineCount = 1;  // Series 1 up to this one are drawn.
  };

  explicit NexoPushLineChartView(Style style);

  void SetVisibleWidth(double width) { visible_width_ = width; }
  // Series 1 opens a new column, and series 2 shares its latest. Values beyond the range are not
  // clamped; a value that has no place on the chart (not a number, or an empty range) is not drawn,
  // and the series' next point joins its last drawn one.
  void addPointWithX(const std::string& label, double value, int series);
  void clearAllData();
  void clearDataWithYAxisMaxValue(double max_value, double min_value);
  void ScrollBy(double distance);

  // With the chart's top left corner at `origin`; the axis labels lie to the left of that.
  void Draw(Painter& painter, Point origin) const;

  // Each starts with the point that its first line comes from.
  const std::vector<Point>& points(int series) const { return series_[series - 1]; }
  // The fixed y axis, top segment first.
  const std::vector<NexoPushAxisView>& yAxisSegments() const { return segments_; }
  const std::string& originTitle() const { return origin_title_; }

 private:
  double LargestScroll() const;
  void setupConstantYAxisSubView();
  void DrawYAxis(Painter& painter, Point origin) const;
  void DrawSamples(Painter& painter) const;

  Style style_;
  double visible_width_ = 0;
  double scroll_ = 0;
  std::vector<std::string> labels_;  // One for each column.
  std::array<std::vector<Point>, 2> series_;
  std::vector<NexoPushAxisView> segments_;
  std::string origin_title_;
};

}  // namespace diagnostics
