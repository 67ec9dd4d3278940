/*
 * Keeps the textures, their matrix and their aspect as messages bring them, and draws them with
 * one of two shader programs. The messages draw nothing themselves; the next render uses whatever
 * was stored last.
 */
#include "render/views/adapt_view.h"

namespace avcore {

AdaptView::AdaptView(int id, int layer) : View(id, layer) { buildMesh(); }

RenderResult AdaptView::onOperation(RenderOperation& operation) {
  switch (operation.type_) {
    case OperationType::kViewMsgSetTexture:
      texture_set_.SetSingle(static_cast<GLuint>(operation.payload<int>()));
      break;
    case OperationType::kViewMsgUseTexture2D:
      // The program is dropped only when the flag really changes; render then fetches the other
      // one by name, so a repeated message costs no new lookup.
      if (const bool preview = operation.payload<int>() != 0; preview != preview_) {
        preview_ = preview;
        program_ = nullptr;
      }
      break;
    case OperationType::kViewMsgSetTextureYUV: {
      const auto [y, uv] = operation.payload<YuvTextureNames>();
      texture_set_.SetYUV(y, uv);
      break;
    }
    case OperationType::kViewMsgSetTextureMatrix:
      texture_set_.SetMatrix(operation.payload<Matrix4>());
      aspect_dirty_ = true;
      break;
    case OperationType::kViewMsgSetSourceAspect: {
      const auto [aspect, alignment] = operation.payload<SourceAspect>();
      texture_set_.SetAspect(aspect, alignment);
      aspect_dirty_ = true;
      break;
    }
    case OperationType::kViewMsgSetVisible:
      enabled_ = operation.payload<int>() != 0;
      break;
    default:
      return RenderResult::kNotHandled;
  }
  return RenderResult::kDone;
}

RenderResult AdaptView::render(int64_t) {
  if (program_ == nullptr) program_ = shader_table_->Get(preview_ ? "pPreview" : "pRGBA");
  program_->Use();
  texture_set_.Bind(*program_);
  drawMesh(*program_, mvp_);
  program_->Unuse();
  return RenderResult::kDone;
}

// An aspect of 0 ends here with false, so Fit is never asked to work with it.
bool AdaptView::updateTextureMatrix() {
  return pixelAspect() != 0 && texture_set_.Fit(texture_matrix_, pixelAspect());
}

}  // namespace avcore
