/*
 * Keeps one frame's source pixels by pointer and turns them into packed R, G, B the first time a
 * reader asks. EnsureRgb takes a buffer from a shelf shared by the whole process, has the virtual
 * ConvertToRgb fill it, and sets converted_, after which GetData and GetPixelFormat answer with
 * the converted pixels. Those fields are guarded by rgb_mutex_, while the source format and stride
 * stay on record so that the planes can still be read. The pixel-buffer subclass runs Reset first
 * and then points the base at its buffer. HeldForLater gives a reader on another thread pixels
 * that do not depend on the caller's memory.
 */
#include "vision/framework/alg_input.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <cstring>

#include "effects/base/log.h"

namespace bellis::algorithm {
namespace {

constexpr int kRgbBytes = 3;
constexpr uint8_t kRgbFormat = static_cast<uint8_t>(PixelFormat::kRgb8);

// The order of the angles does not matter: 90 against 0 gives a turn of 90 and 0 against 90 gives
// 270, both sideways.
bool IsQuarterTurn(int32_t a, int32_t b) { return IsSideways(TurnBetween(a, b)); }

// The Y plane, then the chroma of a 4:2:0 picture laid out in one block.
struct YuvLayout {
  const uint8_t* y;
  int y_stride;
  const uint8_t* chroma;  // U (I420) or the interleaved pair (NV12, NV21).
  // In bytes; for I420 it serves the U and the V plane alike.
  int chroma_stride;
  const uint8_t* v;  // I420 only.
};

// Finds the planes by arithmetic, so the block must have no gap between them. An I420 picture of 6
// x 4 with stride 8 has chroma rows of 4 bytes, U at offset 8 * 4 = 32 and V at 32 + 4 * 2 = 40. A
// stride of 0 means tight rows. Chroma sizes round up, so an odd last row or column keeps its
// sample.
YuvLayout BlockLayout(const uint8_t* data, int width, int height, int stride, bool planar) {
  const int y_stride = stride > 0 ? stride : width;
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  YuvLayout layout{data, y_stride, data + static_cast<size_t>(y_stride) * height, 0, nullptr};
  if (planar) {
    layout.chroma_stride = stride > 0 ? stride / 2 : chroma_width;
    layout.v = layout.chroma + static_cast<size_t>(layout.chroma_stride) * chroma_height;
  } else {
    // An interleaved row holds half as many samples across but two bytes for each, so it is as
    // long as a luma row.
    layout.chroma_stride = y_stride;
  }
  return layout;
}

// libyuv names byte orders from the little end: its "RAW" is R, G, B in memory. The YUV
// converters below write RAW by swapping the chroma planes of a BGR converter, as libyuv does.
bool YuvToRgb(PixelFormat format, const YuvLayout& in, bool full_range, uint8_t* rgb, int width,
              int height) {
  const int rgb_stride = width * kRgbBytes;
  const libyuv::YuvConstants* swapped =
      full_range ? &libyuv::kYvuJPEGConstants : &libyuv::kYvuI601Constants;
  // The RGB24 converters write B, G, R. Handing them V where they expect U, together with the
  // mirrored constants, exchanges blue and red and so yields R, G, B. Planes and constants must be
  // swapped together: with one of them alone, chroma would meet the wrong coefficients.
  switch (format) {
    case PixelFormat::kNv12:
      return libyuv::NV21ToRGB24Matrix(in.y, in.y_stride, in.chroma, in.chroma_stride, rgb,
                                       rgb_stride, swapped, width, height) == 0;
    case PixelFormat::kNv21:
      return libyuv::NV12ToRGB24Matrix(in.y, in.y_stride, in.chroma, in.chroma_stride, rgb,
                                       rgb_stride, swapped, width, height) == 0;
    case PixelFormat::kI420:
      return libyuv::I420ToRGB24Matrix(in.y, in.y_stride, in.v, in.chroma_stride, in.chroma,
                                       in.chroma_stride, rgb, rgb_stride, swapped, width,
                                       height) == 0;
    default:
      return false;
  }
}

// Four-byte pixels to R, G, B: BGRA through libyuv's ARGB (B, G, R, A in memory) to RAW; RGBA by
// keeping the first three bytes, which is what its ARGB-to-RGB24 does.
bool QuadToRgb(PixelFormat format, const uint8_t* data, int stride, uint8_t* rgb, int width,
               int height) {
  const int in_stride = stride > 0 ? stride : width * 4;
  const int rgb_stride = width * kRgbBytes;
  if (format == PixelFormat::kBgra8) {
    return libyuv::ARGBToRAW(data, in_stride, rgb, rgb_stride, width, height) == 0;
  }
  if (format == PixelFormat::kRgba8) {
    return libyuv::ARGBToRGB24(data, in_stride, rgb, rgb_stride, width, height) == 0;
  }
  return false;
}

// Frames of one size follow each other, each with an input of its own: their RGB buffers are
// handed on rather than freed, so a steady stream allocates none.
class RgbBufferShelf {
 public:
  static RgbBufferShelf& Get() {
    static auto* shelf = new RgbBufferShelf;  // Outlives inputs released at exit.
    return *shelf;
  }
  // Hands out the buffer given back last. Its old bytes are not cleared, so the caller must write
  // all of it. The resize runs after the lock is released, so an allocation does not hold up other
  // threads.
  std::vector<uint8_t> Take(size_t bytes) {
    std::vector<uint8_t> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!buffers_.empty()) {
        buffer = std::move(buffers_.back());
        buffers_.pop_back();
      }
    }
    buffer.resize(bytes);
    return buffer;
  }
  void Give(std::vector<uint8_t> buffer) {
    // Inputs that were not converted give back an empty vector; keeping it would use up one of the
    // few places without saving an allocation.
    if (buffer.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    // With kKept buffers already on the shelf, this one is freed along with the parameter, which
    // bounds the idle memory.
    if (buffers_.size() < kKept) buffers_.push_back(std::move(buffer));
  }

 private:
  static constexpr size_t kKept = 4;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> buffers_;
};

}  // namespace

