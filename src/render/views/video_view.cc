#include "render/views/video_view.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/logging.h"
#include "media/pipeline_video_frame.h"
#include "render/gl/planar_to_rgba.h"
#include "render/gl/rgba_scale.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoView";
constexpr float kCentred = 0.5f;
// Draws an RGBA texture as it is sampled, for a frame converted into one.
constexpr char kCopyProgram[] = "pRGBA";

// The formats that `convert` takes: full-range 4:2:0 in three planes or with U and V in pairs.
bool IsConvertible(std::optional<ImageFormat> format) {
  return format == ImageFormat::kI420 || format == ImageFormat::kNv12;
}

const char* ProgramName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kBgr:
    case ImageFormat::kBgra:
      return "pBGRA";
    case ImageFormat::kI420:
      return "pI420";
    case ImageFormat::kNv21:
    case ImageFormat::kJ420sp:
      return "pJ420sp";
    case ImageFormat::kNv12:
      return "pNV21Full";
    case ImageFormat::kJ420:
      return "pJ420";
    case ImageFormat::kI444:
    case ImageFormat::kJ444:
      return "pJ444";
    default:
      return "pRGBAnormal";
  }
}

// Whether a draw would write every pixel it covers as its program makes it: with no blending, no
// test that could drop a pixel and every channel written, so that a copy gives the same.
bool WritesEveryPixelAsDrawn() {
  std::array<GLboolean, 4> written{};
  glGetBooleanv(GL_COLOR_WRITEMASK, written.data());
  return !glIsEnabled(GL_BLEND) && !glIsEnabled(GL_DEPTH_TEST) && !glIsEnabled(GL_STENCIL_TEST) &&
         std::ranges::all_of(written, [](GLboolean channel) { return channel == GL_TRUE; });
}

}  // namespace

VideoView::VideoView(int id, int layer) : View(id, layer) { buildMesh(); }

RenderResult VideoView::onOperation(RenderOperation& operation) {
  switch (operation.type_) {
    case OperationType::kViewMsgSetImageFile: {
      const ViewGeometry& geometry = operation.payload<ImageContent>().geometry;
      setPlacement(geometry);
      NEXO_LOGF(LS_DEBUG, kTag, "image param pos %f %f size %f %f r %f", position_.x, position_.y,
                size_.x, size_.y, geometry.rotation.radians);
      break;
    }
    case OperationType::kViewMsgVideoFrame:
      if (!upload(std::move(operation.payload<SharedFrame>()))) {
        return RenderResult::kNothingToDraw;
      }
      break;
    case OperationType::kViewMsgFlipX:
      toggleFlipX();
      NEXO_LOGF(LS_DEBUG, kTag, "render operation flip !");
      break;
    case OperationType::kViewMsgFlipY:
      toggleFlipY();
      break;
    default:
      break;
  }
  return RenderResult::kDone;
}

bool VideoView::upload(SharedFrame shared) {
  waiting_planes_ = nullptr;
  const wend::VideoFrame& frame = *shared;
  if (uploadsPlanesLate(frame)) {
    convert(frame, scales_ || converts_turned_);
    if (picture_current_) {
      waiting_planes_ = std::move(shared);
      return true;
    }
  }
  const bool in_memory = frame.data() != nullptr;
  PlaneTextures& textures = in_memory ? static_cast<PlaneTextures&>(yuv_texture_) : buffer_texture_;
  const std::optional<ImageFormat> previous_format = textures.GetFormat();
  picture_current_ = false;
  if (!textures.Update(frame)) return false;

  if (active_ != &textures || textures.GetFormat() != previous_format) {
    active_ = &textures;
    program_ = nullptr;
    aspect_dirty_ = true;
  }
  if (frame.width() != last_width_ || frame.height() != last_height_ ||
      frame.rotation() != last_rotation_) {
    last_width_ = frame.width();
    last_height_ = frame.height();
    last_rotation_ = frame.rotation();
    aspect_dirty_ = true;
  }
  const bool bottom_up =
      in_memory && (frame.format() == ImageFormat::kBgra || frame.format() == ImageFormat::kRgba);
  if (bottom_up != flipped_) toggleFlipY();
  flipped_ = bottom_up;
  if ((converts_ || scales_) && in_memory && IsConvertible(frame.format()) &&
      frame.rotation() == 0) {
    // Scaled, the picture is laid out as its planes are: top row first.
    convert(frame, scales_ || converts_turned_);
  }
  return true;
}

