#include "render/views/basic_view.h"

namespace avcore {

BasicView::BasicView(int id, int layer, int divisions) : View(id, layer) {
  buildMesh({.divisions = divisions});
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
