// Conversion between the application's YUV pictures and the RGB the render chain works in, by
// BT.601 in video range (Y 16..235, U and V 16..240), the matrix of the camera pictures this
// engine takes, or in full range (0..255) for a pixel buffer whose format says so. Pictures are
// uploaded on every frame: a texture cannot share a buffer's memory here. GL thread only.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "effects/components/sprite_component.h"
#include "platform/pixel_buffer.h"

namespace bellis {

// A picture in CPU memory described plane by plane; the memory stays the caller's.
struct YuvFrame {
  PixelFormat format = PixelFormat::kUnknown;  // kI420, kNv12 or kNv21.
  SSize size;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};  // Bytes from one row to the next.
};

// Turns a YUV picture (a pixel buffer or CPU planes) into the RGB picture the chain starts from.
class YUV2RGBComponent : public SpriteComponent {
  BELLIS_COMPONENT_TYPE(YUV2RGBComponent, SpriteComponent)

 public:
  YUV2RGBComponent();

  // Takes the buffer's plane textures (uploaded now) as the input, read in the range its format
  // names. False for a null buffer.
  bool SetPixelBuffer(const platform::PixelBufferRef& buffer);
  // Checks and uploads the planes of a CPU frame, which is read as video range; the two numbers
  // are reserved and must be 0.
  // Chroma planes are half the picture rounded up. False (and the previous picture kept) for an
  // unknown format, an empty size, a missing plane or a stride shorter than its row.
  bool SetYuvBuffer(const YuvFrame& frame, int reserved0, int reserved1);
  // The size of the current picture.
  SSize GetPictureSize() const { return size_; }
  // The texture of one plane of the current picture (0 is luma at the picture's size); empty for
  // a plane it lacks. An I420 pixel buffer's U and V come as one plane, interleaved as NV12's.
  SharedRef<RHITexture2D> GetPlaneTexture(int plane) const {
    return plane >= 0 && plane < 3 ? planes_[plane] : nullptr;
  }

  // Converts only the pixels of `boxes` from now on, the rest of the output left as it was; none
  // converts the whole picture again.
  void ConvertOnly(std::optional<std::vector<PixelBox>> boxes) { boxes_ = std::move(boxes); }
  // Converts the current picture (the step's own input, not the chain's) into `output`.
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;
  // The current picture's planes while it is YUV: a chain's next step may read them itself.
  const YuvPicture* GetYuvSource() const override;
  // Draws the converted picture at the rectangle.
  void Render(const RenderContext& context) override;

 private:
  enum class Layout { kNone, kRgb, kInterleaved, kPlanar };
  bool UploadPlane(int index, PixelFormat format, SSize size, const uint8_t* data, int stride);
  // Uploads an I420 buffer's U and V planes as one texture of both, as NV12 holds them: a pass
  // then reads a chroma pixel in one fetch.
  bool InterleaveChroma(const platform::PixelBuffer& buffer);
  // Describes the planes as a YUV picture for the shaders.
  void TakePlanes(Layout layout, bool swap_uv, bool full_range);

  Layout layout_ = Layout::kNone;
  SSize size_;
  SharedRef<RHITexture2D> planes_[3];
  // I420's chroma, interleaved, and the rows it goes up from.
  SharedRef<RHITexture2D> interleaved_chroma_;
  std::vector<uint8_t> interleaved_;
  YuvPicture picture_;
  std::string defines_;
  SharedRef<RHIRenderTarget> converted_;
  std::optional<std::vector<PixelBox>> boxes_;
};

// Reads the chain's RGB picture back into the application's pixel buffer, in its format. An NV12
// buffer of a width and strides of whole texels is drawn as its own bytes, four to a texel, in one
// pass over three targets of a texel for each four pixels of two rows (the first row's luma, the
// second's, their chroma), so that each pixel is read once for both planes; so is an I420 buffer
// of such a width and luma stride converted whole from the picture it was drawn from, its chroma
// parted on the way back. Given the YUV picture the frame was drawn from, of the buffer's size and
// range, the pixels whose colours no effect changed come back as they went in, not as their RGB
// converts back.
class RGB2YUVComponent : public SpriteComponent {
  BELLIS_COMPONENT_TYPE(RGB2YUVComponent, SpriteComponent)

 public:
  RGB2YUVComponent();

