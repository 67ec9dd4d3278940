#pragma once

#include <string>

#include "render/views/view.h"

namespace avcore {

// Blends a still picture, from a PNG file or a bitmap, over what lies below it, cropped to the
// view's aspect. A file is read only while the view has no picture; a bitmap replaces the picture.
class ImageView final : public View {
 public:
  ImageView(int id, int layer, int divisions = 1);

  RenderResult onOperation(RenderOperation& operation) override;

 private:
  RenderResult render(int64_t pts) override;
  bool updateTextureMatrix() override;
  void applyGeometry(const ImageContent& content, const char* kind);
  void readImageFile();
  void uploadBitmap();

  GlTexture picture_;
  TextureFlags texture_flags_ = 0;
  float alpha_ = 1;
  GLenum blend_src_ = GL_ONE;  // Bitmaps are premultiplied.
  float aspect_ = 0;           // Of the picture.
  float crop_offset_ = 0;
  std::string image_path_;
  bool read_failure_logged_ = false;
};

}  // namespace avcore
