#pragma once

#include "render/views/view.h"

namespace avcore {

// Draws the texture given to setTexture.
class BasicView final : public View {
 public:
  BasicView(int id, int layer, int divisions = 1);

  RenderResult onOperation(RenderOperation&) override { return RenderResult::kNotHandled; }

  // Whether the next draw would put its texture unchanged onto the whole of a target of the
  // parent's size: it is shown, and neither moved, turned, resized nor mirrored.
  bool copiesUnchanged() const;
  // The same for whatever texture it will be given.
  bool placedUnchanged() const;

 private:
  RenderResult render(int64_t pts) override;
};

}  // namespace avcore