bool VideoView::uploadsPlanesLate(const wend::VideoFrame& frame) const {
  return (converts_ || scales_) && frame.data() != nullptr && IsConvertible(frame.format()) &&
         frame.rotation() == 0 && active_ == &yuv_texture_ &&
         yuv_texture_.GetFormat() == frame.format() && frame.width() == last_width_ &&
         frame.height() == last_height_ && last_rotation_ == 0 && YUVText::Takes(frame);
}

bool VideoView::uploadWaitingPlanes() {
  if (!waiting_planes_) return true;
  const SharedFrame frame = std::exchange(waiting_planes_, nullptr);
  return yuv_texture_.Update(*frame);
}

void VideoView::convert(const wend::VideoFrame& frame, bool turned) {
  const int width = frame.width();
  const int height = frame.height();
  if (width % 2 != 0 || height % 2 != 0) return;
  rgba_.resize(static_cast<size_t>(width) * height * 4);
  const bool paired = frame.format() == ImageFormat::kNv12;
  const uint8_t* const chroma = frame.plane(1);
  const PlanarPicture planar = {
      {frame.plane(0), chroma, paired ? chroma + 1 : frame.plane(2)},
      {frame.strides()[0], frame.strides()[1], frame.strides()[paired ? 1 : 2]},
      width,
      height,
      paired ? 2 : 1};
  // Turned over, the picture's top row lies at v = 0, which is where a texture's first row goes.
  PlanarToRgba(planar, /*bottom_row_first=*/!turned, rgba_, chroma_rows_);
  // Scaled in memory, the picture never reaches `picture_`: it goes there when a draw reads it.
  picture_current_ = true;
  picture_uploaded_ = false;
  picture_turned_ = turned;
  scaled_current_ = false;
}

GLuint VideoView::pictureTexture() {
  if (!picture_current_) return 0;
  if (picture_uploaded_) return picture_.name();
  const TextureImage image = {rgba_.data(), GL_RGBA, last_width_, last_height_};
  if (!picture_) {
    picture_ = CreateTexture(image);
  } else {
    UpdateTexture(picture_.name(), image);
  }
  // A picture that GL cannot hold is drawn from its planes.
  picture_current_ = picture_uploaded_ = static_cast<bool>(picture_);
  return picture_.name();
}

GLuint VideoView::heldPicture(int width, int height) {
  // The rows are the frame's top first when the drawing turns it over.
  const bool whole = width == last_width_ && height == last_height_;
  converts_ = whole && (drawsPlanarFrameUnmoved(true) || drawsPlanarFrameUnmoved(false));
  converts_turned_ = converts_ && drawsPlanarFrameUnmoved(true);
  scales_ = false;  // Until render says otherwise.
  return converts_ && picture_current_ && picture_turned_ == converts_turned_ ? pictureTexture()
                                                                              : 0;
}

bool VideoView::drawsPlanarFrameUnmoved(bool turned_over) const {
  constexpr Vec3 kWhole = {1, 1, 1};
  const Vec3 mirrors = {1, turned_over ? -1.0f : 1.0f, 1};
  return isDrawn() && active_ == &yuv_texture_ && IsConvertible(yuv_texture_.GetFormat()) &&
         !flipped_ && last_rotation_ == 0 && position_ == Vec3{} && size_ == kWhole &&
         scale() == mirrors && rotation().radians == 0;
}

RenderResult VideoView::render(int64_t) {
  if (active_ == nullptr) {
    NEXO_LOGF(LS_DEBUG, kTag, "video view NEXO_RENDER_DATA_MISSED !");
    return RenderResult::kNothingToDraw;
  }
  scales_ = drawsScaledPicture();
  if (scales_ && picture_current_ && picture_turned_ && (copyScaledPicture() || renderPicture())) {
    return RenderResult::kDone;
  }
  if (!uploadWaitingPlanes()) return RenderResult::kNothingToDraw;
  if (program_ == nullptr) program_ = shader_table_->Get(ProgramName(*active_->GetFormat()));
  program_->Use();
  active_->Bind(*program_);
  drawMesh(*program_, mvp_);
  program_->Unuse();
  return RenderResult::kDone;
}

