/*
 * Lays a view out in its parent, builds its matrices and hands the drawing to the subclass's
 * render. Operations only change stored state; the next draw turns it into a pixel size, then a
 * texture matrix, then mvp_, each step relying on the one before. An operation goes to the
 * subclass first and comes here only if that one declines it.
 */
#include "render/views/view.h"

#include <cmath>
#include <utility>

#include "base/logging.h"

namespace avcore {
namespace {

constexpr char kTag[] = "View";

}  // namespace

RenderResult View::draw(int width, int height, int64_t pts) {
  layOut(width, height);
  if (!isDrawn()) return RenderResult::kDone;
  // A failed update leaves the flag set, so the next draw tries again. This precedes updateMvp
  // because the update may change size_, as VideoView's does.
  if (aspect_dirty_) aspect_dirty_ = !updateTextureMatrix();
  updateMvp();
  return render(pts);
}

// The texture stays the view's own: either a picture the subclass already holds, which saves the
// draw, or the render target's.
RenderResult View::drawToTexture(int width, int height, GLuint* texture, int64_t pts) {
  if (isDrawn()) {
    if (const GLuint held = heldPicture(width, height)) {
      *texture = held;
      return RenderResult::kDone;
    }
  }
  EnsureTarget(render_target_, width, height).BindSelf(false);
  const RenderResult result = draw(width, height, pts);
  render_target_->Restore();
  *texture = render_target_->texture();
  return result;
}

void View::layOut(int parent_width, int parent_height) {
  const float width = static_cast<float>(parent_width) * size_.x;
  const float height = static_cast<float>(parent_height) * size_.y;
  if (layout_state_ == LayoutState::kPending) {
    // A size just set is taken over without marking the crop stale; only a later change of more
    // than half a pixel does that. Half of 101 is stored as 50, and the difference of 0.5 does not
    // count as a change.
    layout_state_ = LayoutState::kApplied;
  } else if (std::abs(static_cast<float>(pixel_width_) - width) > 0.5f ||
             std::abs(static_cast<float>(pixel_height_) - height) > 0.5f) {
    aspect_dirty_ = true;
  } else {
    return;
  }
  pixel_width_ = static_cast<int>(width);
  pixel_height_ = static_cast<int>(height);
}

void View::updateMvp() {
  mvp_ = plainProjection().Translate(position_.x, position_.y, position_.z);
  // A zero aspect would make the division below fail. For a half-size view in a 1920 by 1080
  // parent, squeeze is 0.5 / (0.5 * 1.778) = 0.5625, the parent's height over its width.
  if (rotation_.radians != 0 && pixelAspect() != 0) {
    // Device coordinates are square whatever the parent is; turning in them would shear the view.
    const float squeeze = size_.x / (size_.y * pixelAspect());
    const float depth = mesh_.layout().depth + pivot_.z;
    mvp_.Scale(squeeze, 1, 1)
        .Translate(pivot_.x, pivot_.y, depth)
        .Rotate(rotation_.radians, rotation_.axis)
        .Translate(-pivot_.x, -pivot_.y, -depth)
        .Scale(1 / squeeze, 1, 1);
  }
  // Multiplied in last, so it acts on the vertices first: a negative scale mirrors the mesh, not
  // its position.
  mvp_.Scale(size_.x * scale_.x, size_.y * scale_.y, size_.z * scale_.z);
}

RenderResult View::handleOperation(RenderOperation& operation) {
  const RenderResult result = onOperation(operation);
  if (result != RenderResult::kNotHandled) return result;

  switch (operation.type_) {
    case OperationType::kViewMsgSetPosition: {
      const Vec3 given = operation.payload<Vec3>();
      NEXO_LOGF(LS_DEBUG, kTag, "gif set before pos %f %f %f", given.x, given.y, given.z);
      setPosition(given);
      NEXO_LOGF(LS_DEBUG, kTag, "gif set pos %f %f %f", position_.x, position_.y, position_.z);
      break;
    }
    case OperationType::kViewMsgSetRotation:
      setRotation(operation.payload<Rotation>());
      break;
    case OperationType::kViewMsgSetSize:
      setSize(operation.payload<Vec3>());
      NEXO_LOGF(LS_DEBUG, kTag, "gif set size %f %f %f", size_.x, size_.y, size_.z);
      break;
    case OperationType::kViewMsgFlipX:
      toggleFlipX();
      break;
    case OperationType::kViewMsgFlipY:
      toggleFlipY();
      break;
    case OperationType::kViewMsgKeepLayout:
      keepLayout();
      break;
    default:
      return RenderResult::kUnknownType;
  }
  return RenderResult::kDone;
}

void View::setBitmap(std::shared_ptr<const DrawBitmap> bitmap) {
  bitmap_ = std::move(bitmap);
  if (!bitmap_) {
    NEXO_LOGF(LS_DEBUG, kTag, "view setTxt Bitmap null!");
    return;
  }
  if (!bitmap_->pixels) NEXO_LOGF(LS_DEBUG, kTag, "view bitmap ptr null !");
  // The first bitmap's size is the one remembered; a later bitmap of another size is still held,
  // but leaves the crop alone.
  if (bitmap_width_ == 0 && bitmap_height_ == 0) {
    bitmap_width_ = bitmap_->width;
    bitmap_height_ = bitmap_->height;
    aspect_dirty_ = true;
  } else if (bitmap_width_ != bitmap_->width || bitmap_height_ != bitmap_->height) {
    NEXO_LOGF(LS_DEBUG, kTag, "unmatched data when set Texture Bitmap !");
  }
}

void View::setPlacement(const ViewGeometry& geometry) {
  setPosition(geometry.position);
  setRotation(geometry.rotation);
  setSize(geometry.size);
}

void View::setPosition(Vec3 from_top_left) {
  // Maps fractions with y down to device coordinates with y up: (0.25, 0.25) becomes (-0.5, 0.5).
  position_ = {2 * from_top_left.x - 1, 1 - 2 * from_top_left.y, from_top_left.z};
}

void View::setRotation(const Rotation& rotation, Vec3 pivot) {
  rotation_ = rotation;
  pivot_ = pivot;
}

void View::setSize(Vec3 size) {
  size_ = size;
  // Under kKept the state stays, so the next layOut compares sizes and a real change renews the
  // crop.
  if (layout_state_ != LayoutState::kKept) layout_state_ = LayoutState::kPending;
}

float View::pixelAspect() const {
  // Zero tells callers that there is no usable layout yet.
  if (pixel_height_ == 0) return 0;
  return static_cast<float>(pixel_width_) / static_cast<float>(pixel_height_);
}

Matrix4 View::plainProjection() const {
  return Matrix4::Perspective(1, -mesh_.layout().depth, 0.1f, 100);
}

void View::buildMesh(const GridMesh::Layout& layout) {
  mesh_.Build(layout);
  mesh_.BuildTexCoords();
  mesh_.BuildVertices();
}

// The program must already be in use. The buffers are filled on the first call only, so the mesh
// has to be complete by then.
void View::drawMesh(const ShaderProgram& program, const Matrix4& projection) {
  if (!vertex_buffer_) {
    vertex_buffer_ = CreateArrayBuffer(mesh_.vertices());
    texcoord_buffer_ = CreateArrayBuffer(mesh_.tex_coords());
  }
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_.name());
  program.SetAttribBuffer("aVtx", 0, 3, 0);
  glBindBuffer(GL_ARRAY_BUFFER, texcoord_buffer_.name());
  program.SetAttribBuffer("aPos", 0, 2, 0);
  program.SetUniformMatrix4("uTxtMat", texture_matrix_);
  program.SetUniformMatrix4("uProjMat", projection);
  mesh_.Draw();
  program.DisableAttrib("aVtx");
  program.DisableAttrib("aPos");
  // GL would otherwise read a later pointer to client memory as an offset into this buffer.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

}  // namespace avcore
