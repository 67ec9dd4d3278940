#pragma once

#include <cstdint>
#include <memory>

#include "render/gl/draw_bitmap.h"
#include "render/gl/glxx_target.h"
#include "render/gl/grid_mesh.h"
#include "render/gl/matrix4.h"
#include "render/gl/shader_program.h"
#include "render/views/render_operation.h"

namespace avcore {

// One drawable element of a canvas: a textured quad with a position, a size, a rotation and two
// mirrors. Views live on the GL thread of their plugin and make their GL objects when first drawn.
class View {
 public:
  View(int id, int layer) : id_(id), layer_(layer) {}
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  virtual ~View() = default;

  // Needed before the first draw. The table must outlive the view.
  virtual void setShaderTable(ShaderTable* table) { shader_table_ = table; }

  // Draws into the current viewport; `width` and `height` are the parent's size in pixels.
  RenderResult draw(int width, int height, int64_t pts);
  // Draws into a texture of that size that the view keeps, and gives its name; or gives a texture
  // that already holds what the drawing would give (heldPicture), drawing nothing.
  RenderResult drawToTexture(int width, int height, GLuint* texture, int64_t pts);

  // Offers the operation to onOperation, then to the messages that every view knows.
  RenderResult handleOperation(RenderOperation& operation);
  virtual RenderResult onOperation(RenderOperation& operation) = 0;

  // The texture to draw, for views that have none of their own. Not owned; 0 is none.
  void setTexture(GLuint texture) { texture_ = texture; }
  // The picture to upload at the next draw. Null withdraws the one that is waiting.
  void setBitmap(std::shared_ptr<const DrawBitmap> bitmap);

  // In fractions of the parent, as the geometry says. The flips are not applied.
  void setPlacement(const ViewGeometry& geometry);
  void setRotation(const Rotation& rotation, Vec3 pivot = {});
  // Fills the viewport whatever the position, size, rotation and mirrors are.
  void setBareProjection(bool bare) { bare_projection_ = bare; }
  void toggleFlipX() { scale_.x = -scale_.x; }
  void toggleFlipY() { scale_.y = -scale_.y; }
  // For animations. A view is drawn when it is both shown and enabled by kViewMsgSetVisible.
  void setShown(bool shown) { shown_ = shown; }
  // From now on a new size does not lay the view out afresh.
  void keepLayout() { layout_state_ = LayoutState::kKept; }

  int id() const { return id_; }
  // Whether draw() draws anything at all.
  bool isDrawn() const { return enabled_ && shown_; }
  // Whether drawing into a target of its last frame's size would give that frame's picture as it
  // stands: upright, whole, neither moved nor mirrored, and through no filter or effect. Views
  // that cannot tell answer false, and are drawn.
  virtual bool showsFrameAsIs() const { return false; }

  // A picture that a view keeps in a texture of its own size and, at one draw, left undrawn where
  // drawing it would only have copied it whole into the viewport: 8-bit RGBA or BGRA texels,
  // held with the picture's top row first or last. None unless the view was asked to
  // (spareCopies) and could; the texture is the view's, or its filter's, and stays valid until
  // the view is next drawn.
  struct UndrawnPicture {
    GLuint texture = 0;
    bool top_row_first = false;
  };
  // For an output that can read a picture of `width` x `height` where it lies: while asked to, the
  // view may leave out such a copy of a picture of that size at each draw, and tells of it by
  // undrawnPicture. For draws that nothing sees but that output: what the viewport then holds is
  // not the picture. A size of 0 ends it. Views that cannot leave it out draw as ever.
  virtual void spareCopies(int /*width*/, int /*height*/) {}
  virtual UndrawnPicture undrawnPicture() const { return {}; }
  int layer() const { return layer_; }
  bool isLayoutKept() const { return layout_state_ == LayoutState::kKept; }

 protected:
  virtual RenderResult render(int64_t pts) = 0;
  // A texture that holds, texel for texel, what drawing the view into a texture of `width` x
  // `height` would give now; 0 if there is none, and the view is drawn. Asked before each such
  // draw, so that a view may learn from it how it is drawn.
  virtual GLuint heldPicture(int /*width*/, int /*height*/) { return 0; }
  // Recomputes texture_matrix_. False if that has to wait for a picture or a size.
  virtual bool updateTextureMatrix() { return true; }

  // Width over height at the last draw; 0 for an empty view.
  float pixelAspect() const;
  Matrix4 plainProjection() const;
  void buildMesh(const GridMesh::Layout& layout = {});

  Vec3 scale() const { return scale_; }
  const Rotation& rotation() const { return rotation_; }

  // Draws the mesh with a transforming program that is in use and has its textures.
  void drawMesh(const ShaderProgram& program, const Matrix4& projection);

  bool enabled_ = true;
  bool aspect_dirty_ = false;  // updateTextureMatrix must run before the next draw.
  bool bare_projection_ = false;
  Vec3 position_;  // Of the centre, in normalised device coordinates.
  Vec3 size_ = {1, 1, 1};
  Matrix4 mvp_;
  Matrix4 texture_matrix_;
  int pixel_width_ = 0;
  int pixel_height_ = 0;
  GLuint texture_ = 0;
  GridMesh mesh_;
  ShaderTable* shader_table_ = nullptr;
  const ShaderProgram* program_ = nullptr;

  std::shared_ptr<const DrawBitmap> bitmap_;  // Waits to be uploaded.
  int bitmap_width_ = 0;                      // Of the first bitmap given.
  int bitmap_height_ = 0;

 private:
  enum class LayoutState { kPending = 0, kApplied = 1, kKept = 2 };

  void setPosition(Vec3 from_top_left);
  void setSize(Vec3 size);
  void layOut(int parent_width, int parent_height);
  void updateMvp();

  const int id_;
  const int layer_;
  bool shown_ = true;
  LayoutState layout_state_ = LayoutState::kPending;
  Vec3 scale_ = {1, 1, 1};  // The signs are the mirrors.
  Rotation rotation_;
  Vec3 pivot_;  // Relative to the position.
  GlArrayBuffer vertex_buffer_;
  GlArrayBuffer texcoord_buffer_;
  std::unique_ptr<RenderTarget> render_target_;
};

}  // namespace avcore
