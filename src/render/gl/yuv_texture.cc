/*
 * Finds the planes of a video frame, in memory or in a pixel buffer, and keeps one GL texture for
 * each. Both Update methods describe the frame as a Picture and hand it to Upload, which creates
 * textures or refills those it has. A table for each memory layout gives the GL format, texel size
 * and sampler of its planes. Bind and CutMode serve the drawing and rely on what the last Upload
 * left behind.
 */
#include "render/gl/yuv_texture.h"

#include <algorithm>
#include <numbers>
#include <span>

#include "base/logging.h"
#include "render/gl/aspect_crop.h"

namespace avcore {
namespace {

constexpr char kTag[] = "YUVText";

struct PlaneKind {
  // The floor of 1 keeps a halved plane from vanishing: 1080 gives 540, but 1 >> 1 would give 0.
  int Shrink(int full_size) const { return std::max(1, full_size >> halved); }

  GLenum gl_format;
  int texel_bytes;
  bool halved;  // In both directions.
  const char* sampler;
};

constexpr PlaneKind kLuma = {GL_LUMINANCE, 1, false, "uTxtY"};
constexpr PlaneKind kPacked24[] = {{GL_RGB, 3, false, "uSrc"}};
constexpr PlaneKind kPacked32[] = {{GL_RGBA, 4, false, "uSrc"}};
constexpr PlaneKind kSemiPlanar420[] = {kLuma, {GL_LUMINANCE_ALPHA, 2, true, "uTxtUV"}};
constexpr PlaneKind kPlanar420[] = {
    kLuma, {GL_LUMINANCE, 1, true, "uTxtU"}, {GL_LUMINANCE, 1, true, "uTxtV"}};
constexpr PlaneKind kPlanar444[] = {
    kLuma, {GL_LUMINANCE, 1, false, "uTxtU"}, {GL_LUMINANCE, 1, false, "uTxtV"}};

// Empty for a format that cannot be drawn.
std::span<const PlaneKind> PlaneKinds(ImageFormat format) {
  // Formats with the same memory layout share a table, so the planes alone do not tell RGB from
  // BGR or NV12 from NV21; GetFormat does.
  switch (format) {
    case ImageFormat::kBgr:
    case ImageFormat::kRgb:
      return kPacked24;
    case ImageFormat::kBgra:
    case ImageFormat::kRgba:
      return kPacked32;
    case ImageFormat::kNv21:
    case ImageFormat::kNv12:
    case ImageFormat::kJ420sp:
      return kSemiPlanar420;
    case ImageFormat::kI420:
    case ImageFormat::kJ420:
      return kPlanar420;
    case ImageFormat::kI444:
    case ImageFormat::kJ444:
      return kPlanar444;
    default:
      return {};
  }
}

// In texels. A stride that the producer left at 0 follows from the first, or from the width.
int RowLength(const wend::VideoFrame& frame, size_t plane, const PlaneKind& kind) {
  // Plane 0 has its stride in texels already, the others in bytes. For NV12 with a second stride
  // of 1280 bytes the row is 640 texels; with 0 there and 1280 in the first, Shrink gives 640 too.
  const int stride = frame.strides()[plane];
  if (plane == 0) return stride != 0 ? stride : frame.width();
  return stride != 0 ? stride / kind.texel_bytes : kind.Shrink(RowLength(frame, 0, kLuma));
}

ImageFormat ToImageFormat(platform::PixelFormat format) {
  if (format == platform::PixelFormat::kBgra) return ImageFormat::kBgra;
  return format == platform::PixelFormat::kI420 ? ImageFormat::kI420 : ImageFormat::kNv12;
}

}  // namespace

void PlaneTextures::Upload(const Picture& picture) {
  SetRotation(picture.rotation);
  // Row length is not compared: a new stride alone keeps the textures, as they hold no padding.
  // Clearing planes_ is what makes the loop below create rather than update.
  if (picture.format != format_ || picture.width != width_ || picture.height != height_) {
    const int line = picture.planes[0].row_length;
    NEXO_LOGF(LS_DEBUG, kTag, "format line size(%d) / width(%d) = %f", line, picture.width,
              static_cast<double>(picture.width) / line);
    NEXO_LOGF(LS_DEBUG, kTag, "reallocYUV texture");
    planes_.clear();
    format_ = picture.format;
    width_ = picture.width;
    height_ = picture.height;
  }

  const std::span<const PlaneKind> kinds = PlaneKinds(picture.format);
  for (size_t i = 0; i < kinds.size(); ++i) {
    const TextureImage image = {picture.planes[i].data, kinds[i].gl_format, kinds[i].Shrink(width_),
                                kinds[i].Shrink(height_), picture.planes[i].row_length};
    if (i < planes_.size()) {
      UpdateTexture(planes_[i].texture.name(), image);
      continue;
    }
    NEXO_LOGF(LS_DEBUG, kTag, "texture w %d h %d", image.width, image.height);
    // With index 2, "uTxtY" becomes "uTxtY2", while the single sampler of a packed format stays
    // "uSrc".
    const bool is_numbered = name_index_ > 0 && kinds.size() > 1;
    planes_.push_back({CreateTexture(image),
                       kinds[i].sampler + (is_numbered ? std::to_string(name_index_) : "")});
  }
}

void PlaneTextures::SetRotation(int degrees) {
  if (degrees == rotation_) return;
  rotation_ = degrees;
  rotation_matrix_.SetIdentity();
  if (degrees == 0) return;
  NEXO_LOGF(LS_DEBUG, kTag, "adjust display for native rotation %d", degrees);
  // Texture coordinates run from 0 to 1, so the turn is made about their centre, 0.5. The sign is
  // negative because turning the coordinates one way turns the picture the other: 90 degrees gives
  // -pi/2.
  rotation_matrix_.Translate(0.5f, 0.5f, 0)
      .Rotate(static_cast<float>(degrees * std::numbers::pi / -180), {0, 0, 1})
      .Translate(-0.5f, -0.5f, 0);
}

int PlaneTextures::Bind(const ShaderProgram& program, int first_unit) const {
  if (planes_.empty()) return -1;
  int unit = first_unit;
  for (const Plane& plane : planes_) {
    program.SetTexture(plane.sampler.c_str(), unit++, plane.texture.name());
  }
  return unit;
}

// The last two steps map v to 1 - v, so that 0.25 reads at 0.75.
Matrix4 PlaneTextures::CutMode(float target_aspect, float alignment) const {
  NEXO_LOGF(LS_DEBUG, kTag, "yuv cut mode");
  const float aspect = static_cast<float>(width_) / static_cast<float>(height_);
  // A texture's first row is the picture's top, while v grows upwards in a view.
  return CropToAspect(rotation_matrix_, aspect, target_aspect, alignment)
      .Translate(0, 1, 0)
      .Scale(1, -1, 1);
}

bool YUVText::Update(const wend::VideoFrame& frame) {
  NEXO_LOGF(LS_VERBOSE, kTag, "yuv texture update ...");
  const std::optional<Picture> picture = FindPlanes(frame, /*says_why=*/true);
  if (!picture) return false;
  Upload(*picture);
  return true;
}

std::optional<PlaneTextures::Picture> YUVText::FindPlanes(const wend::VideoFrame& frame,
                                                          bool says_why) {
  const std::span<const PlaneKind> kinds = PlaneKinds(frame.format());
  if (kinds.empty()) {
    if (says_why) NEXO_LOGF(LS_DEBUG, kTag, "not supported format");
    return std::nullopt;
  }

  Picture picture{frame.format(), frame.width(), frame.height(), frame.rotation()};
  int64_t offset = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const int row_length = RowLength(frame, i, kinds[i]);
    const int64_t texels = int64_t{row_length} * kinds[i].Shrink(frame.height());
    // NV12 at 1280x720 without padding has 921600 bytes of luma, then 640 * 360 = 230400 texels of
    // 2 bytes. A length of 1382400 passes; one byte less leaves room for 230399 texels and fails.
    // A negative remainder fails as well, since texels is at least 1 by then.
    if (frame.width() <= 0 || frame.height() <= 0 || row_length < kinds[i].Shrink(frame.width()) ||
        texels > (frame.length() - offset) / kinds[i].texel_bytes) {
      if (says_why) {
        NEXO_LOGF(LS_ERROR, kTag, "frame of %d bytes is too short for %dx%d, format %d, stride %d",
                  frame.length(), frame.width(), frame.height(), static_cast<int>(frame.format()),
                  frame.strides()[0]);
      }
      return std::nullopt;
    }
    picture.planes[i] = {frame.data() + offset, row_length};
    // A declared plane size may exceed the bytes of its rows, and the next plane then starts
    // later; a declared 0 falls back to the computed size.
    offset += std::max<int64_t>(frame.plane_sizes()[i], texels * kinds[i].texel_bytes);
  }
  return picture;
}

bool YUVTextIOS::Update(const wend::VideoFrame& frame) {
  const platform::PixelBufferRef& buffer = frame.pixel_buffer();
  if (!buffer) return false;

  Picture picture{ToImageFormat(buffer->format()), buffer->width(), buffer->height(),
                  frame.rotation()};
  int i = 0;
  for (const PlaneKind& kind : PlaneKinds(picture.format)) {
    // Here the stride is in bytes for plane 0 too: 5120 for BGRA makes 1280 texels.
    picture.planes[i] = {buffer->data(i), buffer->stride(i) / kind.texel_bytes};
    ++i;
  }
  Upload(picture);
  return true;
}

}  // namespace avcore
