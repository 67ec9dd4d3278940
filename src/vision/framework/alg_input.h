// One frame as the algorithms see it: the pixels, their size and format, and the angles that tell
// how the picture lies relative to what is rendered. The media engine makes one per frame and
// hands it to AlgEngine::SetCurrentInput; the image-angle analysis rewrites its angles, and the
// engine converts it to packed RGB once for the algorithms that read pixels.
//
// An input is made and its angles are changed on the thread that runs AlgEngine::Process.
// EnsureRgb may be called from any thread that holds a reference (the asynchronous algorithms
// read it on their own threads); the pixels it exposes are read-only.

#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "platform/pixel_buffer.h"

namespace bellis::algorithm {

// What the camera said about the frame's exposure.
struct CameraExif {
  bool valid = false;
  int32_t isoSpeed = 0;
};

// The flip-axis words of an input.
inline constexpr uint64_t kFlipAxisNone = 0;
inline constexpr uint64_t kFlipAxisVertical = 2;

// Picture angles are quarter turns in degrees. The turn from `b` to `a`, 0 to 359.
inline constexpr int32_t TurnBetween(int32_t a, int32_t b) { return ((a - b) % 360 + 360) % 360; }
// The turn that undoes `angle`, 0 to 359.
inline constexpr int32_t TurnBack(int32_t angle) { return TurnBetween(360, angle); }
// Whether a turn of `angle` lays a picture on its side, swapping its width and height.
inline constexpr bool IsSideways(int32_t angle) { return angle == 90 || angle == 270; }
// The clockwise turn an input angle asks for: 90, 180 or 270, and 0 for any other angle.
inline constexpr int32_t RightAngleTurn(int32_t angle) {
  const int32_t turn = TurnBetween(angle, 0);
  return turn == 90 || turn == 180 || turn == 270 ? turn : 0;
}
// Packed R, G, B pixels of `size` (`stride` bytes from one row to the next) turned clockwise by
// `turn` (90, 180 or 270) into `out`, its rows packed; returns the turned size.
SSize TurnRgbClockwise(const uint8_t* rgb, SSize size, int32_t stride, int32_t turn,
                       std::vector<uint8_t>& out);

// The position-to-render mode under which detections are mapped to the render area by the
// input's scale (AlgEngine's scale-to-render flag).
inline constexpr int kPositionToRenderScaled = 4;

class AlgInput : public Ref {
 public:
  // The camera values the media engine sets on each frame.
  void SetCameraExif(const CameraExif& exif, float brightness);
  uint32_t GetExifPresent() const { return exif_present_; }
  int32_t GetIsoSpeed() const { return iso_speed_; }
  float GetBrightness() const { return brightness_; }

  // The angles as the frame was handed in, kept beside the working values of AlgInputData.
  void SetBaseInputAngle(int32_t angle) { base_input_angle_ = angle; }
  void SetBaseOutputAngle(int32_t angle) { base_output_angle_ = angle; }
  void SetBaseFlipAxis(uint64_t axis) { base_flip_axis_ = axis; }
  int32_t GetBaseInputAngle() const { return base_input_angle_; }
  int32_t GetBaseOutputAngle() const { return base_output_angle_; }
  uint64_t GetBaseFlipAxis() const { return base_flip_axis_; }

 private:
  uint32_t exif_present_ = 0;
  int32_t iso_speed_ = 0;
  float brightness_ = 0;
  int32_t base_input_angle_ = 0;
  int32_t base_output_angle_ = 0;
  uint64_t base_flip_axis_ = kFlipAxisNone;
};

// The planes of an NV12 or I420 frame as the caller gave it, for the algorithms that read such
// frames in place (AlgBizBase::TakesYuvFrames). NV12: plane 0 luma, plane 1 the U, V pairs; I420:
// planes 0, 1 (U) and 2 (V). Strides in bytes.
struct YuvPlanes {
  PixelFormat format = PixelFormat::kUnknown;  // kNv12 or kI420
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  bool full_range = false;  // luma 0 to 255; otherwise video range, 16 to 235
};

// A frame of CPU bytes, not copied: they must outlive the input. Formats are the engine's
// PixelFormat codes; planar formats lie in one block (Y rows, then the chroma rows).
class AlgInputData : public AlgInput {
 public:
  AlgInputData(const uint8_t* data, SSize size, uint8_t pixel_format, uint16_t stride,
               int32_t input_angle, float scale_to_render, int32_t output_angle, uint64_t flip_axis,
               int32_t position_to_render);
  ~AlgInputData() override;

