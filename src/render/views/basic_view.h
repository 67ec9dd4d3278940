#pragma once

#include "render/views/view.h"

namespace avcore {

// Draws the texture given to setTexture.
class BasicView final : public View {
 public:
  BasicView(int id, int layer, int divisions = 1);

  RenderResult onOperation(RenderOperation&) override { return RenderResult::kNotHandled; }

 private:
  RenderResult render(int64_t pts) override;
};

}  // namespace avcore
