/*
 * Converts pictures between YUV and RGB with GL passes. YUV2RGBComponent uploads the planes of a
 * pixel buffer or a raw frame as textures and draws them as one RGB picture; RGB2YUVComponent
 * draws an RGB texture into targets laid out like YUV planes and reads them back into the output
 * buffer's memory. The planes GetYuvSource gives out can be passed to SetSourcePicture, and
 * KeepSource then binds them for the shader where size and range match. Reading back takes one
 * packed pass where the buffer's layout allows it, else a pass for each plane. Set the output
 * buffer before ConvertOnly, whose boxes depend on it.
 */
#include "effects/components/yuv_components.h"

#include <GLES3/gl3.h>

#include <cstdint>

#include "effects/base/log.h"
#include "effects/components/face_rects.h"
#include "effects/rhi/rhi_device.h"
#include "effects/scene/engine.h"

namespace bellis {
namespace {

// Each direction has one fragment source; the defines passed to GetProgram choose the variant for
// a plane layout and range.
constexpr const char* kYuv2RgbShader = "Yuv2Rgb.frag.bellis";
constexpr const char* kRgb2YuvShader = "Rgb2Yuv.frag.bellis";
// The conversion's samplers of the source picture's planes.
constexpr const char* kSourceLuma = "u_sourceLuma";
// Interleaved chroma goes to this one sampler, planar chroma to the two of kSourcePlanes;
// KeepSource fills one set and clears the other.
constexpr const char* kSourceChroma = "u_sourceUV";
constexpr const char* kSourcePlanes[2] = {"u_sourceU", "u_sourceV"};

// The chroma planes of 4:2:0: half the picture, rounded up, so that an odd last row or column has
// chroma of its own.
SSize ChromaSize(SSize size) { return SSize{(size.width + 1) / 2, (size.height + 1) / 2}; }

// Luma bytes in one texel of the packed target; it holds half as many chroma pixels (a U and a V
// byte each).
constexpr int kPackedLuma = 4;

bool IsNv12(platform::PixelFormat format) {
  return format == platform::PixelFormat::kNv12VideoRange ||
         format == platform::PixelFormat::kNv12FullRange;
}

// Bytes of an RGBA8 texel, which carries either four luma samples of a row or two U and V pairs.
constexpr int kTexelBytes = 4;

// Whether an NV12 buffer's rows are whole texels of the packed target: an even number of chroma
// pixels a row, and strides of whole texels.
bool CanPack(const platform::PixelBuffer& buffer) {
  // A width of 1280 gives 320 texels a row and can be packed; 1282 leaves two pixels over, so
  // Convert goes plane by plane instead.
  return IsNv12(buffer.format()) && buffer.width() % kPackedLuma == 0 &&
         buffer.stride(0) % kTexelBytes == 0 && buffer.stride(1) % kTexelBytes == 0;
}

// Whether an I420 buffer's luma rows are whole texels of the packed targets; its chroma comes
// back interleaved, as NV12's, and is parted.
bool CanPackLuma(const platform::PixelBuffer& buffer) {
  // The chroma strides need no test here, because ReadPackedChroma reads into scratch memory and
  // copies the samples out one by one.
  return buffer.format() == platform::PixelFormat::kI420 && buffer.width() % kPackedLuma == 0 &&
         buffer.stride(0) % kTexelBytes == 0;
}

}  // namespace

// RenderStep picks its program again from the layout and defines of the current picture, so this
// pipeline is only the starting one.
YUV2RGBComponent::YUV2RGBComponent() { SetPipeline(kDefaultVertexShader, kYuv2RgbShader); }

// Takes the buffer's planes as the picture to draw and returns whether the first plane has a
// texture. TakePlanes has to come after the planes are set, since it copies them into picture_.
bool YUV2RGBComponent::SetPixelBuffer(const platform::PixelBufferRef& buffer) {
  GLDevice* device = GetDevice();
  if (!buffer || device == nullptr) return false;
  if (buffer->format() == platform::PixelFormat::kI420) {
    planes_[0] = device->CreateTexture2DFromPixelBuffer(buffer, 0);
    // I420's two chroma planes are merged into one two-channel texture, so from here on the
    // picture is drawn with the same interleaved layout as NV12.
    if (!InterleaveChroma(*buffer)) return false;
    TakePlanes(Layout::kInterleaved, false, false);
    size_ = SSize{buffer->width(), buffer->height()};
    return planes_[0] != nullptr;
  }
  // Planes the buffer doesn't have are set to null, so none of an earlier picture with more planes
  // stays behind.
  for (int plane = 0; plane < 3; ++plane) {
    planes_[plane] = plane < buffer->plane_count()
                         ? device->CreateTexture2DFromPixelBuffer(buffer, plane)
                         : nullptr;
  }
  const bool rgb = buffer->format() == platform::PixelFormat::kBgra ||
                   buffer->format() == platform::PixelFormat::kRgba;
  // Only the NV12 full range format sets the range flag. An RGB buffer takes the kRgb layout, for
  // which GetYuvSource returns null.
  TakePlanes(rgb ? Layout::kRgb : Layout::kInterleaved, false,
             buffer->format() == platform::PixelFormat::kNv12FullRange);
  size_ = SSize{buffer->width(), buffer->height()};
  return planes_[0] != nullptr;
}

// Merges U and V on the CPU, row by row because each source plane has its own stride, into a
// tightly packed copy. A 5 x 3 picture has 3 x 2 chroma samples, so the copy holds 12 bytes and
// its second row starts at byte 6.
bool YUV2RGBComponent::InterleaveChroma(const platform::PixelBuffer& buffer) {
  const SSize half = ChromaSize({buffer.width(), buffer.height()});
  interleaved_.resize(static_cast<size_t>(half.width) * half.height * 2);
  for (int y = 0; y < half.height; ++y) {
    const uint8_t* u = buffer.data(1) + static_cast<ptrdiff_t>(y) * buffer.stride(1);
    const uint8_t* v = buffer.data(2) + static_cast<ptrdiff_t>(y) * buffer.stride(2);
    uint8_t* uv = &interleaved_[static_cast<size_t>(y) * half.width * 2];
    for (int x = 0; x < half.width; ++x) {
      uv[2 * x] = u[x];
      uv[2 * x + 1] = v[x];
    }
  }
  // The texture is kept in a member of its own, apart from planes_, so it can be reused for the
  // next I420 buffer of the same size even if another format replaced planes_[1] in between.
  SharedRef<RHITexture2D>& texture = interleaved_chroma_;
  if (!texture || !(texture->GetSize() == half)) {
    auto descriptor = RHITextureDescriptor::Create(GetEngine(), PixelFormat::kRg8, half);
    texture = GetDevice()->CreateTexture2DFromData(*descriptor, interleaved_.data());
  } else if (!texture->Upload(interleaved_.data(), half.width)) {
    // After a failed upload the texture is dropped, so the next call creates a new one.
    texture.reset();
  }
  planes_[1] = texture;
  planes_[2].reset();
  return texture != nullptr;
}

// Records how planes_ is to be read: fills picture_ for the shader and for GetYuvSource, and
// rebuilds the defines that RenderStep uses. Call it after each change of planes_, or picture_
// keeps the earlier textures.
void YUV2RGBComponent::TakePlanes(Layout layout, bool swap_uv, bool full_range) {
  layout_ = layout;
  picture_.luma = planes_[0];
  picture_.chroma[0] = planes_[1];
  picture_.chroma[1] = planes_[2];
  picture_.planar = layout == Layout::kPlanar;
  picture_.swap_uv = swap_uv;
  picture_.full_range = full_range;
  defines_.clear();
  if (layout != Layout::kRgb) picture_.AppendDefines(defines_);
}

// The pointer is to a member that the next TakePlanes overwrites. It is null for RGB pictures,
// before the first picture, and while luma or the first chroma plane is missing.
const YuvPicture* YUV2RGBComponent::GetYuvSource() const {
  const bool yuv = layout_ == Layout::kInterleaved || layout_ == Layout::kPlanar;
  return yuv && planes_[0] && planes_[1] ? &picture_ : nullptr;
}

// Uploads one plane, reusing its texture while size and format stay the same. The row length is
// handed on in texels, not bytes, so a stride that isn't a whole number of texels is refused: 1024
// bytes of kRg8 are 512 texels, 1023 bytes fail.
bool YUV2RGBComponent::UploadPlane(int index, PixelFormat format, SSize size, const uint8_t* data,
                                   int stride) {
  const int bytes = BytesPerPixel(format);
  if (stride % bytes != 0) return false;
  SharedRef<RHITexture2D>& texture = planes_[index];
  if (!texture || !(texture->GetSize() == size) || texture->GetFormat() != format) {
    auto descriptor = RHITextureDescriptor::Create(GetEngine(), format, size);
    // The descriptor's usage field carries the row length in texels here, the same value that
    // Upload takes below.
    descriptor->usage = static_cast<uint16_t>(stride / bytes);
    texture = GetDevice()->CreateTexture2DFromData(*descriptor, data);
    return texture != nullptr;
  }
  return texture->Upload(data, stride / bytes);
}

// Takes a frame from plain memory. All checks come before the first upload, so a frame they reject
// leaves the current planes, layout and size untouched. Both reserved arguments must be 0.
bool YUV2RGBComponent::SetYuvBuffer(const YuvFrame& frame, int reserved0, int reserved1) {
  if (GetDevice() == nullptr || reserved0 != 0 || reserved1 != 0) return false;
  const SSize size = frame.size;
  if (size.IsEmpty() || size.width > platform::PixelBuffer::kMaxDimension ||
      size.height > platform::PixelBuffer::kMaxDimension) {
    BELLIS_LOGW("YUV frame of bad size %dx%d", size.width, size.height);
    return false;
  }
  const SSize half = ChromaSize(size);
  const bool planar = frame.format == PixelFormat::kI420;
  if (!planar && frame.format != PixelFormat::kNv12 && frame.format != PixelFormat::kNv21) {
    BELLIS_LOGW("YUV frame of unknown format %d", static_cast<int>(frame.format));
    return false;
  }
  const int plane_count = planar ? 3 : 2;
  // The smallest stride each plane may have. For a 5 x 3 frame, luma needs 5 bytes a row,
  // interleaved chroma 6 and planar chroma 3, so at an odd width the interleaved chroma rows are
  // longer than the luma rows.
  const int row_bytes[3] = {size.width, planar ? half.width : 2 * half.width, half.width};
  for (int plane = 0; plane < plane_count; ++plane) {
    if (frame.planes[plane] == nullptr || frame.strides[plane] < row_bytes[plane]) {
      BELLIS_LOGW("YUV frame plane %d is missing or too narrow", plane);
      return false;
    }
  }
  bool ok = UploadPlane(0, PixelFormat::kR8, size, frame.planes[0], frame.strides[0]);
  if (planar) {
    ok = ok && UploadPlane(1, PixelFormat::kR8, half, frame.planes[1], frame.strides[1]);
    ok = ok && UploadPlane(2, PixelFormat::kR8, half, frame.planes[2], frame.strides[2]);
  } else {
    ok = ok && UploadPlane(1, PixelFormat::kRg8, half, frame.planes[1], frame.strides[1]);
    // Clears the V plane that an earlier planar frame may have left.
    planes_[2].reset();
  }
  if (!ok) return false;
  // NV21 is uploaded just as NV12 is; only the swap flag tells the shader that V comes first in
  // each pair.
  TakePlanes(planar ? Layout::kPlanar : Layout::kInterleaved, frame.format == PixelFormat::kNv21,
             false);
  size_ = size;
  return true;
}

// Ignores its input texture, as the picture comes from planes_. The first plane is passed to
// DrawPass as the input, and the chroma planes reach the program through SetPictureChroma.
bool YUV2RGBComponent::RenderStep(const SharedRef<RHITexture2D>&, RHIRenderTarget& output) {
  if (GetDevice() == nullptr || layout_ == Layout::kNone || !planes_[0]) return false;
  ShaderProgram* program = layout_ == Layout::kRgb
                               ? GetProgram(kDefaultVertexShader, kDefaultFragmentShader)
                               : GetProgram(kDefaultVertexShader, kYuv2RgbShader, defines_);
  if (program == nullptr) return false;
  SetPictureChroma(layout_ == Layout::kRgb ? nullptr : &picture_);
  // The first plane is as large as the picture and read at its texel centres; the chroma planes
  // of half size stay filtered.
  SampleInputExactly(planes_[0]->GetSize() == output.GetSize());
  bool drawn = true;
  if (boxes_) {
    // DrawPass stands before the && so that a failed draw doesn't keep later ones from running;
    // the result still ends up false.
    DrawInBoxes(*boxes_, [&] { drawn = DrawPass(*program, planes_[0], output) && drawn; });
  } else {
    drawn = DrawPass(*program, planes_[0], output);
  }
  // Both settings outlast the pass, so they are put back before anything else is drawn with this
  // component.
  SampleInputExactly(false);
  SetPictureChroma(nullptr);
  return drawn;
}

// Converts at the picture's own size into a target that is kept until the size changes, then draws
// that target as a sprite, so placement in the scene doesn't affect the conversion.
void YUV2RGBComponent::Render(const RenderContext& context) {
  if (GetDevice() == nullptr || size_.IsEmpty()) return;
  if (!converted_ || !(converted_->GetSize() == size_)) {
    converted_ = GetDevice()->CreateRenderTarget(size_, RHIDevice::kRenderTargetColor);
  }
  if (!converted_) return;
  auto& state = GetDevice()->GetStateManager();
  // The conversion binds its own framebuffer and viewport. The caller's are saved here and
  // restored before the sprite is drawn, or it would land in the wrong target.
  const uint32_t framebuffer = state.GetCurrentFramebuffer();
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  const bool drawn = RenderStep(nullptr, *converted_);
  state.BindFramebuffer(framebuffer);
  state.SetViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  if (drawn) DrawSprite(converted_->GetTexture(), context);
}

RGB2YUVComponent::RGB2YUVComponent() { SetPipeline(kDefaultVertexShader, kDefaultFragmentShader); }

void RGB2YUVComponent::SetOutputPixelBuffer(const platform::PixelBufferRef& buffer) {
  buffer_ = buffer;
}

// Limits the next conversions to the changed boxes; no value, or no buffer, means the whole
// picture. Clipping and alignment use the current buffer's size and format, so call it after
// SetOutputPixelBuffer.
void RGB2YUVComponent::ConvertOnly(std::optional<std::span<const PixelBox>> changes) {
  if (!changes || !buffer_) {
    boxes_.reset();
    return;
  }
  const SSize size{buffer_->width(), buffer_->height()};
  // A chroma sample stands for a block of 2 x 2 pixels; a texel of the packed target for 4
  // pixels of a row and their 2 chroma samples.
  const int across = CanPack(*buffer_) ? kPackedLuma : 2;
  std::vector<PixelBox> aligned;
  for (const PixelBox& b : *changes) {
    const PixelBox clipped{std::max(b.x0, 0), std::max(b.y0, 0), std::min(b.x1, size.width),
                           std::min(b.y1, size.height)};
    if (clipped.IsEmpty()) continue;
    // Grows each box outwards to whole samples. With 4 across, a box of x 5 to 9 and y 3 to 5
    // becomes x 4 to 12 and y 2 to 6; at an odd width or height the far edge stops at the
    // picture's edge.
    aligned.push_back({clipped.x0 / across * across, clipped.y0 / 2 * 2,
                       std::min(size.width, (clipped.x1 + across - 1) / across * across),
                       std::min(size.height, (clipped.y1 + 1) / 2 * 2)});
  }
  boxes_ = MergedBoxes(aligned);
}

// Gives the boxes in the plane's own pixels. The span points into boxes_ or plane_boxes_, so it
// holds until the next call or the next ConvertOnly.
std::span<const PixelBox> RGB2YUVComponent::PlaneBoxes(int plane, SSize size) {
  plane_boxes_.clear();
  if (!boxes_) {
    plane_boxes_.push_back({0, 0, size.width, size.height});
  } else if (plane == 0) {
    return *boxes_;
  } else {
    for (const PixelBox& b : *boxes_) {
      // The near edges are even after ConvertOnly, so halving them is exact. A far edge can be odd
      // at the picture's border and is rounded up: 5 becomes 3, which covers the last chroma
      // sample.
      plane_boxes_.push_back({b.x0 / 2, b.y0 / 2, (b.x1 + 1) / 2, (b.y1 + 1) / 2});
    }
  }
  return plane_boxes_;
}

// The picture is copied, so later changes to the caller's one take effect only when it is set
// again; null clears it.
void RGB2YUVComponent::SetSourcePicture(const YuvPicture* source) {
  source_ = source != nullptr ? *source : YuvPicture{};
}

// Decides whether the source planes can be used: they must be complete, of the picture's size and
// of the output's range. It also sets the uniforms and samplers for that choice, so call it before
// drawing with a program chosen by its result.
bool RGB2YUVComponent::KeepSource(SSize picture) {
  const bool planar_source = source_.planar;
  const bool full_range = buffer_->format() == platform::PixelFormat::kNv12FullRange;
  const bool keep = source_.luma && source_.luma->GetSize() == picture && source_.chroma[0] &&
                    (!planar_source || source_.chroma[1]) && source_.full_range == full_range;
  if (keep) {
    SetUniform("u_sourcePixel", Vec2{1.0f / picture.width, 1.0f / picture.height});
    SetUniform("u_lastPixel", Vec2{picture.width - 1.0f, picture.height - 1.0f});
  }
  // Samplers that don't apply are set to null, so no texture of an earlier source stays bound.
  SetUniformTexture(kSourceLuma, keep ? source_.luma : nullptr);
  SetUniformTexture(kSourceChroma, keep && !planar_source ? source_.chroma[0] : nullptr);
  for (int plane = 0; plane < 2; ++plane) {
    SetUniformTexture(kSourcePlanes[plane],
                      keep && planar_source ? source_.chroma[plane] : nullptr);
  }
  return keep;
}

std::string_view RGB2YUVComponent::ProgramDefines(bool chroma, bool packed, bool keep) {
  const ShaderSwitch switches[] = {
      {packed, "YUV_PACKED"},
      {chroma, "YUV_CHROMA"},
      {buffer_->format() == platform::PixelFormat::kNv12FullRange, "YUV_FULL_RANGE"},
      {keep, "YUV_KEEP_SOURCE"},
      {keep && source_.planar, "SOURCE_PLANAR"},
      {keep && !source_.planar && source_.swap_uv, "SOURCE_SWAP_UV"}};
  // The returned view points into this string. Chroma has a string of its own; luma and packed
  // passes share the other, so a view lasts until the next call of its kind.
  std::string& defines = defines_[chroma ? 1 : 0];
  defines.clear();
  AppendDefines(switches, defines);
  return defines;
}

// Returns the slot's target, made anew when the size changes. Only the size is compared, so each
// slot must always be asked for with the same format.
SharedRef<RHIRenderTarget> RGB2YUVComponent::OwnTarget(TargetSlot slot, PixelFormat format,
                                                       SSize size) {
  SharedRef<RHIRenderTarget>& target = targets_[slot];
  if (target && target->GetSize() == size) return target;
  auto texture = MakeRef<GLTexture2D>(GetEngine(), format, size);
  if (texture->GetTextureId() == 0) return target = nullptr;
  target = MakeRef<GLRenderTarget>(GetEngine(), GetDevice());
  target->SetTexture(texture);
  return target;
}

// Converts one plane by drawing it at the plane's size and reading back its boxes. It first tries
// to read straight into the buffer, then falls back to RGBA rows that are copied sample by sample.
bool RGB2YUVComponent::ReadPlane(const SharedRef<RHITexture2D>& input, int plane, SSize size) {
  // Luma and interleaved chroma are drawn into targets of their own one or two channels, read
  // straight into the buffer's plane where GL reads that format back.
  const auto format = buffer_->format();
  const bool own_channels = plane == 0 || format != platform::PixelFormat::kI420;
  // I420 chroma is drawn once into an RGBA scratch target, U in red and V in green, and parted on
  // the CPU, because U and V go to different planes.
  auto target = !own_channels ? GetScratchTarget(size)
                : plane == 0  ? OwnTarget(kLumaTarget, PixelFormat::kR8, size)
                              : OwnTarget(kChromaTarget, PixelFormat::kRg8, size);
  // Each plane and range is a program of its own, without a branch.
  ShaderProgram* program =
      GetProgram(kDefaultVertexShader, kRgb2YuvShader,
                 ProgramDefines(plane != 0, false, KeepSource(input->GetSize())));
  if (!target || program == nullptr) return false;
  const std::span<const PixelBox> boxes = PlaneBoxes(plane, size);
  // A plane of the picture's size reads it texel for texel; the half-size chroma plane averages.
  SampleInputExactly(input->GetSize() == size);
  bool drawn = true;
  if (boxes_) {
    DrawInBoxes(boxes, [&] { drawn = DrawPass(*program, input, *target) && drawn; });
  } else {
    drawn = DrawPass(*program, input, *target);
  }
  SampleInputExactly(false);
  if (!drawn) return false;
  const PixelFormat own_format = plane == 0 ? PixelFormat::kR8 : PixelFormat::kRg8;
  const int own_bytes = BytesPerPixel(own_format);
  const int stride = buffer_->stride(plane);
  bool read = own_channels;
  for (const PixelBox& b : boxes) {
    if (!read) break;
    // The address is in the plane's own units: a chroma box starting at x 3 begins 6 bytes into
    // its row, since each sample there is a U and V pair.
    read = target->ReadBlock(b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0,
                             buffer_->data(plane) + static_cast<size_t>(b.y0) * stride +
                                 static_cast<size_t>(b.x0) * own_bytes,
                             stride, own_format);
  }
  if (read) return true;
  // Otherwise through RGBA rows of our own.
  for (const PixelBox& b : boxes) {
    const int width = b.x1 - b.x0;
    // The scratch rows hold just the box, 4 bytes a pixel, so reads from them subtract the box's
    // corner while writes to the buffer use plane coordinates.
    scratch_.resize(static_cast<size_t>(width) * (b.y1 - b.y0) * 4);
    if (!target->ReadBlock(b.x0, b.y0, width, b.y1 - b.y0, scratch_.data(), width * 4,
                           PixelFormat::kRgba8)) {
      return false;
    }
    for (int y = b.y0; y < b.y1; ++y) {
      const uint8_t* from = &scratch_[static_cast<size_t>(y - b.y0) * width * 4];
      const size_t row = static_cast<size_t>(y) * buffer_->stride(plane);
      if (plane == 0) {
        uint8_t* luma = buffer_->data(0) + row;
        for (int x = b.x0; x < b.x1; ++x) luma[x] = from[(x - b.x0) * 4];
      } else if (format == platform::PixelFormat::kI420) {
        uint8_t* u = buffer_->data(1) + static_cast<size_t>(y) * buffer_->stride(1);
        uint8_t* v = buffer_->data(2) + static_cast<size_t>(y) * buffer_->stride(2);
        for (int x = b.x0; x < b.x1; ++x) {
          u[x] = from[(x - b.x0) * 4];
          v[x] = from[(x - b.x0) * 4 + 1];
        }
      } else {
        uint8_t* uv = buffer_->data(1) + row;
        for (int x = b.x0; x < b.x1; ++x) {
          uv[x * 2] = from[(x - b.x0) * 4];
          uv[x * 2 + 1] = from[(x - b.x0) * 4 + 1];
        }
      }
    }
  }
  return true;
}

// Chooses the way into the buffer: a plain copy for RGB formats, the packed pass, or one pass for
// each plane. It leaves its own framebuffer and viewport set, so Render saves them around the
// call.
bool RGB2YUVComponent::Convert(const SharedRef<RHITexture2D>& input) {
  const SSize size = input->GetSize();
  if (!(SSize{buffer_->width(), buffer_->height()} == size)) {
    BELLIS_LOGW("output buffer %dx%d does not match the picture %dx%d", buffer_->width(),
                buffer_->height(), size.width, size.height);
    return false;
  }
  const auto format = buffer_->format();
  if (format == platform::PixelFormat::kBgra || format == platform::PixelFormat::kRgba) {
    ShaderProgram* copy = GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
    auto target = GetScratchTarget(size);
    if (copy == nullptr || !target) return false;
    SampleInputExactly(true);
    const bool drawn = DrawPass(*copy, input, *target);
    SampleInputExactly(false);
    if (!drawn) return false;
    // This path converts the whole picture whatever boxes are set; the target is read back in the
    // buffer's channel order.
    return target->ReadPixels(
        buffer_->data(0), buffer_->stride(0),
        format == platform::PixelFormat::kBgra ? PixelFormat::kBgra8 : PixelFormat::kRgba8);
  }
  if (CanPack(*buffer_)) return ConvertPacked(input);
  // So does I420 converted whole from the picture it was drawn from, where a chroma sample is made
  // of its block's pixels alone, as a pass at chroma size makes it (boxes keep to whole samples,
  // not texels).
  if (!boxes_ && CanPackLuma(*buffer_) && KeepSource(size)) return ConvertPacked(input);
  // Luma goes first, and if it fails the chroma pass isn't run.
  return ReadPlane(input, 0, size) && ReadPlane(input, 1, ChromaSize(size));
}

// Draws a rectangle over the whole clip space, so the viewport alone decides which rows are
// written. Blending is off because the channels hold samples, not colours with an alpha.
bool RGB2YUVComponent::DrawRows(ShaderProgram& program, const SharedRef<RHITexture2D>& input,
                                RHIRenderTarget& target, int first_row, int rows) {
  if (!target.Bind()) return false;
  GetDevice()->GetStateManager().SetViewport(0, first_row, target.GetSize().width, rows);
  ApplyBlend(false);
  UseProgram(program, input, Mat4::Identity(), 1.0f);
  DrawRect(program, {-1, -1, 2, 2}, 0, 0, 1, 1);
  return true;
}

// Gives a target with three RGBA8 attachments: even luma rows, odd luma rows, and chroma. The
// first belongs to OwnTarget's slot; the other two are textures attached here.
SharedRef<RHIRenderTarget> RGB2YUVComponent::PackedTarget(SSize size) {
  const SharedRef<RHIRenderTarget> target = OwnTarget(kPackedTarget, PixelFormat::kRgba8, size);
  // The cast of a null pointer is null too, so this check also covers a target that OwnTarget
  // couldn't make.
  auto* gl_target = dynamic_cast<GLRenderTarget*>(target.get());
  if (gl_target == nullptr) return nullptr;
  const uint32_t framebuffer = gl_target->GetFramebufferId();
  if (packed_framebuffer_ == framebuffer && packed_rows_[0] && packed_rows_[0]->GetSize() == size) {
    return target;
  }
  // Attached to a framebuffer of another size or none yet: the second and third targets anew.
  packed_framebuffer_ = 0;
  // packed_framebuffer_ stays 0 until both textures are attached, so a failure part way makes the
  // next call start over.
  for (SharedRef<GLTexture2D>& texture : packed_rows_) {
    texture = MakeRef<GLTexture2D>(GetEngine(), PixelFormat::kRgba8, size);
    if (texture->GetTextureId() == 0) return nullptr;
  }
  auto& state = GetDevice()->GetStateManager();
  const uint32_t previous = state.GetCurrentFramebuffer();
  state.BindFramebuffer(framebuffer);
  for (int i = 0; i < 2; ++i) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1 + i, GL_TEXTURE_2D,
                           packed_rows_[i]->GetTextureId(), 0);
  }
  constexpr GLenum kDrawn[kPackedAttachments] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1,
                                                 GL_COLOR_ATTACHMENT2};
  // The list of draw buffers is state of the framebuffer object, so setting it once when the
  // textures are attached is enough.
  glDrawBuffers(kPackedAttachments, kDrawn);
  state.BindFramebuffer(previous);
  packed_framebuffer_ = framebuffer;
  return target;
}

