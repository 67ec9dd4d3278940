/*
 * Builds views for the pause and network images and swaps them with the overlays. Set replaces
 * both and leaves their layer hidden, so Display must follow to show them. The views are drawn
 * through the canvas, while MakePauseFrame makes frames from the same pause pixels without it and
 * keeps the last conversion for reuse.
 */
#include "render/pushed_images.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/logging.h"
#include "media/image_matrix.h"
#include "render/overlays.h"

namespace avcore {
namespace {

using enum OperationType;

constexpr char kTag[] = "VideoRender";

std::shared_ptr<wend::VideoFrame> AllocateI420(PixelSize size, int64_t pts) {
  // The halved strides need an even width: 640 gives 640, 320 and 320.
  return std::make_shared<wend::VideoFrame>(
      size.width, size.height, PlaneStrides{size.width, size.width / 2, size.width / 2},
      ImageFormat::kI420, pts);
}

std::shared_ptr<const wend::VideoFrame> ConvertToI420(const DrawBitmap& bitmap, PixelSize size) {
  ImageMatrix converter;
  converter.SetSource(bitmap.stride, bitmap.height, ImageFormat::kRgba);
  converter.SetOutput(size.width, size.height, ImageFormat::kI420);
  // The source is declared as wide as its stride, so the crop leaves out the row padding: of 128
  // pixels, 100 are used if that is the width.
  converter.UpdateCrop(0, 0, 0, bitmap.width, bitmap.height);
  if (converter.SetInput() != 0) return nullptr;
  auto frame = AllocateI420(size, 0);
  if (converter.Convert({bitmap.pixels.get(), converter.source_size()}, frame->bytes()) != 0) {
    return nullptr;
  }
  return frame;
}

}  // namespace

void PushedImages::Set(Canvas& canvas, const std::shared_ptr<const RenderSetImageReq>& request) {
  for (int id : {pause_view_id_, network_poor_view_id_}) {
    if (id != kNoView) {
      canvas.postOperation(RenderOperation::Command(kCanvasCmdDestroyView, id, kLayer));
    }
  }
  canvas.setLayerVisible(kLayer, false);

  const auto content_of = [&](const RenderSetImageReq::Image& image) {
    return ImageContent{image.path, ShareBitmap(request, image.pixels),
                        CentredGeometry(request->rect), kTextureMipmaps};
  };
  const ImageContent pause = content_of(request->pause_image);
  pause_bitmap_ = pause.bitmap;
  // It was made from the previous image and would otherwise be reused at the same size.
  converted_pause_bitmap_.reset();
  pause_view_id_ = CreateView(canvas, pause);
  network_poor_view_id_ = CreateView(canvas, content_of(request->network_poor_image));
  if (pause_view_id_ == kNoView && network_poor_view_id_ == kNoView) {
    NEXO_LOGF(LS_DEBUG, kTag, "RenderSetImageReq null");
  }
}

int PushedImages::CreateView(Canvas& canvas, ImageContent content) {
  std::error_code error;
  if (!content.bitmap && !std::filesystem::exists(content.path, error)) return kNoView;
  const int id = view_ids_.Next();
  // Pixels win over a path. The type must be chosen here, before content is moved from.
  const OperationType type = content.bitmap ? kViewMsgSetImageBitmap : kViewMsgSetImageFile;
  canvas.postOperation(RenderOperation::Command(kCanvasCmdCreateImageView, id, kLayer));
  canvas.postOperation(RenderOperation::ViewMessage(type, id, std::move(content)));
  return id;
}

void PushedImages::Display(Canvas& canvas, bool pause, bool network_poor) {
  // There is no fallback between the two: in a pause without a pause image, the network image is
  // not shown even if network_poor is set.
  const int wanted_id = pause ? pause_view_id_ : network_poor ? network_poor_view_id_ : kNoView;
  shown_ = wanted_id != kNoView;
  canvas.applyPendingOperations();  // The layer may be among them.
  canvas.setLayerVisible(kLayer, shown_);
  Overlays::SetAllVisible(canvas, !shown_);
  if (!shown_) return;
  for (int id : {pause_view_id_, network_poor_view_id_}) {
    canvas.postOperation(
        RenderOperation::ViewMessage(kViewMsgSetVisible, id, int{id == wanted_id}));
  }
}

std::shared_ptr<wend::VideoFrame> PushedImages::MakePauseFrame(PixelSize size, int64_t pts) {
  // I420 halves both sides, so an odd size loses a pixel: 641x361 becomes 640x360. Call this only
  // while has_pause_bitmap is true.
  size = {size.width & ~1, size.height & ~1};
  auto& converted = converted_pause_bitmap_;
  if (!converted || PixelSize{converted->width(), converted->height()} != size) {
    converted = ConvertToI420(*pause_bitmap_, size);
    // The cache is null now, so the next call converts again.
    if (!converted) return nullptr;
  }
  // Each call returns a copy with its own pts, so a receiver that changes its frame leaves the
  // cached one alone.
  auto frame = AllocateI420(size, pts);
  std::ranges::copy(converted->bytes(), frame->data());
  return frame;
}

}  // namespace avcore
