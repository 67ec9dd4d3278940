#pragma once

#include <string>

#include "diagnostics/overlay/painter.h"

namespace diagnostics {

// The mini panel: processor and memory use, and the buttons that open the other panels. Positions
// are relative to the panel. Not thread-safe.
class NexoPushFloatingDebugView {
 public:
  static constexpr double kWidth = 200;
  static constexpr double kHeight = 240;
  static constexpr Rect kMinimiseButton = {kWidth - 27, 2, 25, 15};
  static constexpr Rect kLogButton = {20, 120, 160, 30};
  static constexpr Rect kTextButton = {20, 158, 160, 30};
  static constexpr Rect kChartButton = {20, 196, 160, 30};

  struct Figure {
    void Update(float new_value);

    float value = 0;
    std::string current = "0.0";
    std::string change = "0.0";
    Colour change_colour = kBlack;
  };

  void updateData(float cpu_percent, float memory_mib);
  void Draw(Painter& painter) const;

  const Figure& cpu() const { return cpu_; }

 private:
  Figure cpu_;
  Figure memory_;
};

}  // namespace diagnostics