// Walks the turned picture and fetches each pixel from its source. A turn of 0 has no case here
// and must be handled by the caller. `stride` must be the real byte count, since the 0 that
// GetStride uses for tight rows would read the first row over and over. `out` must not be the
// vector behind `rgb`, as the resize may move it.
SSize TurnRgbClockwise(const uint8_t* rgb, SSize size, int32_t stride, int32_t turn,
                       std::vector<uint8_t>& out) {
  const int w = size.width, h = size.height;
  const bool sideways = IsSideways(turn);
  const int tw = sideways ? h : w, th = sideways ? w : h;
  out.resize(static_cast<size_t>(tw) * th * 3);
  // Turned pixel (u, v) comes from (v, h - 1 - u) for 90, (w - 1 - u, h - 1 - v) for 180 and
  // (w - 1 - v, u) for 270.
  for (int v = 0; v < th; ++v) {
    uint8_t* row = out.data() + static_cast<size_t>(v) * tw * 3;
    for (int u = 0; u < tw; ++u) {
      // For a picture of 2 x 3 turned by 90, the target is 3 x 2 and its pixel (0, 0) comes from
      // (0, 2), the bottom left corner. Turned by 270 it comes from (1, 0), the top right corner.
      const int x = turn == 90 ? v : w - 1 - (turn == 180 ? u : v);
      const int y = turn == 270 ? u : h - 1 - (turn == 180 ? v : u);
      std::memcpy(row + 3 * u, rgb + static_cast<size_t>(y) * stride + 3 * x, 3);
    }
  }
  return {tw, th, 0};
}

// Speed and brightness are stored even when `exif` is not valid, so readers must check
// GetExifPresent before they use them.
void AlgInput::SetCameraExif(const CameraExif& exif, float brightness) {
  exif_present_ = exif.valid ? 1 : 0;
  iso_speed_ = exif.isoSpeed;
  brightness_ = brightness;
}

AlgInputData::AlgInputData(const uint8_t* data, SSize size, uint8_t pixel_format, uint16_t stride,
                           int32_t input_angle, float scale_to_render, int32_t output_angle,
                           uint64_t flip_axis, int32_t position_to_render) {
  Reset(data, size, pixel_format, stride, input_angle, scale_to_render, output_angle, flip_axis,
        position_to_render);
}

