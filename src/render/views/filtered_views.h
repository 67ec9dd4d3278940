// The views whose picture passes through the application's frame filter: an inner view draws it
// into a texture of the view's size, and what the filter makes of that texture is shown.
#pragma once

#include <utility>

#include "media/pipeline_video_frame.h"
#include "render/views/adapt_view.h"
#include "render/views/effect_view.h"
#include "render/views/gpu_filter.h"
#include "render/views/video_view.h"

namespace avcore {

class FilteredView : public EffectView {
 public:
  // The copy that it can leave out is of the filter's texture, or of the source's without a
  // filter, into the viewport.
  void spareCopies(int width, int height) override {
    spared_size_ = {width, height};
    undrawn_ = {};
  }
  UndrawnPicture undrawnPicture() const override { return undrawn_; }

 protected:
  using EffectView::EffectView;

  RenderResult renderFrom(BaseFilter& source, void* extra, int64_t pts);
  // For a draw that copies no texture.
  void forgetUndrawn() { undrawn_ = {}; }

  FrameFilter frame_filter_;

 private:
  std::pair<int, int> spared_size_ = {0, 0};
  UndrawnPicture undrawn_;
};

// For pictures that arrive as textures.
class CameraView final : public FilteredView {
 public:
  CameraView(int id, int layer) : FilteredView(id, layer) {}

  void setShaderTable(ShaderTable* table) override;
  RenderResult onOperation(RenderOperation& operation) override;

 private:
  RenderResult render(int64_t pts) override { return renderFrom(source_, nullptr, pts); }

  GPUFilter<AdaptView> source_;
};

// For pictures that arrive as video frames. It turns the filter's texture upside down, so the
// picture is upright when the view has been sent kViewMsgFlipY: then the filter sees the top row
// first.
class PlayerView2 final : public FilteredView {
 public:
  // What the filter's `extra` points to.
  struct SideData {
    bool valid = false;
    wend::VideoFrame::SideData bytes{};
  };

  PlayerView2(int id, int layer) : FilteredView(id, layer) {}

  void setShaderTable(ShaderTable* table) override;
  RenderResult onOperation(RenderOperation& operation) override;
  bool showsFrameAsIs() const override;

 private:
  RenderResult render(int64_t pts) override;
  bool needFlipY() const override { return true; }
  // Whether the filter is there and would give its texture back undrawn.
  bool filterPasses() const;

  GPUFilter<VideoView> source_;
  SideData side_data_;
};

}  // namespace avcore
