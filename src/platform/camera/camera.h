#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

namespace platform {

// Width and height are even.
struct CameraMode {
  size_t luma_bytes() const { return static_cast<size_t>(width) * height; }
  size_t picture_bytes() const { return luma_bytes() * 3 / 2; }

  int width = 0;
  int height = 0;
  double fps = 0;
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
  // Fills `mode().picture_bytes()` with full-range I420. False for a damaged picture.
  virtual bool ReadPicture(std::span<uint8_t> i420) = 0;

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
// "FILE.y4m"     the file, looped, at its own size and rate
// any other path a Video4Linux device, in its mode nearest to `wanted`
// Logs the reason and returns null if there is no such camera; then `failure`, if given, says why
// in a user's words, without the name.
std::unique_ptr<Camera> OpenCamera(const std::string& name, const CameraMode& wanted,
                                   std::string* failure = nullptr);

}  // namespace platform
