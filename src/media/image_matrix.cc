#include "media/image_matrix.h"

#include <libyuv.h>

#include <iterator>
#include <utility>

#include "base/logging.h"

namespace avcore {
namespace {

constexpr char kTag[] = "ImageMatrix";
constexpr int kMaxDimension = 16384;

// By format number.
constexpr uint32_t kFourccs[] = {libyuv::FOURCC_BGR3, libyuv::FOURCC_RGB3, libyuv::FOURCC_BGRA,
                                 libyuv::FOURCC_ARGB, libyuv::FOURCC_ABGR, libyuv::FOURCC_I420,
                                 libyuv::FOURCC_YV12, libyuv::FOURCC_NV21, libyuv::FOURCC_NV12,
                                 libyuv::FOURCC_I420, libyuv::FOURCC_NV21, libyuv::FOURCC_YU24,
                                 libyuv::FOURCC_YU24};

constexpr int Half(int size) { return (size + 1) / 2; }

// 0 for a planar format.
int PackedPixelBytes(ImageFormat format) {
  if (format == ImageFormat::kBgr || format == ImageFormat::kRgb) return 3;
  return format >= ImageFormat::kArgb && format <= ImageFormat::kRgba ? 4 : 0;
}

bool IsFullChroma(ImageFormat format) {
  return format == ImageFormat::kI444 || format == ImageFormat::kJ444;
}

size_t I420Bytes(int stride, int height) {
  return size_t{1} * stride * height + size_t{2} * Half(stride) * Half(height);
}

// An I420 picture in somebody's memory.
struct I420 {
  I420(uint8_t* memory, int width, int height, int stride)
      : width(width),
        height(height),
        y_stride(stride),
        uv_stride(Half(stride)),
        y(memory),
        u(y + size_t{1} * stride * height),
        v(u + size_t{1} * uv_stride * Half(height)) {}
  I420(std::vector<uint8_t>& memory, int width, int height)
      : I420(memory.data(), width, height, width) {}

