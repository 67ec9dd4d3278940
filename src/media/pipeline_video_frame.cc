#include "media/pipeline_video_frame.h"

#include <numeric>
#include <utility>

namespace wend {
namespace {

using avcore::ImageFormat;
using avcore::PlaneStrides;
using avcore::PluginDataType;

int TotalSize(ImageFormat format, const PlaneStrides& strides, int height) {
  const avcore::PlaneSizes sizes = avcore::ComputePlaneSizes(format, strides, height);
  return std::accumulate(sizes.begin(), sizes.end(), 0);
}

// Converters touch a whole last chroma row where the plane sizes count half of one, so the block
// has room for the next even height.
avbase::MallocBytes AllocatePlanes(ImageFormat format, const PlaneStrides& strides, int height) {
  return avbase::AllocateBytes(TotalSize(format, strides, height + height % 2));
}

}  // namespace

MediaFrame::MediaFrame(avbase::MallocBytes data, int length, PluginDataType type, int64_t pts,
                       platform::PixelBufferRef pixel_buffer)
    : PluginData(type),
      data_holder_(std::move(data)),
      length_(data_holder_ ? length : 0),
      pixel_buffer_(std::move(pixel_buffer)),
      pts_(pts) {}

VideoFrame::VideoFrame(int width, int height, const PlaneStrides& strides, ImageFormat format,
                       int64_t pts, int rotation)
    : VideoFrame(AllocatePlanes(format, strides, height), TotalSize(format, strides, height), width,
                 height, strides, format, pts, rotation) {}

VideoFrame::VideoFrame(avbase::MallocBytes data, int length, int width, int height,
                       const PlaneStrides& strides, ImageFormat format, int64_t pts, int rotation)
    : MediaFrame(std::move(data), length, PluginDataType::kVideoFrame, pts),
      format_(format),
      width_(width),
      height_(height),
      rotation_(rotation),
      strides_(strides) {}

VideoFrame::VideoFrame(platform::PixelBufferRef pixel_buffer, int width, int height,
                       ImageFormat format, const PlaneStrides& strides, int64_t pts, int rotation)
    : MediaFrame(nullptr, 0, PluginDataType::kVideoFrame, pts, std::move(pixel_buffer)),
      format_(format),
      width_(width),
      height_(height),
      rotation_(rotation),
      strides_(strides) {}

VideoFrame::VideoFrame(uint32_t texture_id, int width, int height, ImageFormat format, int64_t pts)
    : MediaFrame(nullptr, 0, PluginDataType::kVideoFrame, pts),
      format_(format),
      width_(width),
      height_(height),
      strides_{width, 0, 0, 0},
      texture_id_(texture_id) {}

uint8_t* VideoFrame::plane(int index) const {
  if (index < 0 || index >= avcore::kMaxPlanes || plane_sizes_[index] <= 0) return nullptr;
  const int offset = std::accumulate(plane_sizes_.begin(), plane_sizes_.begin() + index, 0);
  return offset < length() ? data() + offset : nullptr;
}

}  // namespace wend