// Needs sole use of the input: pointers that GetData gave out earlier end here, because the
// converted buffer goes back to the shelf and may be filled for another frame.
void AlgInputData::Reset(const uint8_t* data, SSize size, uint8_t pixel_format, uint16_t stride,
                         int32_t input_angle, float scale_to_render, int32_t output_angle,
                         uint64_t flip_axis, int32_t position_to_render) {
  {
    std::lock_guard lock(rgb_mutex_);
    data_ = data;
    size_ = {size.width, size.height, 0};
    pixel_format_ = pixel_format;
    stride_ = source_stride_ = stride;
    input_angle_ = input_angle;
    scale_to_render_ = scale_to_render;
    output_angle_ = output_angle;
    flip_axis_ = flip_axis;
    position_to_render_ = position_to_render;
    frame_number_ = -1;
    if (!rgb_.empty()) RgbBufferShelf::Get().Give(std::move(rgb_));
    // A moved-from vector has no guaranteed content; clearing it makes the emptiness certain.
    rgb_.clear();
    // Makes the next EnsureRgb convert the new source instead of reporting the previous frame's
    // result.
    converted_ = false;
  }
  // Clears the exposure of the previous frame, so values for the new one must be set after Reset.
  SetCameraExif({}, 0.0f);
  SetBaseInputAngle(input_angle);
  SetBaseOutputAngle(output_angle);
  SetBaseFlipAxis(flip_axis);
}

// The source bytes are not freed, as they belong to the caller.
AlgInputData::~AlgInputData() { RgbBufferShelf::Get().Give(std::move(rgb_)); }

// Follows the working angles, so the result can change after SetInputAngle or SetOutputAngle. A
// 640 x 480 frame with angles 90 and 0 gives 480 x 640; with 90 and 270 the turn is 180 and the
// size stays.
SSize AlgInputData::GetUprightSize() const {
  if (IsQuarterTurn(input_angle_, output_angle_)) return {size_.height, size_.width, 0};
  return {size_.width, size_.height, 0};
}

uint8_t AlgInputData::GetPixelFormat() const {
  std::lock_guard lock(rgb_mutex_);
  return converted_ ? static_cast<uint8_t>(PixelFormat::kRgb8) : pixel_format_;
}

// The pointer stays good after the lock is released, because converted pixels are not touched
// again until Reset or destruction. Call EnsureRgb first: a conversion on another thread between
// GetPixelFormat and GetData would make the two answers disagree.
const uint8_t* AlgInputData::GetData() const {
  std::lock_guard lock(rgb_mutex_);
  return converted_ ? rgb_.data() : data_;
}

// Leaves converted_ and rgb_ alone, so it belongs right after Reset; on a converted input GetData
// would go on returning the old picture. The stride is 32 bits wide here: a row of 16384 four-byte
// pixels takes 65536 bytes, one more than the uint16_t of Reset can hold.
void AlgInputData::SetSource(const uint8_t* data, uint8_t pixel_format, int32_t stride) {
  std::lock_guard lock(rgb_mutex_);
  data_ = data;
  pixel_format_ = pixel_format;
  stride_ = source_stride_ = stride;
}

bool AlgInputData::OwnsConvertedPixels() const {
  // A YUV source is still read in place by the algorithms that take its planes.
  const auto format = static_cast<PixelFormat>(pixel_format_);
  // pixel_format_ still names the source after a conversion. An RGB source does not count either,
  // since EnsureRgb leaves it in the caller's memory.
  return format == PixelFormat::kRgba8 || format == PixelFormat::kBgra8;
}

SharedRef<AlgInputData> AlgInputData::HeldForLater() {
  if (!EnsureRgb()) return nullptr;
  if (OwnsConvertedPixels()) {
    std::lock_guard lock(rgb_mutex_);
    if (converted_) return SharedRef<AlgInputData>(this);
  }
  // The copy is a plain AlgInputData without a source pointer, whatever the class of this input,
  // and its format is RGB, so its GetYuvPlanes returns false.
  auto held =
      MakeRef<AlgInputData>(GetEngine(), nullptr, size_, kRgbFormat, 0, input_angle_,
                            scale_to_render_, output_angle_, flip_axis_, position_to_render_);
  held->SetCameraExif({GetExifPresent() != 0, GetIsoSpeed()}, GetBrightness());
  // The constructor filled the base values from the working angles, which may have been rewritten
  // since the frame came in; these calls put the original ones back.
  held->SetBaseInputAngle(GetBaseInputAngle());
  held->SetBaseOutputAngle(GetBaseOutputAngle());
  held->SetBaseFlipAxis(GetBaseFlipAxis());
  held->SetFrameNumber(GetFrameNumber());
  const uint8_t* pixels = GetData();
  // An RGB source may have padded rows. At width 638 a row has 1914 bytes; with a stride of 1920
  // the loop skips the 6 spare bytes and packs the copy.
  const int32_t stride = GetStride() > 0 ? GetStride() : size_.width * kRgbBytes;
  const size_t row = static_cast<size_t>(size_.width) * kRgbBytes;
  std::vector<uint8_t> copy = RgbBufferShelf::Get().Take(row * size_.height);
  for (int y = 0; y < size_.height; ++y) {
    std::memcpy(copy.data() + row * y, pixels + static_cast<size_t>(stride) * y, row);
  }
  std::lock_guard lock(held->rgb_mutex_);
  held->rgb_ = std::move(copy);
  // With this set, EnsureRgb on the copy succeeds at once; otherwise it would see an RGB input
  // with null data and return false.
  held->converted_ = true;
  return held;
}