// Reads a block of one attachment into memory. The target is bound first because glReadBuffer acts
// on the bound framebuffer.
bool RGB2YUVComponent::ReadPackedBlock(RHIRenderTarget& target, int attachment,
                                       const PixelBox& texels, uint8_t* first, int stride) {
  if (texels.IsEmpty()) return true;
  if (!target.Bind()) return false;
  glReadBuffer(GL_COLOR_ATTACHMENT0 + attachment);
  const bool read = target.ReadBlock(texels.x0, texels.y0, texels.x1 - texels.x0,
                                     texels.y1 - texels.y0, first, stride, PixelFormat::kRgba8);
  // The read buffer is also framebuffer state, so it goes back to the first attachment for later
  // reads of this target.
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  return read;
}

// Converts luma and chroma in one draw. An 8 x 6 picture uses 2 x 3 texels: each stands for 4 x 2
// pixels, with the two luma rows in two attachments and the two chroma pairs in the third.
bool RGB2YUVComponent::ConvertPacked(const SharedRef<RHITexture2D>& input) {
  const SSize size = input->GetSize();
  const SSize chroma = ChromaSize(size);
  auto target = PackedTarget({size.width / kPackedLuma, chroma.height});
  // Each range is a program of its own, without a branch.
  const bool keep = KeepSource(size);
  ShaderProgram* program =
      GetProgram(kDefaultVertexShader, kRgb2YuvShader, ProgramDefines(false, true, keep));
  if (!target || program == nullptr) return false;
  SetUniform("u_chromaPixel", Vec2{1.0f / chroma.width, 1.0f / chroma.height});
  // KeepSource sets this as well, but only when it keeps the source; the packed program gets it in
  // both cases.
  SetUniform("u_lastPixel", Vec2{size.width - 1.0f, size.height - 1.0f});
  // A texel of the targets covers four pixels of two rows: the boxes' texels, or all of them.
  std::vector<PixelBox>& boxes = packed_boxes_;
  boxes.clear();
  if (boxes_) {
    for (const PixelBox& b : *boxes_) {
      // The horizontal edges divide exactly, because ConvertOnly aligns boxes to 4 pixels for
      // buffers that can be packed, and Convert sends other buffers here only without boxes.
      boxes.push_back({b.x0 / kPackedLuma, b.y0 / 2, b.x1 / kPackedLuma, (b.y1 + 1) / 2});
    }
  } else {
    boxes.push_back({0, 0, target->GetSize().width, target->GetSize().height});
  }
  bool drawn = true;
  const auto draw = [&] { drawn = DrawRows(*program, input, *target, 0, chroma.height) && drawn; };
  if (boxes_) {
    DrawInBoxes(boxes, draw);
  } else {
    draw();
  }
  uint8_t* const y_plane = buffer_->data(0);
  const int stride = buffer_->stride(0);
  for (size_t i = 0; drawn && i < boxes.size(); ++i) {
    const PixelBox& t = boxes[i];
    const int y0 = 2 * t.y0;
    // At a height of 5 the target has 3 rows, so 2 * 3 is cut to 5: the first attachment gives
    // rows 0, 2 and 4, the second just rows 1 and 3.
    const int y1 = std::min(size.height, 2 * t.y1);
    // The luma of every second row from the first target, of the rows between from the second
    // (one fewer at an odd height), then the chroma rows.
    const PixelBox second_rows{t.x0, t.y0, t.x1, t.y0 + (y1 - y0) / 2};
    uint8_t* const luma = y_plane + static_cast<size_t>(y0) * stride + t.x0 * kPackedLuma;
    // Twice the stride leaves a gap of one row after each row read, and the second read, starting
    // one stride further on, fills those gaps.
    drawn = ReadPackedBlock(*target, 0, t, luma, 2 * stride) &&
            ReadPackedBlock(*target, 1, second_rows, luma + stride, 2 * stride) &&
            ReadPackedChroma(*target, t);
  }
  return drawn;
}

