/*
 * Checks the application's raw frames, encoded frames, images and rects, and turns them into what
 * the pipeline takes. A raw frame is described first, with packed strides and its total size, and
 * then filled: packed RGB is copied, YUV becomes I420, and for the renderer rows are flipped or
 * samples expanded to full range. Pixel buffers are wrapped without a copy and carry their release
 * callback along. The conversions do no bounds checks of their own, so the matching check has to
 * run before them. The functions share no state beyond their arguments.
 */
#include "api/media_conversion.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "api/errors.h"
#include "base/byte_reader.h"
#include "core/time_helpers.h"
#include "platform/yuv_range.h"

namespace nexo::api {
namespace {

using enum NexoPixelFormat;

constexpr int kMaxSide = platform::PixelBuffer::kMaxDimension;
constexpr int kRgbaBytes = 4;

bool IsPacked(NexoPixelFormat format) { return format == kBgra || format == kRgba; }

// 360 and negative angles are refused, not wrapped round: 270 passes, -90 does not.
bool IsQuarterTurn(int degrees) { return degrees >= 0 && degrees < 360 && degrees % 90 == 0; }

int RowBytes(const NexoVideoFrame& frame, NexoPixelFormat format) {
  return IsPacked(format) ? frame.width * kRgbaBytes : frame.width;
}

// A stride of 0 stands for rows without padding. For planar formats the stride is that of the luma
// plane, from which the chroma strides are derived.
int StrideOf(const NexoVideoFrame& frame, NexoPixelFormat format) {
  return frame.stride != 0 ? frame.stride : RowBytes(frame, format);
}

// In 4:2:0 the chroma takes half as many bytes as the luma, whether interleaved in one plane or
// split over two. A stride of 640 and a height of 480 give 307,200 bytes of luma and 460,800 in
// all. The cast comes first so that the product is computed in size_t.
size_t PictureBytes(int stride, int height, NexoPixelFormat format) {
  const size_t first_plane = static_cast<size_t>(stride) * height;
  return IsPacked(format) ? first_plane : first_plane * 3 / 2;
}

// Rows of `width` samples, `stride` bytes apart, into `to` packed and in full range; luma or
// chroma as `luma` says.
void ExpandRows(const uint8_t* from, int stride, int width, int rows, bool luma, uint8_t* to) {
  const auto expand = [luma](std::span<const uint8_t> samples, std::span<uint8_t> into) {
    if (luma) {
      platform::ExpandToFullRange(samples, {}, into, {});
    } else {
      platform::ExpandToFullRange({}, samples, {}, into);
    }
  };
  const size_t row_bytes = static_cast<size_t>(width);
  // Without padding the rows lie end to end, so the plane is expanded in one call. Otherwise each
  // row goes alone, which keeps the padding from being read as samples and drops it from the
  // output.
  if (stride == width) {
    expand({from, row_bytes * rows}, {to, row_bytes * rows});
    return;
  }
  for (int row = 0; row < rows; ++row, from += stride, to += row_bytes) {
    expand({from, row_bytes}, {to, row_bytes});
  }
}

// An I420 picture into packed planes at `y` in full range, in one pass over it.
void ExpandI420(const NexoVideoFrame& frame, int stride, uint8_t* y) {
  const int width = frame.width;
  const int height = frame.height;
  const size_t luma_bytes = static_cast<size_t>(width) * height;
  const uint8_t* const luma = frame.data.data();
  const uint8_t* const u = luma + static_cast<size_t>(stride) * height;
  // Each chroma plane has half the stride and half the rows, so a quarter of the luma's bytes. The
  // offset holds only for the even strides and heights that CheckVideoFrame demands.
  const uint8_t* const v = u + static_cast<size_t>(stride) * height / 4;
  ExpandRows(luma, stride, width, height, true, y);
  ExpandRows(u, stride / 2, width / 2, height / 2, false, y + luma_bytes);
  // Luma plus one chroma plane is 5/4 of the luma: at 640 by 480 the V plane starts at byte
  // 384,000 of the output.
  ExpandRows(v, stride / 2, width / 2, height / 2, false, y + luma_bytes * 5 / 4);
}

void CopyToI420(const NexoVideoFrame& frame, NexoPixelFormat format, uint8_t* y) {
  const int width = frame.width;
  const int height = frame.height;
  const int stride = StrideOf(frame, format);
  const size_t luma_bytes = static_cast<size_t>(width) * height;
  uint8_t* const u = y + luma_bytes;
  uint8_t* const v = u + luma_bytes / 4;

  const uint8_t* const luma = frame.data.data();
  const uint8_t* const chroma = luma + static_cast<size_t>(stride) * height;
  // I420 has two chroma planes of half the stride. NV12 and NV21 have one interleaved plane with
  // the full stride, and differ only in which of U and V comes first.
  if (format == kI420) {
    const uint8_t* const second_chroma = chroma + static_cast<size_t>(stride) * height / 4;
    libyuv::I420Copy(luma, stride, chroma, stride / 2, second_chroma, stride / 2, y, width, u,
                     width / 2, v, width / 2, width, height);
  } else {
    // Whatever is not NV12 is taken for NV21 here, so packed formats must not arrive; FillCopy
    // deals with them earlier.
    const auto convert = format == kNv12 ? libyuv::NV12ToI420 : libyuv::NV21ToI420;
    convert(luma, stride, chroma, stride, y, width, u, width / 2, v, width / 2, width, height);
  }
}

// H.264's NAL unit types, as far as a picture's check needs them.
constexpr uint8_t kNalTypeMask = 0x1f;
constexpr uint8_t kFirstSlice = 1;
constexpr uint8_t kLastSlice = 5;  // An IDR slice.
constexpr uint8_t kSps = 7;
constexpr uint8_t kPps = 8;
constexpr size_t kLengthBytes = 4;

// The long code does not begin with the short one, as its third byte is 0, so both have to be
// compared. Data shorter than a code simply does not match it.
bool BeginsWithStartCode(std::span<const uint8_t> data) {
  constexpr std::array<uint8_t, 3> kShort = {0, 0, 1};
  constexpr std::array<uint8_t, 4> kLong = {0, 0, 0, 1};
  const auto begins_with = [data](std::span<const uint8_t> code) {
    return data.size() >= code.size() && std::ranges::equal(data.first(code.size()), code);
  };
  return begins_with(kShort) || begins_with(kLong);
}

// The types of a picture's NAL units: the first few, for its check and its refusal.
struct UnitTypes {
  static constexpr size_t kKept = 6;

