#pragma once

#include <cstdint>

#include "render/views/view.h"

namespace avcore {

// A stage that takes a texture and draws a picture of `width` x `height` pixels from it.
class BaseFilter {
 public:
  virtual ~BaseFilter() = default;

  // Into the current viewport.
  virtual RenderResult drawInPlace(GLuint texture, int width, int height) = 0;
  // Into a texture that the filter owns and draws over at the next call.
  virtual RenderResult drawToTextureChecked(GLuint texture, int width, int height, GLuint* result,
                                            int64_t pts) = 0;
  GLuint drawToTexture(GLuint texture, int width, int height, int64_t pts = 0) {
    GLuint result = 0;
    drawToTextureChecked(texture, width, height, &result, pts);
    return result;
  }

  virtual RenderResult onOperation(RenderOperation& operation) = 0;
  virtual bool isLayoutFree() const = 0;
};

// Any view as a filter.
template <typename InnerView>
class GPUFilter final : public BaseFilter {
 public:
  void setShaderTable(ShaderTable* table) { view_.setShaderTable(table); }

  RenderResult drawInPlace(GLuint texture, int width, int height) override {
    view_.setTexture(texture);
    return view_.draw(width, height, 0);
  }
  RenderResult drawToTextureChecked(GLuint texture, int width, int height, GLuint* result,
                                    int64_t pts) override {
    view_.setTexture(texture);
    return view_.drawToTexture(width, height, result, pts);
  }

  RenderResult onOperation(RenderOperation& operation) override {
    return view_.onOperation(operation);
  }
  bool isLayoutFree() const override { return !view_.isLayoutKept(); }
  const InnerView& view() const { return view_; }
  InnerView& view() { return view_; }

 private:
  InnerView view_{0, 0};
};

}  // namespace avcore