// Holds the lock for the whole conversion, so a second thread waits and then finds the work done.
// The mutex is not recursive: a ConvertToRgb override must not call GetData, GetPixelFormat or the
// base GetYuvPlanes.
bool AlgInputData::EnsureRgb() {
  std::lock_guard lock(rgb_mutex_);
  if (converted_) return true;
  // RGB input is used where it lies and keeps its stride, so readers must still honour GetStride.
  if (pixel_format_ == static_cast<uint8_t>(PixelFormat::kRgb8)) return data_ != nullptr;
  if (size_.IsEmpty() || size_.width > platform::PixelBuffer::kMaxDimension ||
      size_.height > platform::PixelBuffer::kMaxDimension) {
    return false;
  }
  rgb_ = RgbBufferShelf::Get().Take(static_cast<size_t>(size_.width) * size_.height * kRgbBytes);
  if (!ConvertToRgb(rgb_.data())) {
    BELLIS_LOGW("AlgInputData::EnsureRgb cannot convert pixel format %d", pixel_format_);
    // The input is left as it was before the call, and a later call tries again.
    RgbBufferShelf::Get().Give(std::move(rgb_));
    rgb_.clear();
    return false;
  }
  converted_ = true;
  // The converted rows are tight. source_stride_ keeps the caller's value, which GetYuvPlanes
  // still needs.
  stride_ = 0;
  return true;
}

// Runs under the lock of EnsureRgb before converted_ is set, so stride_ is still that of the
// source.
bool AlgInputData::ConvertToRgb(uint8_t* rgb) const {
  if (data_ == nullptr) return false;
  const auto format = static_cast<PixelFormat>(pixel_format_);
  const int width = size_.width;
  const int height = size_.height;
  switch (format) {
    case PixelFormat::kBgra8:
    case PixelFormat::kRgba8:
      return QuadToRgb(format, data_, stride_, rgb, width, height);
    case PixelFormat::kNv12:
    case PixelFormat::kNv21:
    case PixelFormat::kI420: {
      // CPU bytes carry no range; camera frames are video range.
      const YuvLayout layout =
          BlockLayout(data_, width, height, stride_, format == PixelFormat::kI420);
      return YuvToRgb(format, layout, false, rgb, width, height);
    }
    default:
      return false;
  }
}

bool AlgInputData::GetYuvPlanes(YuvPlanes* planes) const {
  std::lock_guard lock(rgb_mutex_);
  const auto format = static_cast<PixelFormat>(pixel_format_);
  // NV21 is refused although EnsureRgb converts it: YuvPlanes promises U before V in each pair.
  if (data_ == nullptr || size_.IsEmpty() ||
      (format != PixelFormat::kNv12 && format != PixelFormat::kI420)) {
    return false;
  }
  const bool planar = format == PixelFormat::kI420;
  // stride_ would be 0 after a conversion and misplace the chroma of padded frames: at 640 x 480
  // with stride 704 it starts at byte 337920, not at 307200.
  const YuvLayout layout = BlockLayout(data_, size_.width, size_.height, source_stride_, planar);
  *planes = YuvPlanes{format,
                      {layout.y, layout.chroma, layout.v},
                      {layout.y_stride, layout.chroma_stride, planar ? layout.chroma_stride : 0},
                      false};  // CPU bytes carry no range; camera frames are video range
  return true;
}