  // Raw width and height.
  SSize GetSize() const { return size_; }
  // Row stride in bytes of the current pixels; 0 for tight rows.
  int32_t GetStride() const { return stride_; }
  // The size with width and height exchanged when the input and output angles differ by 90 or
  // 270 degrees.
  SSize GetUprightSize() const;
  int32_t GetInputAngle() const { return input_angle_; }
  int32_t GetOutputAngle() const { return output_angle_; }
  uint64_t GetFlipAxis() const { return flip_axis_; }
  // The format of GetData: the caller's, or kRgb8 (4) once EnsureRgb converted it.
  uint8_t GetPixelFormat() const;
  // The first pixel of the current pixels.
  const uint8_t* GetData() const;
  float GetScaleToRender() const { return scale_to_render_; }
  int32_t GetPositionToRender() const { return position_to_render_; }

  void SetInputAngle(int32_t angle) { input_angle_ = angle; }
  void SetOutputAngle(int32_t angle) { output_angle_ = angle; }
  void SetFlipAxis(uint64_t axis) { flip_axis_ = axis; }

  // Makes the pixels packed R, G, B rows of width x 3 bytes (format 4), converting once from
  // RGBA, BGRA, NV12, NV21 or I420. False, with the pixels left as they are, for another format
  // or missing data.
  bool EnsureRgb();

  // The caller's NV12 or I420 planes, whether or not EnsureRgb converted them (the source stays
  // valid while the input lives). False for other formats, missing pixels or an empty size.
  virtual bool GetYuvPlanes(YuvPlanes* planes) const;

  // The frame for an algorithm that reads it on its own thread after the frame is done: this
  // input when every pixel it gives is its own (converted from the caller's four-byte pixels),
  // else a new input of the same size and angles over a packed RGB copy of its own. The caller's
  // bytes are valid only during the call that handed them in, and a buffer may be drawn into
  // once the frame's algorithms have run. Null when the pixels cannot be converted.
  SharedRef<AlgInputData> HeldForLater();

  // The number of the algorithm frame this input is the picture of (AlgEngine::Process numbers
  // them; HeldForLater keeps it), so that steps beside the frames can tell how far apart the
  // frames of their results lie; -1 before a frame has run on it.
  int64_t GetFrameNumber() const { return frame_number_.load(std::memory_order_relaxed); }
  void SetFrameNumber(int64_t number) { frame_number_.store(number, std::memory_order_relaxed); }

 protected:
  // Everything as a new input of these values would have it, for an input that serves another
  // frame; the converted pixels go back to the shelf they came from.
  void Reset(const uint8_t* data, SSize size, uint8_t pixel_format, uint16_t stride,
             int32_t input_angle, float scale_to_render, int32_t output_angle, uint64_t flip_axis,
             int32_t position_to_render);
  // For subclasses that find their pixels later (a pixel buffer).
  void SetSource(const uint8_t* data, uint8_t pixel_format, int32_t stride);
  // Converts the source into `rgb` (width x 3 bytes a row); false for an unknown format.
  virtual bool ConvertToRgb(uint8_t* rgb) const;
  // Whether every pixel the input gives, once converted, is its own: not so for a buffer that the
  // input shares with its caller.
  virtual bool OwnsConvertedPixels() const;

 private:
  const uint8_t* data_;
  SSize size_;
  uint8_t pixel_format_;
  int32_t stride_;
  int32_t source_stride_;  // the caller's, kept when EnsureRgb converts
  int32_t input_angle_;
  float scale_to_render_;
  int32_t output_angle_;
  uint64_t flip_axis_;
  int32_t position_to_render_;
  std::atomic<int64_t> frame_number_{-1};

  mutable std::mutex rgb_mutex_;
  std::vector<uint8_t> rgb_;
  bool converted_ = false;
};

// A frame in a platform pixel buffer, which the input keeps alive (its planes stay mapped while
// referenced). BGRA and RGBA buffers are read in place; every format converts to packed RGB.
class AlgInputDataPixelBuffer : public AlgInputData {
 public:
  AlgInputDataPixelBuffer(platform::PixelBufferRef buffer, int32_t input_angle,
                          int32_t output_angle, uint64_t flip_axis);

  const platform::PixelBufferRef& GetPixelBuffer() const { return buffer_; }
  bool GetYuvPlanes(YuvPlanes* planes) const override;
  // The input as a new one of these values would be, for the next frame, when no one else holds
  // it (an algorithm that runs on its own thread may still read the last one).
  void Reuse(platform::PixelBufferRef buffer, int32_t input_angle, int32_t output_angle,
             uint64_t flip_axis);

 protected:
  bool ConvertToRgb(uint8_t* rgb) const override;
  bool OwnsConvertedPixels() const override { return false; }

 private:
  void TakeBuffer(platform::PixelBufferRef buffer);

  platform::PixelBufferRef buffer_;
};

}  // namespace bellis::algorithm
