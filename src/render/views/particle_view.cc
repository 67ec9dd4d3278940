/*
 * Draws a mesh with one texture through a pixel projection of its own. Operations only store the
 * blend factor and alpha for the next render, which also makes the texture once, giving up the
 * view's hold on the bitmap.
 */
#include "render/views/particle_view.h"

#include <utility>

namespace avcore {

ParticleView::ParticleView(int id, int layer) : View(id, layer) { mesh_.Build({.depth = 0}); }

RenderResult ParticleView::onOperation(RenderOperation& operation) {
  switch (operation.type_) {
    case OperationType::kViewMsgSetBlendSource:
      blend_src_ = static_cast<GLenum>(operation.payload<int>());
      return RenderResult::kDone;
    case OperationType::kViewMsgSetAlpha:
      alpha_ = operation.payload<float>();
      return RenderResult::kDone;
    default:
      return RenderResult::kNotHandled;
  }
}

RenderResult ParticleView::render(int64_t) {
  if (!picture_) {
    if (!bitmap_) return RenderResult::kNothingToDraw;
    picture_ = CreateTexture(std::exchange(bitmap_, nullptr)->image());
  }
  // Replaces the matrix that View::draw has just computed, so position and rotation do not move
  // the mesh. In a view of 640 by 480 pixels, the vertex (320, 120) lands at (0, -0.5) in device
  // coordinates.
  mvp_ = Matrix4::Ortho(0, static_cast<float>(pixel_width_), 0, static_cast<float>(pixel_height_),
                        -1, 1);

  if (program_ == nullptr) program_ = shader_table_->Get("pParticle");
  program_->Use();
  program_->SetAttribArray("aPos", mesh_.tex_coords().data(), 2);
  program_->SetAttribArray("aVtx", mesh_.vertices().data(), 3);
  program_->SetAttribArray("aColor", mesh_.colours().data(), 4);
  program_->SetUniformMatrix4("uProjMat", mvp_);
  program_->SetTexture("uSrc", 0, picture_.name());
  program_->SetUniform1f("uAlpha", alpha_);
  glEnable(GL_BLEND);
  glBlendFunc(blend_src_, GL_ONE_MINUS_SRC_ALPHA);
  mesh_.Draw();
  // Puts back a fixed blend function, so that this view's own source factor does not reach later
  // draws.
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_BLEND);
  for (const char* attribute : {"aPos", "aVtx", "aColor"}) program_->DisableAttrib(attribute);
  program_->Unuse();
  return RenderResult::kDone;
}

}  // namespace avcore