  void Add(uint8_t header) {
    const uint8_t type = header & kNalTypeMask;
    // Only the first six types are stored, but `count` goes on, so that List can tell that some
    // were left out. The slice flag likewise covers units beyond the sixth: a header of 0x65 masks
    // to 5 and sets it.
    if (count < kKept) first[count] = type;
    ++count;
    slice |= type >= kFirstSlice && type <= kLastSlice;
  }
  bool BeginWithParameterSets() const { return count >= 2 && first[0] == kSps && first[1] == kPps; }
  // "7, 8 and 5".
  std::string List() const {
    std::string list;
    for (size_t i = 0; i < std::min(count, kKept); ++i) {
      // "and" goes before the last unit only when that unit is among those kept. With seven units
      // `i + 1` never reaches `count`, so the list has commas throughout and ends in an ellipsis.
      if (i > 0) list += i + 1 == count ? " and " : ", ";
      list += std::to_string(first[i]);
    }
    return count > kKept ? list + " …" : list;
  }

  std::array<uint8_t, kKept> first = {};
  size_t count = 0;
  bool slice = false;
};

template <typename Picture>
std::shared_ptr<wend::CustomVideoFrame> Describe(const Picture& picture, int orientation) {
  auto frame = std::make_shared<wend::CustomVideoFrame>();
  frame->width = picture.width;
  frame->height = picture.height;
  // Both angles count in degrees and the sum wraps: 270 and 180 give 90.
  frame->rotation = (picture.rotation + orientation) % 360;
  // A timestamp of 0 means that the application gave none, and the present time takes its place.
  frame->pts = picture.ptsUs != 0 ? picture.ptsUs : avcore::GetNowUs();
  return frame;
}

}  // namespace

// NV12 and NV21 map to I420 as well, because CopyToI420 splits their chroma. A change to
// FillCopy's output formats has to be matched here.
avcore::ImageFormat PipelineFormatOf(NexoPixelFormat format) {
  if (format == kBgra) return avcore::ImageFormat::kBgra;
  return format == kRgba ? avcore::ImageFormat::kRgba : avcore::ImageFormat::kI420;
}

// This runs for every frame, so it builds a sentence only for a bad one.
NexoLivePushError CheckVideoFrame(const NexoVideoFrame& frame, NexoPixelFormat format) {
  if (auto error = CheckRange("width", frame.width, 2, kMaxSide)) return error;
  if (auto error = CheckRange("height", frame.height, 2, kMaxSide)) return error;
  const int stride = StrideOf(frame, format);
  // The width has passed its check by now, so RowBytes works on a bounded number. A stride shorter
  // than a row would make rows overlap.
  if (auto error = CheckRange("stride", stride, RowBytes(frame, format), kMaxSide * kRgbaBytes)) {
    return error;
  }
  // The OR of the three is odd as soon as one of them is: 640, 481 and 640 are refused. The chroma
  // planes halve all three, and an odd value would lose a row or column.
  if ((frame.width | frame.height | stride) % 2 != 0) {
    return InvalidArgument("width, height and stride must be even.");
  }
  if (!IsQuarterTurn(frame.rotation)) return InvalidArgument("rotation must be 0, 90, 180 or 270.");
  // The last row counts with its padding too. Data longer than needed is accepted and its tail
  // ignored.
  if (const size_t needed = PictureBytes(stride, frame.height, format);
      frame.data.size() < needed) {
    return InvalidArgument("data has " + std::to_string(frame.data.size()) +
                           " bytes, but the picture needs " + std::to_string(needed) + ".");
  }
  return {};
}

NexoLivePushError CheckEncodedVideoFrame(const NexoEncodedVideoFrame& frame) {
  if (frame.data.empty()) return InvalidArgument("data is empty.");
  const char* const kRule = " Each NAL unit stands behind a 4-byte big-endian length.";
  UnitTypes types;
  // Each turn consumes one length and the unit behind it, so the loop ends only when the data is
  // used up exactly. A leftover of one to three bytes is an error.
  for (rtc::ByteReader reader(frame.data); !reader.empty();) {
    const size_t at = reader.position();
    if (reader.remaining() < kLengthBytes) {
      return InvalidArgument("data ends in " + std::to_string(reader.remaining()) +
                             " bytes at byte " + std::to_string(at) +
                             ", too few for the length of a NAL unit." + kRule);
    }
    const uint32_t length = reader.ReadU32();
    // An empty unit has no header byte, and types.Add below reads the first byte of each unit.
    if (length == 0) {
      return InvalidArgument("data's NAL unit at byte " + std::to_string(at) + " is empty.");
    }
    if (length > reader.remaining()) {
      // The start of the whole data is examined, not the present unit, because a byte stream may
      // fail late: a code of 0, 0, 0, 1 reads as a length of 1, and the walk goes on until some
      // later length overruns.
      const std::string hint = BeginsWithStartCode(frame.data)
                                   ? " data begins with a start code, as a byte stream does: put "
                                     "each unit's length in place of its start code."
                                   : "";
      return InvalidArgument("data's NAL unit at byte " + std::to_string(at) + " claims " +
                             std::to_string(length) + " bytes, but only " +
                             std::to_string(reader.remaining()) + " follow." + kRule + hint);
    }
    types.Add(reader.ReadBytes(length)[0]);
  }
  // Only frames marked as key frames need the parameter sets, and in this order: SPS first, PPS
  // second.
  if (frame.keyFrame && !types.BeginWithParameterSets()) {
    return InvalidArgument(
        "data is a key frame, which starts with its SPS (NAL unit type 7) and PPS (type 8), but "
        "its units are of types " +
        types.List() + ".");
  }
  if (!types.slice) {
    return InvalidArgument(
        "data holds no picture: none of its NAL units is a slice (types 1 to 5); they are of "
        "types " +
        types.List() + ".");
  }
  return {};
}

std::shared_ptr<wend::CustomVideoFrame> CopyVideoFrame(const NexoVideoFrame& frame,
                                                       NexoPixelFormat format, int orientation,
                                                       Reader reader) {
  auto copy = DescribeCopy(frame, format, orientation);
  FillCopy(frame, format, reader, *copy);
  return copy;
}

std::shared_ptr<wend::CustomVideoFrame> DescribeCopy(const NexoVideoFrame& frame,
                                                     NexoPixelFormat format, int orientation) {
  auto copy = Describe(frame, orientation);
  copy->stride = RowBytes(frame, format);
  // The size follows from the copy's packed stride, not the application's, so padding is never
  // allocated. FillCopy relies on it and must get the same frame and format as this call.
  copy->size = static_cast<int>(PictureBytes(copy->stride, frame.height, format));
  return copy;
}

void FillCopy(const NexoVideoFrame& frame, NexoPixelFormat format, Reader reader,
              wend::CustomVideoFrame& copy) {
  copy.data = avbase::AllocateBytes(copy.size);
  if (IsPacked(format)) {
    // CopyPlane counts its width in bytes, so the packed stride serves as both destination stride
    // and width. A negative height makes libyuv read the source from the bottom row up, which
    // flips the picture for the renderer.
    libyuv::CopyPlane(frame.data.data(), StrideOf(frame, format), copy.data.get(), copy.stride,
                      copy.stride, reader == Reader::kRenderer ? -frame.height : frame.height);
    return;
  }
  // I420 is already laid out as needed and can be expanded while it is copied. NV12 and NV21 take
  // two passes: split into I420 first, then expanded in place.
  if (format == kI420 && reader == Reader::kRenderer) {
    ExpandI420(frame, StrideOf(frame, format), copy.data.get());
    return;
  }
  CopyToI420(frame, format, copy.data.get());
  if (reader == Reader::kRenderer) {
    const std::span<uint8_t> planes(copy.data.get(), copy.size);
    // Luma is two thirds of the bytes: 307,200 of 460,800. Both chroma planes follow as one span,
    // since they are expanded alike.
    const size_t luma_bytes = planes.size() / 3 * 2;
    platform::ExpandToFullRange(planes.first(luma_bytes), planes.subspan(luma_bytes));
  }
}

std::shared_ptr<wend::CustomVideoFrame> WrapPixelBuffer(NexoPixelBuffer buffer, int orientation) {
  using platform::PixelFormat;
  const bool nv12 = buffer.format == kNv12;
  const PixelFormat format = nv12 ? PixelFormat::kNv12FullRange : PixelFormat::kBgra;
  const int plane_count = nv12 ? 2 : 1;
  auto frame = Describe(buffer, orientation);
  std::array<platform::PixelBuffer::Plane, 2> planes;
  for (int i = 0; i < plane_count; ++i) {
    // The pipeline only reads a buffer that it has been handed.
    planes[i] = {const_cast<uint8_t*>(buffer.planes[i].data), buffer.planes[i].stride};
    frame->plane_strides[i] = planes[i].stride;
  }
  // The encoder's road takes whole pairs of rows and columns: a side of 1 would be no picture.
  const bool two_by_two = buffer.width >= 2 && buffer.height >= 2;
  // A format other than NV12 was provisionally labelled BGRA above, so the test for kBgra is what
  // keeps the rest out. A refused buffer leaves pixel_buffer empty and falls through to the
  // release below.
  if (two_by_two && IsQuarterTurn(buffer.rotation) && (nv12 || buffer.format == kBgra)) {
    frame->pixel_buffer = platform::PixelBuffer::Wrap(
        format, buffer.width, buffer.height, std::span(planes).first(plane_count), buffer.release);
  }
  if (frame->pixel_buffer) return frame;
  // On success the wrapped buffer holds the release callback; on failure it is called here, so the
  // caller must not release the planes after a null result.
  if (buffer.release) buffer.release();
  return nullptr;
}

NexoLivePushError CheckImage(const NexoImage& image) {
  if (auto error = FirstOf({CheckRange("width", image.width, 1, kMaxSide),
                            CheckRange("height", image.height, 1, kMaxSide)})) {
    return error;
  }
  // The size must match exactly, as an image has no stride and hence no padding.
  if (image.rgba.size() == static_cast<size_t>(image.width) * image.height * kRgbaBytes) return {};
  return InvalidArgument("rgba must have four bytes for each pixel.");
}

// Works on a copy and leaves the image as it is. Alpha itself is not scaled, and adding 127 before
// the division rounds to the nearest value: a colour of 200 at alpha 128 becomes 25,727 / 255,
// which is 100.
avcore::RgbaPixels Premultiply(const NexoImage& image) {
  avcore::RgbaPixels pixels = {image.rgba, image.width, image.height, image.width};
  for (size_t i = 0; i < pixels.data.size(); i += kRgbaBytes) {
    const int alpha = pixels.data[i + 3];
    for (uint8_t& colour : std::span(pixels.data).subspan(i, 3)) {
      colour = static_cast<uint8_t>((colour * alpha + 127) / 255);
    }
  }
  return pixels;
}

NexoImage ToImage(const wend::VideoFrame& snapshot) {
  NexoImage image = {snapshot.width(), snapshot.height()};
  const int row_bytes = image.width * kRgbaBytes;
  image.rgba.resize(static_cast<size_t>(row_bytes) * image.height);
  // The snapshot's rows may be padded; the copy drops the padding, as NexoImage has no stride to
  // describe it.
  libyuv::CopyPlane(snapshot.data(), snapshot.strides()[0], image.rgba.data(), row_bytes, row_bytes,
                    image.height);
  return image;
}

NexoLivePushError CheckRect(const NexoRect& rect) {
  // A pushed picture has at most 4,096 pixels a side and a picture at most 16,384: a rect larger
  // than four pushed pictures, or further out than that, holds more than any picture can, and its
  // pixels would not fit the renderer's integers.
  constexpr float kLimit = 4;
  const auto within = [](float value) { return std::abs(value) <= kLimit; };
  // NaN has to be caught by name, since `width <= 0` is false for it. A height of 0 is let through
  // because FitRect gives it a meaning.
  const bool finite = std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
                      std::isfinite(rect.height);
  if (!finite || rect.width <= 0 || rect.height < 0) {
    return InvalidArgument("rect needs a positive width, and a height that is not negative.");
  }
  if (within(rect.x) && within(rect.y) && within(rect.width) && within(rect.height)) return {};
  return InvalidArgument(
      "rect is more than 4 pictures wide or high, or further than that from the picture: x, y, "
      "width and height are fractions of the picture from -4 to 4.");
}

// Width and height are fractions of different sides, so the output's aspect enters too. A square
// content of width 0.5 on a 16:9 output gets a height of about 0.889: 960 by 960 pixels at 1920 by
// 1080.
avcore::NormalizedRect FitRect(const NexoRect& rect, float content_aspect, float output_aspect) {
  return {rect.x, rect.y, rect.width,
          rect.height > 0 ? rect.height : rect.width * output_aspect / content_aspect};
}

// Moves x and y from the corner to the middle: x 0.1 with width 0.5 becomes 0.35. FitRect must
// come first, as a height still 0 would leave y at the edge.
avcore::NormalizedRect ByCentre(avcore::NormalizedRect rect) {
  rect.x += rect.width / 2;
  rect.y += rect.height / 2;
  return rect;
}

}  // namespace nexo::api
