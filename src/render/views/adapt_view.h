#pragma once

#include "render/gl/texture_set.h"
#include "render/views/view.h"

namespace avcore {

// Draws textures that the application fills, cropped to the view's aspect.
class AdaptView final : public View {
 public:
  AdaptView(int id, int layer);

  RenderResult onOperation(RenderOperation& operation) override;

 private:
  RenderResult render(int64_t pts) override;
  bool updateTextureMatrix() override;

  bool preview_ = false;  // Samples with high precision.
  TextureSet texture_set_;
};

}  // namespace avcore
