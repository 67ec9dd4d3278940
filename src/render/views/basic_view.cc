/*
 * Draws a given texture through its mesh and can tell beforehand whether that draw would be a
 * plain copy.
 */
#include "render/views/basic_view.h"

namespace avcore {

BasicView::BasicView(int id, int layer, int divisions) : View(id, layer) {
  buildMesh({.divisions = divisions});
}

bool BasicView::copiesUnchanged() const { return texture_ != 0 && placedUnchanged(); }

// With bare_projection_ set the placement does not matter, because render then uses
// plainProjection() in place of mvp_; otherwise each part of the placement must be neutral.
bool BasicView::placedUnchanged() const {
  constexpr Vec3 kWhole = {1, 1, 1};
  const bool in_place =
      position_ == Vec3{} && size_ == kWhole && scale() == kWhole && rotation().radians == 0;
  return isDrawn() && (bare_projection_ || in_place);
}

RenderResult BasicView::render(int64_t) {
  if (texture_ == 0) return RenderResult::kNothingToDraw;
  if (program_ == nullptr) program_ = shader_table_->Get("pSpirit");
  program_->Use();
  program_->SetUniform1f("uAlpha", 1);
  program_->SetTexture("uSrc", 0, texture_);
  drawMesh(*program_, bare_projection_ ? plainProjection() : mvp_);
  program_->Unuse();
  return RenderResult::kDone;
}

}  // namespace avcore
