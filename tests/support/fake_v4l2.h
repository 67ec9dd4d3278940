#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/camera/v4l2_camera.h"

namespace nexo::test {

// A Video4Linux driver with a 32x16 sensor that shows a video-range light pink (a white luma with
// chroma kU and kV), or grey as MJPEG. Tests set what it offers and how it fails; one thread at a
// time.
struct V4l2Driver {
  static constexpr int kWidth = 32;
  static constexpr int kHeight = 16;
  static constexpr int kPadding = 8;  // At the end of each row.
  static constexpr uint8_t kLuma = 235;
  static constexpr uint8_t kU = 112;
  static constexpr uint8_t kV = 160;

  std::vector<uint8_t> Picture() const;
  uint32_t Stride() const;

  std::map<uint32_t, uint32_t> fps_by_format;
  uint32_t format = 0;
  std::vector<uint8_t> memory;
  std::deque<uint32_t> queued;
  bool streaming = false;
  bool unplugged = false;
  // The number of the next picture; a test that adds to it plays a driver that dropped as many.
  uint32_t sequence = 0;
  uint32_t missing_bytes = 0;
  std::map<uint32_t, int> controls;
  uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  // The error number of every call of a request, such as EBUSY for VIDIOC_S_FMT.
  std::map<unsigned long, int> errors;
};

// The system calls on an open device, as `driver` answers them.
class FakeV4l2Device : public platform::V4l2Device {
 public:
  explicit FakeV4l2Device(V4l2Driver& driver) : driver_(driver) {}

  int Ioctl(unsigned long request, void* argument) override;
  std::span<const uint8_t> Map(size_t, size_t) override { return driver_.memory; }
  void Wait(std::stop_token) override {}

 private:
  V4l2Driver& driver_;
};

}  // namespace nexo::test