namespace {

// Both NV12 ranges become one code, so callers that need the range must ask the buffer itself.
PixelFormat BufferFormat(const platform::PixelBuffer& buffer) {
  switch (buffer.format()) {
    case platform::PixelFormat::kBgra:
      return PixelFormat::kBgra8;
    case platform::PixelFormat::kRgba:
      return PixelFormat::kRgba8;
    case platform::PixelFormat::kNv12FullRange:
    case platform::PixelFormat::kNv12VideoRange:
      return PixelFormat::kNv12;
    case platform::PixelFormat::kI420:
      return PixelFormat::kI420;
  }
  return PixelFormat::kUnknown;
}

SSize BufferSize(const platform::PixelBufferRef& buffer) {
  if (!buffer) return {};
  return {buffer->width(), buffer->height(), 0};
}

}  // namespace

// The base starts with no pixels, as buffer_ does not exist until the base is built; TakeBuffer
// then supplies them. The size is read from `buffer` before the body moves it away.
AlgInputDataPixelBuffer::AlgInputDataPixelBuffer(platform::PixelBufferRef buffer,
                                                 int32_t input_angle, int32_t output_angle,
                                                 uint64_t flip_axis)
    : AlgInputData(nullptr, BufferSize(buffer), 0, 0, input_angle, 0.0f, output_angle, flip_axis,
                   0) {
  TakeBuffer(std::move(buffer));
}

void AlgInputDataPixelBuffer::Reuse(platform::PixelBufferRef buffer, int32_t input_angle,
                                    int32_t output_angle, uint64_t flip_axis) {
  // Must come before TakeBuffer, since it clears the source and the exposure that TakeBuffer sets.
  Reset(nullptr, BufferSize(buffer), 0, 0, input_angle, 0.0f, output_angle, flip_axis, 0);
  TakeBuffer(std::move(buffer));
}

void AlgInputDataPixelBuffer::TakeBuffer(platform::PixelBufferRef buffer) {
  // Drops the reference to the previous buffer. A null buffer leaves the input without pixels, as
  // Reset set it up.
  buffer_ = std::move(buffer);
  if (!buffer_) return;
  SetSource(buffer_->data(0), static_cast<uint8_t>(BufferFormat(*buffer_)), buffer_->stride(0));
  // A buffer without exposure keeps the cleared values, which read as not present.
  if (const auto& exposure = buffer_->exposure()) {
    SetCameraExif({true, exposure->iso_speed}, exposure->brightness);
  }
}

// Takes addresses and strides from the buffer, so the planes need not lie in one block. It needs
// no lock because conversion does not change buffer_; the pointers hold as long as the input keeps
// this buffer.
bool AlgInputDataPixelBuffer::GetYuvPlanes(YuvPlanes* planes) const {
  if (!buffer_ || buffer_->width() < 1 || buffer_->height() < 1) return false;
  const PixelFormat format = BufferFormat(*buffer_);
  if (format != PixelFormat::kNv12 && format != PixelFormat::kI420) return false;
  const bool planar = format == PixelFormat::kI420;
  *planes = YuvPlanes{format,
                      {buffer_->data(0), buffer_->data(1), planar ? buffer_->data(2) : nullptr},
                      {buffer_->stride(0), buffer_->stride(1), planar ? buffer_->stride(2) : 0},
                      buffer_->format() == platform::PixelFormat::kNv12FullRange};
  return true;
}

// Reads the buffer instead of the base's data_, because chroma planes cannot be derived from the
// first plane's address here.
bool AlgInputDataPixelBuffer::ConvertToRgb(uint8_t* rgb) const {
  if (!buffer_) return false;
  const PixelFormat format = BufferFormat(*buffer_);
  const int width = buffer_->width();
  const int height = buffer_->height();
  switch (format) {
    case PixelFormat::kBgra8:
    case PixelFormat::kRgba8:
      return QuadToRgb(format, buffer_->data(0), buffer_->stride(0), rgb, width, height);
    case PixelFormat::kNv12:
    case PixelFormat::kI420: {
      const bool planar = format == PixelFormat::kI420;
      const YuvLayout layout{buffer_->data(0), buffer_->stride(0), buffer_->data(1),
                             buffer_->stride(1), planar ? buffer_->data(2) : nullptr};
      // Only NV12 says its range; I420 pictures are video range.
      const bool full_range = buffer_->format() == platform::PixelFormat::kNv12FullRange;
      return YuvToRgb(format, layout, full_range, rgb, width, height);
    }
    default:
      return false;
  }
}

}  // namespace bellis::algorithm