bool VideoView::drawsScaledPicture() const {
  const int64_t own = int64_t{last_width_} * last_height_;
  return (drawsPlanarFrameUnmoved(true) || drawsPlanarFrameUnmoved(false)) &&
         last_width_ % 2 == 0 && last_height_ % 2 == 0 &&
         int64_t{pixel_width_} * pixel_height_ > own;
}

bool VideoView::renderPicture() {
  const GLuint picture = pictureTexture();
  if (picture == 0) return false;
  if (copy_program_ == nullptr) copy_program_ = shader_table_->Get(kCopyProgram);
  copy_program_->Use();
  copy_program_->SetTexture("uSrc", 0, picture);
  drawMesh(*copy_program_, mvp_);
  copy_program_->Unuse();
  return true;
}

bool VideoView::copyScaledPicture() {
  // Of the same shape, the planes' texture matrix takes the whole picture, turned over only.
  if (int64_t{last_width_} * pixel_height_ != int64_t{last_height_} * pixel_width_) return false;
  std::array<GLint, 4> viewport{};
  glGetIntegerv(GL_VIEWPORT, viewport.data());
  if (viewport[2] != pixel_width_ || viewport[3] != pixel_height_ || !WritesEveryPixelAsDrawn()) {
    return false;
  }
  // Drawn upright, the framebuffer's first row, at the bottom, shows the picture's last.
  scaleInMemory(/*bottom_first=*/!drawsPlanarFrameUnmoved(/*turned_over=*/true));
  const TextureImage image = {scaled_rgba_.data(), GL_RGBA, pixel_width_, pixel_height_};
  // A texture that is all of the viewport takes the texels in place, where no scissor would cut
  // the draw short.
  const bool whole = viewport[0] == 0 && viewport[1] == 0 && !glIsEnabled(GL_SCISSOR_TEST);
  if (const GLuint target = whole ? DrawnRgbaTexture(pixel_width_, pixel_height_) : 0;
      target != 0 && ReplaceTexels(target, image)) {
    return true;
  }
  if (!holdScaledPicture(image)) return false;
  GLint drawing = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawing);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, scaled_reader_.name());
  glBlitFramebuffer(0, 0, pixel_width_, pixel_height_, viewport[0], viewport[1],
                    viewport[0] + pixel_width_, viewport[1] + pixel_height_, GL_COLOR_BUFFER_BIT,
                    GL_NEAREST);
  // What reads the target next finds it bound for reading too, as after a draw into it.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(drawing));
  return true;
}

void VideoView::scaleInMemory(bool bottom_first) {
  const int width = pixel_width_;
  const int height = pixel_height_;
  if (scaled_current_ && scaled_width_ == width && scaled_height_ == height &&
      scaled_bottom_first_ == bottom_first) {
    return;
  }
  scaled_rgba_.resize(static_cast<size_t>(width) * height * 4);
  // `rgba_` holds the picture top row first.
  ScaleRgba({rgba_.data(), last_width_, last_height_, bottom_first}, scaled_rgba_.data(), width,
            height, scaled_rows_);
  scaled_width_ = width;
  scaled_height_ = height;
  scaled_bottom_first_ = bottom_first;
  scaled_current_ = true;
  scaled_held_ = false;
}

bool VideoView::holdScaledPicture(const TextureImage& image) {
  if (scaled_held_) return true;
  if (scaled_ && IsColourTextureOfSize(scaled_.name(), image.width, image.height)) {
    scaled_held_ = ReplaceTexels(scaled_.name(), image);
    return scaled_held_;
  }
  scaled_ = CreateTexture(image);
  GLint reading = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &reading);
  GLuint name = 0;
  glGenFramebuffers(1, &name);
  scaled_reader_ = GlFramebuffer(name);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, name);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, scaled_.name(),
                         0);
  scaled_held_ = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(reading));
  if (!scaled_held_) {
    scaled_ = {};
    scaled_reader_ = {};
  }
  return scaled_held_;
}

bool VideoView::updateTextureMatrix() {
  NEXO_LOGF(LS_DEBUG, kTag, "video view fix aspect width %d height %d", pixel_width_,
            pixel_height_);
  if (active_ == nullptr || pixelAspect() == 0) return false;
  texture_matrix_ = active_->CutMode(pixelAspect(), kCentred);
  size_ = {1, 1, 1};
  return true;
}

}  // namespace avcore
