/*
 * Draws a picture from a PNG file or a bitmap, blended over what is already there. Messages only
 * store the path, bitmap, placement and blending; render reads the file if need be, uploads the
 * pixels to a texture and draws it. The pixels are let go after the upload, and later draws use
 * the texture alone.
 */
#include "render/views/image_view.h"

#include <utility>

#include "base/logging.h"
#include "render/gl/png_reader.h"

namespace avcore {
namespace {

constexpr char kTag[] = "ImagView";

}  // namespace

ImageView::ImageView(int id, int layer, int divisions) : View(id, layer) {
  buildMesh({.divisions = divisions, .indexed = true});
}

RenderResult ImageView::onOperation(RenderOperation& operation) {
  switch (operation.type_) {
    case OperationType::kViewMsgSetImagePath:
      image_path_ = operation.payload<ImageContent>().path;
      break;
    case OperationType::kViewMsgSetImageFile:
      image_path_ = operation.payload<ImageContent>().path;
      applyGeometry(operation.payload<ImageContent>(), "image");
      break;
    case OperationType::kViewMsgSetImageBitmap:
      setBitmap(operation.payload<ImageContent>().bitmap);
      applyGeometry(operation.payload<ImageContent>(), "bitmap");
      break;
    case OperationType::kViewMsgSetSourceAspect:
      aspect_ = operation.payload<SourceAspect>().aspect;
      crop_offset_ = operation.payload<SourceAspect>().alignment;
      aspect_dirty_ = true;
      break;
    case OperationType::kViewMsgSetAlpha:
      alpha_ = operation.payload<float>();
      break;
    case OperationType::kViewMsgSetBlendSource:
      blend_src_ = static_cast<GLenum>(operation.payload<int>());
      break;
    case OperationType::kViewMsgSetVisible:
      enabled_ = operation.payload<int>() != 0;
      break;
    default:
      return RenderResult::kNotHandled;
  }
  return RenderResult::kDone;
}

void ImageView::applyGeometry(const ImageContent& content, const char* kind) {
  // These flags take effect at the upload, which waits for the next render, so setting them after
  // the bitmap is early enough.
  texture_flags_ = content.texture_flags;
  setPlacement(content.geometry);
  if (content.geometry.flip_vertically) toggleFlipY();
  if (content.geometry.flip_horizontally) toggleFlipX();
  NEXO_LOGF(LS_DEBUG, kTag, "gif %s pos %f %f size %f %f r %f", kind, position_.x, position_.y,
            size_.x, size_.y, content.geometry.rotation.radians);
}

// Tried again at every draw, since the application may still be writing the file.
void ImageView::readImageFile() {
  setBitmap(PngReader(image_path_));
  // The picture's size may become known only here, in the middle of a draw, so the matrix must be
  // fitted again before the mesh is drawn.
  updateTextureMatrix();
  // The exchange sets the flag at the first failure, which keeps the repeated attempts from
  // filling the log.
  if (!bitmap_ && !std::exchange(read_failure_logged_, true)) {
    NEXO_LOGF(LS_ERROR, kTag, "cannot read the picture %s", image_path_.c_str());
  }
}

void ImageView::uploadBitmap() {
  if (picture_) {
    UpdateTexture(picture_.name(), bitmap_->image(), texture_flags_);
  } else {
    picture_ = CreateTexture(bitmap_->image(), texture_flags_);
    NEXO_LOGF(LS_DEBUG, kTag, "tid new image mTid %d", static_cast<int>(picture_.name()));
  }
  // An empty bitmap_ tells render that nothing is waiting to be uploaded.
  bitmap_.reset();
}

RenderResult ImageView::render(int64_t) {
  if (!picture_ && !image_path_.empty()) readImageFile();
  if (bitmap_) uploadBitmap();
  if (!picture_) return RenderResult::kNothingToDraw;

  if (program_ == nullptr) program_ = shader_table_->Get("pSpirit");
  program_->Use();
  program_->SetTexture("uSrc", 0, picture_.name());
  program_->SetUniform1f("uAlpha", alpha_);
  glEnable(GL_BLEND);
  // With GL_ONE as the source factor, a source alpha of 0.25 keeps 0.75 of the colour below.
  glBlendFunc(blend_src_, GL_ONE_MINUS_SRC_ALPHA);
  drawMesh(*program_, mvp_);
  glDisable(GL_BLEND);
  program_->Unuse();
  return RenderResult::kDone;
}

// A known bitmap size overrides the aspect from a message. Without two usable aspects it returns
// false and leaves the matrix alone, which also avoids dividing by zero.
bool ImageView::updateTextureMatrix() {
  if (bitmap_width_ > 0 && bitmap_height_ > 0) {
    aspect_ = static_cast<float>(bitmap_width_) / static_cast<float>(bitmap_height_);
  }
  const float view_aspect = pixelAspect();
  if (aspect_ <= 0 || view_aspect == 0) return false;

  // The negative scale puts the picture's first row at the top.
  texture_matrix_.SetIdentity();
  // The longer side is cropped. A picture of aspect 2 in a view of aspect 1 shows half its width,
  // and an offset of 0.25 centres it (0.25 to 0.75). Aspect 1 in a view of 2 shows half the
  // height, running from offset + 1 down to offset + 0.5, so there -0.25 centres it.
  if (aspect_ > view_aspect) {
    texture_matrix_.Translate(crop_offset_, 1, 0).Scale(view_aspect / aspect_, -1, 1);
  } else {
    texture_matrix_.Translate(0, crop_offset_ + 1, 0).Scale(1, -aspect_ / view_aspect, 1);
  }
  return true;
}

}  // namespace avcore
