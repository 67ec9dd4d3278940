// Debug geometry of the point detectors: dots and polylines over the output, drawn as they are
// given in signed normalised coordinates (-1 to 1, y down as in the picture) with a 32-bit
// colour (0xAARRGGBB). The components live on child nodes of the algorithm engine's debug node.
// GL thread only.

#pragma once

#include <cstdint>
#include <vector>

#include "effects/base/types.h"
#include "effects/scene/component.h"

namespace bellis::algorithm {

class DebugPointsComponent : public Component {
  BELLIS_COMPONENT_TYPE(DebugPointsComponent, Component)

 public:
  ~DebugPointsComponent() override;

  // Flat (x, y) pairs.
  void SetPoints(std::vector<float> points, float point_size, uint32_t color);
  void ClearPoints() { points_.clear(); }
  const std::vector<float>& GetPoints() const { return points_; }
  float GetPointSize() const { return point_size_; }
  uint32_t GetColor() const { return color_; }

  void Render(const RenderContext& context) override;

 private:
  std::vector<float> points_;
  float point_size_ = 1;
  uint32_t color_ = 0xffffffff;
  uint32_t program_ = 0;
};

class DebugLinesComponent : public Component {
  BELLIS_COMPONENT_TYPE(DebugLinesComponent, Component)

 public:
  ~DebugLinesComponent() override;

  void SetLines(std::vector<Vec2> polyline, uint32_t color);
  void ClearLines() { polyline_.clear(); }
  const std::vector<Vec2>& GetLines() const { return polyline_; }
  uint32_t GetColor() const { return color_; }

  void Render(const RenderContext& context) override;

 private:
  std::vector<Vec2> polyline_;
  uint32_t color_ = 0xffffffff;
  uint32_t program_ = 0;
};

}  // namespace bellis::algorithm
