#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

namespace platform {

// How a camera lays out the 4:2:0 pictures that it reads, the rows packed: the luma plane, then
// either the U and the V plane or one plane of U and V samples in turn. Many cameras deliver the
// second, which the renderer takes as it is.
enum class PictureLayout { kI420, kNv12 };

// Width and height are even.
struct CameraMode {
  size_t luma_bytes() const { return static_cast<size_t>(width) * height; }
  size_t picture_bytes() const { return luma_bytes() * 3 / 2; }

  int width = 0;
  int height = 0;
  double fps = 0;
  // What the camera delivers; a camera chooses its own whatever was asked for.
  PictureLayout layout = PictureLayout::kI420;
};

struct ExposureSetting {
  float min = 0;
  float current = 0;
  float max = 0;
};

// A source of live pictures. One thread starts it, waits and reads; any thread may use the
// controls meanwhile. A control that the camera lacks does nothing.
class Camera {
 public:
  struct Arrival {
    enum { kPicture, kStopped, kFailed } kind;
    int64_t wall_us = 0;  // When the picture was taken.
    // The pictures taken since the last arrival that were lost because the reader came too late.
    int64_t missed = 0;
  };

  virtual ~Camera() = default;

  // What the camera delivers, which may differ from what was asked for.
  virtual CameraMode mode() const = 0;

  virtual bool Start() = 0;
  virtual void Stop() = 0;
  // Why the camera could not start, or failed later, in a user's words and without its name;
  // empty if it does not say.
  virtual std::string failure() const { return {}; }
  // Gives up the current picture, read or not, and waits for the next.
  virtual Arrival WaitForPicture(std::stop_token stop) = 0;
  // Fills `mode().picture_bytes()` with a full-range picture laid out as `mode().layout`. False
  // for a damaged picture.
  virtual bool ReadPicture(std::span<uint8_t> picture) = 0;

  virtual void SetAutoFocus(bool /*on*/) {}
  // Focuses once; the point is in fractions of the picture.
  virtual void FocusAt(float /*x*/, float /*y*/) {}
  virtual void SetTorch(bool /*on*/) {}
  virtual void SetZoom(float /*factor*/) {}
  virtual float MaxZoom() { return 1; }
  virtual void SetExposure(float /*value*/) {}
  virtual ExposureSetting Exposure() { return {}; }
};

// "pattern"      colour bars with a moving square, which flash at each whole second of wall time
// "FILE.y4m"     the file, looped, at its own size and rate; laid out as NV12 when the environment
//                sets NEXO_FILE_CAMERA_NV12 to 1, to stand for a camera that delivers NV12
// any other path a Video4Linux device, in its mode nearest to `wanted`
// Logs the reason and returns null if there is no such camera; then `failure`, if given, says why
// in a user's words, without the name.
std::unique_ptr<Camera> OpenCamera(const std::string& name, const CameraMode& wanted,
                                   std::string* failure = nullptr);

}  // namespace platform
