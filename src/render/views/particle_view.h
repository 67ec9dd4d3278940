#pragma once

#include "render/views/view.h"

namespace avcore {

// Blends a mesh of coloured, textured triangles given in pixels. Its mesh starts without any.
class ParticleView final : public View {
 public:
  ParticleView(int id, int layer);

  RenderResult onOperation(RenderOperation& operation) override;

 private:
  RenderResult render(int64_t pts) override;

  GlTexture picture_;  // From the first bitmap.
  float alpha_ = 1;
  GLenum blend_src_ = GL_ONE;
};

}  // namespace avcore