  int width;
  int height;
  int y_stride;
  int uv_stride;
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
};

// Calls a libyuv function of the form (source planes, destination planes, ...).
int BetweenI420(auto function, const I420& from, const I420& to, auto... rest) {
  return function(from.y, from.y_stride, from.u, from.uv_stride, from.v, from.uv_stride, to.y,
                  to.y_stride, to.u, to.uv_stride, to.v, to.uv_stride, rest...);
}

int Scale(const I420& from, const I420& to) {
  return libyuv::I420Scale(from.y, from.y_stride, from.u, from.uv_stride, from.v, from.uv_stride,
                           from.width, from.height, to.y, to.y_stride, to.u, to.uv_stride, to.v,
                           to.uv_stride, to.width, to.height, libyuv::kFilterBox);
}

int Export(const I420& from, ImageFormat format, int fourcc, int stride, uint8_t* destination) {
  const auto call = [&](auto function, auto... rest) {
    return function(from.y, from.y_stride, from.u, from.uv_stride, from.v, from.uv_stride, rest...);
  };
  if (const int pixel_bytes = PackedPixelBytes(format); pixel_bytes != 0) {
    return call(libyuv::ConvertFromI420, destination, stride * pixel_bytes, from.width, from.height,
                static_cast<uint32_t>(fourcc));
  }
  const size_t luma_bytes = size_t{1} * stride * from.height;
  if (IsFullChroma(format)) {
    return call(libyuv::I420ToI444, destination, stride, destination + luma_bytes, stride,
                destination + 2 * luma_bytes, stride, from.width, from.height);
  }
  if (fourcc == libyuv::FOURCC_NV12 || fourcc == libyuv::FOURCC_NV21) {
    return call(fourcc == libyuv::FOURCC_NV12 ? libyuv::I420ToNV12 : libyuv::I420ToNV21,
                destination, stride, destination + luma_bytes, 2 * Half(stride), from.width,
                from.height);
  }
  I420 to(destination, from.width, from.height, stride);
  if (format == ImageFormat::kYv12) std::swap(to.u, to.v);
  return BetweenI420(libyuv::I420Copy, from, to, from.width, from.height);
}

}  // namespace

void ImageMatrix::FormatFourcc(ImageFormat format, int* fourcc) {
  const auto number = static_cast<int>(format);
  const bool known = number >= 0 && number < std::ssize(kFourccs);
  if (!known) NEXO_LOGF(LS_DEBUG, kTag, "not support foramt %d", number);
  *fourcc = known ? static_cast<int>(kFourccs[number]) : -1;
}

ImageMatrix::Layout ImageMatrix::Layout::Of(int width, int height, ImageFormat format,
                                            int alignment) {
  Layout layout{.width = width, .height = height, .format = format};
  FormatFourcc(format, &layout.fourcc);
  if (width <= kMaxDimension && alignment > 0 && alignment <= kMaxDimension) {
    layout.stride = (width + alignment - 1) / alignment * alignment;
  }
  return layout;
}

bool ImageMatrix::Layout::IsValid() const {
  return fourcc != -1 && width > 0 && stride >= width && height > 0 && height <= kMaxDimension;
}

size_t ImageMatrix::Layout::ByteCount() const {
  if (!IsValid()) return 0;
  const size_t pixel_bytes = IsFullChroma(format) ? 3 : PackedPixelBytes(format);
  return pixel_bytes != 0 ? pixel_bytes * stride * height : I420Bytes(stride, height);
}

void ImageMatrix::SetSource(int width, int height, ImageFormat format, int alignment) {
  source_ = Layout::Of(width, height, format, alignment);
  ready_ = false;
}

void ImageMatrix::SetOutput(int width, int height, ImageFormat format, int alignment) {
  NEXO_LOGF(LS_DEBUG, kTag, "out pix %d", static_cast<int>(format));
  output_ = Layout::Of(width, height, format, alignment);
  ready_ = false;
}

void ImageMatrix::UpdateCrop(int rotation, int x, int y, int width, int height) {
  rotation_ = rotation;
  crop_ = {x, y, width, height};
  ready_ = false;
}

void ImageMatrix::SetMirror(bool mirror) {
  mirror_ = mirror;
  ready_ = false;
}

ImageMatrix::Rect ImageMatrix::TurnedSource() const {
  const bool sideways = rotation_ == 90 || rotation_ == 270;
  return {0, 0, sideways ? source_.height : source_.width,
          sideways ? source_.width : source_.height};
}

ImageMatrix::Rect ImageMatrix::TurnedCrop() const {
  return crop_.width == 0 && crop_.height == 0 ? TurnedSource() : crop_;
}

bool ImageMatrix::CropFits() const {
  const auto [x, y, width, height] = TurnedCrop();
  const Rect whole = TurnedSource();
  return rotation_ >= 0 && rotation_ < 360 && rotation_ % 90 == 0 && x >= 0 && y >= 0 &&
         width > 0 && height > 0 && width <= whole.width - x && height <= whole.height - y;
}

ImageMatrix::Rect ImageMatrix::CropInSource() const {
  const auto [x, y, width, height] = TurnedCrop();
  const int right = TurnedSource().width - x - width;
  const int bottom = TurnedSource().height - y - height;
  Rect crop = {x, y, width, height};
  if (rotation_ == 90) crop = {y, right, height, width};
  if (rotation_ == 180) crop = {right, bottom, width, height};
  if (rotation_ == 270) crop = {bottom, x, height, width};
  if (PackedPixelBytes(source_.format) == 0 && !IsFullChroma(source_.format)) {
    // The corner must not split the pixels that share a chroma sample.
    crop.x &= ~1;
    crop.y &= ~1;
  }
  return crop;
}

int ImageMatrix::SetInput() {
  const Rect crop = TurnedCrop();
  ready_ = source_.IsValid() && output_.IsValid() && CropFits();
  if (!ready_) {
    NEXO_LOGF(LS_ERROR, kTag,
              "src_width %d, dst_width %d crop_width %d mSrcPixFormat %d mdstPixFormt %d",
              source_.width, output_.width, crop.width, source_.fourcc, output_.fourcc);
    return -1;
  }
  const bool scales = crop.width != output_.width || crop.height != output_.height;
  cropped_.resize(I420Bytes(crop.width, crop.height));
  mirrored_.resize(mirror_ ? cropped_.size() : 0);
  scaled_.resize(scales ? I420Bytes(output_.width, output_.height) : 0);
  return 0;
}

int ImageMatrix::Convert(std::span<const uint8_t> source, std::span<uint8_t> destination) {
  const bool fits = ready_ && source.size() >= source_size() && destination.size() >= output_size();
  const Rect turned = TurnedCrop();
  if (!fits || !CropAndTurn(source)) {
    NEXO_LOGF(LS_ERROR, kTag, "convert packet failed");
    return -1;
  }
  I420 picture(cropped_, turned.width, turned.height);
  if (mirror_) {
    const I420 mirrored(mirrored_, turned.width, turned.height);
    if (BetweenI420(libyuv::I420Mirror, picture, mirrored, turned.width, turned.height) != 0) {
      NEXO_LOGF(LS_ERROR, kTag, "mirror packet failed");
      return -1;
    }
    picture = mirrored;
  }
  const I420 result = scaled_.empty() ? picture : I420(scaled_, output_.width, output_.height);
  if ((!scaled_.empty() && Scale(picture, result) != 0) ||
      Export(result, output_.format, output_.fourcc, output_.stride, destination.data()) != 0) {
    NEXO_LOGF(LS_ERROR, kTag, "failed to convert to format %d", static_cast<int>(output_.format));
    return -1;
  }
  return 0;
}

bool ImageMatrix::CropAndTurn(std::span<const uint8_t> source) {
  const Rect crop = CropInSource();
  const I420 to(cropped_, TurnedCrop().width, TurnedCrop().height);
  return libyuv::ConvertToI420(source.data(), source.size(), to.y, to.y_stride, to.u, to.uv_stride,
                               to.v, to.uv_stride, crop.x, crop.y, source_.stride, source_.height,
                               crop.width, crop.height,
                               static_cast<libyuv::RotationMode>(rotation_),
                               static_cast<uint32_t>(source_.fourcc)) == 0;
}

}  // namespace avcore
