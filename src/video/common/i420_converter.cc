/*
 * Turns a frame, held in a pixel buffer or in plain memory, into an I420 picture of even size.
 * Both kinds of storage are first described by one struct of format, range and byte strides, so
 * that a single switch can pick the libyuv conversion. I420 and YV12 skip that step and keep their
 * source planes; other formats are written to the converter's own buffer, which the next
 * conversion overwrites.
 */
#include "video/common/i420_converter.h"

#include <libyuv/convert.h>

#include <array>
#include <utility>

#include "platform/yuv_range.h"

namespace avcore {
namespace {

using Planes = avbase::VideoFrame::Planes;

// A picture in either kind of storage, with its strides in bytes.
struct Source {
  ImageFormat format = ImageFormat::kNone;
  bool full_range = false;
  Planes planes;
};

Source SourceOf(const platform::PixelBuffer& buffer) {
  using enum platform::PixelFormat;
  // A buffer that is neither BGRA nor I420 is read as NV12, whose two ranges differ in the flag
  // alone.
  return {buffer.format() == kBgra   ? ImageFormat::kBgra
          : buffer.format() == kI420 ? ImageFormat::kI420
                                     : ImageFormat::kNv12,
          buffer.format() == kNv12FullRange,
          {buffer.data(0),
           buffer.data(1),
           buffer.data(2),
           {buffer.stride(0), buffer.stride(1), buffer.stride(2)}}};
}

Source SourceOf(const wend::VideoFrame& frame) {
  using enum ImageFormat;
  if (frame.pixel_buffer()) return SourceOf(*frame.pixel_buffer());
  // The empty source has format `kNone`, which `ToI420` refuses, so `Convert` returns null.
  if (frame.data() == nullptr) return {};

  const ImageFormat format = frame.format();
  Source source = {format,
                   format == kJ420 || format == kJ420sp || format == kJ444,
                   {frame.plane(0), frame.plane(1), frame.plane(2), frame.strides()}};
  // A kBgra stride of 1280 pixels becomes 5120 bytes. Planar formats are multiplied by 1 and stay
  // as they are.
  source.planes.strides[0] *= BytesPerPixel(format);  // A packed frame counts it in pixels.
  // YV12 differs from I420 just in storing V before U, so swapping the two pointers saves a
  // conversion.
  if (format == kYv12) {
    source.format = kI420;
    std::swap(source.planes.u, source.planes.v);
  }
  return source;
}

// Returns 0 on success.
int ToI420(const Source& source, const Planes& to, int width, int height) {
  const Planes& from = source.planes;
  // Appends the destination planes and the size, which the libyuv functions used here take last,
  // to whatever inputs the layout needs.
  const auto convert = [&](auto function, auto... input) {
    return function(input..., to.y, to.strides[0], to.u, to.strides[1], to.v, to.strides[2], width,
                    height);
  };
  const auto packed = [&](auto function) { return convert(function, from.y, from.strides[0]); };
  const auto semi_planar = [&](auto function) {
    return convert(function, from.y, from.strides[0], from.u, from.strides[1]);
  };
  const auto planar = [&](auto function) {
    return convert(function, from.y, from.strides[0], from.u, from.strides[1], from.v,
                   from.strides[2]);
  };
  // libyuv names packed formats by their order in a little-endian word.
  switch (source.format) {
    case ImageFormat::kBgr:
      return packed(libyuv::RGB24ToI420);
    case ImageFormat::kRgb:
      return packed(libyuv::RAWToI420);
    case ImageFormat::kArgb:
      return packed(libyuv::BGRAToI420);
    case ImageFormat::kBgra:
      return packed(libyuv::ARGBToI420);
    case ImageFormat::kRgba:
      return packed(libyuv::ABGRToI420);
    case ImageFormat::kNv12:
      return semi_planar(libyuv::NV12ToI420);
    case ImageFormat::kNv21:
    case ImageFormat::kJ420sp:
      return semi_planar(libyuv::NV21ToI420);
    case ImageFormat::kJ420:
      // Already planar, but copied so that the range can be compressed in the converter's buffer
      // and not in the frame's own bytes.
      return planar(libyuv::I420Copy);
    case ImageFormat::kI444:
    case ImageFormat::kJ444:
      return planar(libyuv::I444ToI420);
    default:
      return -1;
  }
}

}  // namespace

int BytesPerPixel(ImageFormat format) {
  switch (format) {
    case ImageFormat::kBgr:
    case ImageFormat::kRgb:
      return 3;
    case ImageFormat::kArgb:
    case ImageFormat::kBgra:
    case ImageFormat::kRgba:
    case ImageFormat::kPacked32:
      return 4;
    default:
      return 1;
  }
}

std::shared_ptr<avbase::VideoFrame> I420Converter::Convert(const wend::VideoFrame& frame) {
  // Clearing the lowest bit crops an odd last column or row, as 4:2:0 chroma covers pixels in
  // pairs: 1281 becomes 1280, and 1 becomes 0, which is refused.
  const int width = frame.width() & ~1;
  const int height = frame.height() & ~1;
  if (width <= 0 || height <= 0) return nullptr;
  const Source source = SourceOf(frame);

  Planes planes = source.planes;
  if (source.format != ImageFormat::kI420) {
    const size_t luma_bytes = static_cast<size_t>(width) * height;
    converted_.resize(luma_bytes * 3 / 2);
    const std::span<uint8_t> luma = std::span(converted_).first(luma_bytes);
    const std::span<uint8_t> chroma = std::span(converted_).subspan(luma_bytes);
    // U and V each take a quarter of the luma size: at 640x360 the chroma span has 115,200 bytes
    // and V starts at 57,600 within it.
    planes = {luma.data(), chroma.data(), &chroma[luma_bytes / 4], {width, width / 2, width / 2}};
    if (ToI420(source, planes, width, height) != 0) return nullptr;
    // Runs after the conversion, which leaves full-range values as they were for the same-matrix
    // planar and semi-planar formats.
    if (source.full_range) platform::CompressToVideoRange(luma, chroma);
  }

  auto picture = std::make_shared<avbase::VideoFrame>(nullptr, 0, planes, width, height,
                                                      avbase::PixelType::kI420, frame.rotation());
  picture->set_timestamp_us(frame.pts());
  picture->set_timestamp_ms(frame.pts() / 1000);
  picture->set_capture_timing({frame.capture_time_ms(), frame.render_begin_ms()});
  return picture;
}

}  // namespace avcore