// Puts the third attachment into the buffer's chroma. For NV12 a texel's four bytes are already
// two U and V pairs in order, so the block is read in place.
bool RGB2YUVComponent::ReadPackedChroma(RHIRenderTarget& target, const PixelBox& texels) {
  if (buffer_->format() != platform::PixelFormat::kI420) {
    return ReadPackedBlock(target, 2, texels,
                           buffer_->data(1) + static_cast<size_t>(texels.y0) * buffer_->stride(1) +
                               texels.x0 * kPackedLuma,
                           buffer_->stride(1));
  }
  // I420's planes part the interleaved samples.
  const int columns = texels.x1 - texels.x0;
  const int row_bytes = columns * kTexelBytes;
  scratch_.resize(static_cast<size_t>(row_bytes) * (texels.y1 - texels.y0));
  if (!ReadPackedBlock(target, 2, texels, scratch_.data(), row_bytes)) return false;
  // A texel holds two chroma samples, so texels 1 to 3 stand for samples 2 to 6 of the U and V
  // rows.
  const int first = texels.x0 * 2;
  const int last = texels.x1 * 2;
  for (int y = texels.y0; y < texels.y1; ++y) {
    const uint8_t* from = &scratch_[static_cast<size_t>(y - texels.y0) * row_bytes];
    uint8_t* u = buffer_->data(1) + static_cast<size_t>(y) * buffer_->stride(1);
    uint8_t* v = buffer_->data(2) + static_cast<size_t>(y) * buffer_->stride(2);
    for (int x = first; x < last; ++x) {
      u[x] = from[(x - first) * 2];
      v[x] = from[(x - first) * 2 + 1];
    }
  }
  return true;
}

// The conversion's outcome goes to converted_ alone. The return value tells whether the picture
// was passed on to the output, so it is false whenever draw_through_ is off.
bool RGB2YUVComponent::RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  converted_ = false;
  if (GetDevice() == nullptr || !input) return false;
  if (convert_ && buffer_) converted_ = Convert(input);
  return draw_through_ && SpriteComponent::RenderStep(input, output);
}

// Converts as RenderStep does, but within a scene's drawing, so the framebuffer and viewport are
// restored before the input itself is drawn as a sprite. A failed conversion doesn't stop that
// draw.
void RGB2YUVComponent::Render(const RenderContext& context) {
  converted_ = false;
  const SharedRef<RHITexture2D>& input = GetInputTexture();
  if (GetDevice() == nullptr || !input) return;
  if (convert_ && buffer_) {
    auto& state = GetDevice()->GetStateManager();
    const uint32_t framebuffer = state.GetCurrentFramebuffer();
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    converted_ = Convert(input);
    state.BindFramebuffer(framebuffer);
    state.SetViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  }
  if (draw_through_) DrawSprite(input, context);
}

}  // namespace bellis
