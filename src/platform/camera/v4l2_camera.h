#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "platform/camera/camera.h"

namespace platform {

// The system calls on one open Video4Linux device. Tests play the driver behind them.
class V4l2Device {
 public:
  virtual ~V4l2Device() = default;

  // Returns 0 or the error number.
  virtual int Ioctl(unsigned long request, void* argument) = 0;
  // The memory stays mapped while the device lives. Empty on failure.
  virtual std::span<const uint8_t> Map(size_t offset, size_t length) = 0;
  // Until a picture or an error is ready, or `stop` is requested.
  virtual void Wait(std::stop_token stop) = 0;
};

// Opens the device at `path`, or returns null and sets `error` to the error number.
using V4l2Opener = std::function<std::unique_ptr<V4l2Device>(const std::string& path, int& error)>;
// Every camera opened by path from now on goes through `opener`; an empty one gives the system's
// devices back. For tests, which play the driver behind a path. Any thread.
void SetV4l2Opener(V4l2Opener opener);

// Takes NV12, YUYV or MJPEG, whichever comes nearest to `wanted`, and delivers NV12 laid out as it
// is and the others as I420. Logs the reason and returns null if the device is no such camera;
// then `failure`, if given, says why in a user's words: "no such device", "busy", "not a capture
// device".
std::unique_ptr<Camera> OpenV4l2Camera(const std::string& path, const CameraMode& wanted,
                                       std::string* failure = nullptr);
std::unique_ptr<Camera> OpenV4l2Camera(std::unique_ptr<V4l2Device> device, const CameraMode& wanted,
                                       std::string* failure = nullptr);

}  // namespace platform