  // The buffer each run writes: NV12 (in the range its format names), I420 (video range), BGRA or
  // RGBA of the input's size. Null stops the conversion.
  void SetOutputPixelBuffer(const platform::PixelBufferRef& buffer);
  const platform::PixelBufferRef& GetOutputPixelBuffer() const { return buffer_; }
  // The YUV picture this frame's picture was drawn from (the render chain's input); null for none.
  // The planes are held until the next call.
  void SetSourcePicture(const YuvPicture* source);
  void SetConvertEnabled(bool convert) { convert_ = convert; }
  bool IsConvertEnabled() const { return convert_; }
  // Converts only the pixels of boxes that hold `changes`, each grown to whole chroma samples and
  // (for the packed target) whole texels, and leaves every other byte of the buffer as it was;
  // none converts the whole picture again. Kept for the frames after it; the buffer must be set.
  void ConvertOnly(std::optional<std::span<const PixelBox>> changes);
  // The boxes the conversion keeps to; none for the whole picture.
  const std::optional<std::vector<PixelBox>>& GetConvertBoxes() const { return boxes_; }
  // With draw-through the step also passes its input on as a plain sprite.
  void SetDrawThrough(bool draw_through) { draw_through_ = draw_through; }
  bool IsDrawThrough() const { return draw_through_; }
  // True when the last run wrote the buffer.
  bool HasConverted() const { return converted_; }

  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;
  // As a component of a node that renders into a target: converts the input texture (the node's
  // picture) into the buffer and, with draw-through, shows it as a plain sprite. Leaves the
  // framebuffer and viewport as they were.
  void Render(const RenderContext& context) override;

 private:
  // The targets of our own, by what they hold.
  enum TargetSlot { kLumaTarget, kChromaTarget, kPackedTarget, kTargetSlots };

  bool Convert(const SharedRef<RHITexture2D>& input);
  // Whether the source's samples stand where the picture kept their colours: a source of the
  // picture's size and of the buffer's range. Binds the source's planes, or unbinds them.
  bool KeepSource(SSize picture);
  // The "#define" lines of the program that draws luma or chroma into this buffer.
  std::string_view ProgramDefines(bool chroma, bool packed, bool keep);
  // The pixels of a plane of `size` that the conversion writes: the whole plane, or the boxes'
  // share of it (chroma at half their size). Valid until the next call.
  std::span<const PixelBox> PlaneBoxes(int plane, SSize size);
  bool ReadPlane(const SharedRef<RHITexture2D>& input, int plane, SSize size);
  // Both planes through the packed targets, in one pass.
  bool ConvertPacked(const SharedRef<RHITexture2D>& input);
  // The packed target at `size`, the second and third targets attached beside it and drawn
  // together with it.
  SharedRef<RHIRenderTarget> PackedTarget(SSize size);
  // Reads the texels `texels` of the packed target's `attachment` (0 to 2) as RGBA rows `stride`
  // bytes apart from `first` on.
  bool ReadPackedBlock(RHIRenderTarget& target, int attachment, const PixelBox& texels,
                       uint8_t* first, int stride);
  // Reads the chroma of the packed target's texels into the buffer's chroma planes.
  bool ReadPackedChroma(RHIRenderTarget& target, const PixelBox& texels);
  // Draws `input` through `program` over `rows` rows of `target` from `first_row` on.
  bool DrawRows(ShaderProgram& program, const SharedRef<RHITexture2D>& input,
                RHIRenderTarget& target, int first_row, int rows);
  // The target of `slot` at `size`, made anew in `format` when it is missing or of another size;
  // each slot keeps one format: one channel for luma, two for chroma, RGBA packed.
  SharedRef<RHIRenderTarget> OwnTarget(TargetSlot slot, PixelFormat format, SSize size);

  platform::PixelBufferRef buffer_;
  bool convert_ = true;
  bool draw_through_ = false;
  bool converted_ = false;
  std::vector<uint8_t> scratch_;
  SharedRef<RHIRenderTarget> targets_[kTargetSlots];
  YuvPicture source_;
  std::optional<std::vector<PixelBox>> boxes_;
  // Beside the packed target (which takes the luma of rows 0, 2, 4 and so on): the luma of the
  // rows between and the chroma rows, and the framebuffer they are attached to.
  static constexpr int kPackedAttachments = 3;
  SharedRef<GLTexture2D> packed_rows_[2];
  uint32_t packed_framebuffer_ = 0;
  // What PlaneBoxes and the packed target's boxes hand out, kept so that a frame does not
  // allocate them.
  std::vector<PixelBox> plane_boxes_;
  std::vector<PixelBox> packed_boxes_;
  // Luma's and chroma's, kept so that a frame's program look-up does not allocate.
  std::string defines_[2];
};

}  // namespace bellis
