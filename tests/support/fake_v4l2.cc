/*
 * Plays a V4L2 driver in memory, with its state in a V4l2Driver that the test can read and change.
 * Setting a format draws one picture into `memory`, which Map then hands out whichever buffer is
 * asked for. Buffers are mere numbers: queuing puts one at the back, and dequeuing takes the front
 * one while streaming is on.
 */
#include "support/fake_v4l2.h"

#include <algorithm>
#include <cerrno>

namespace nexo::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kWidth = V4l2Driver::kWidth;
constexpr int kHeight = V4l2Driver::kHeight;

// A 32x16 JPEG whose six blocks a macroblock are all empty, which is mid-grey.
Bytes GreyJpeg() {
  // The quantization segment's length is 67: two bytes for itself, one for the table's number and
  // 64 entries.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
  const auto add = [&](const Bytes& more) { jpeg.insert(jpeg.end(), more.begin(), more.end()); };
  add(Bytes(64, 1));
  add({0xFF, 0xC0, 0, 17, 8, 0, kHeight, 0, kWidth, 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0});
  for (const uint8_t table : {0x00, 0x10}) {
    // One code of one bit, whose symbol is 0: no change for DC, end of block for AC.
    add({0xFF, 0xC4, 0, 20, table, 1});
    add(Bytes(16, 0));
  }
  // Two macroblocks of six blocks, each a DC and an AC code of one bit, fill exactly the three
  // zero bytes before the end marker.
  add({0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0, 3, 0, 0, 63, 0, 0, 0, 0, 0xFF, 0xD9});
  return jpeg;
}

}  // namespace

Bytes V4l2Driver::Picture() const {
  if (format == V4L2_PIX_FMT_MJPEG) return GreyJpeg();
  const bool nv12 = format == V4L2_PIX_FMT_NV12;
  // NV12 takes 40 * 16 * 3 / 2 = 960 bytes, YUYV 72 * 16 = 1152. Padding stays 128.
  Bytes picture(Stride() * kHeight * (nv12 ? 3 : 2) / 2, 128);
  // NV12's rows of pairs of U and V follow its luma rows; YUYV has each pair between two lumas.
  const int step = nv12 ? 1 : 2;
  for (int row = 0; row < kHeight; ++row) {
    uint8_t* const pixels = &picture[row * Stride()];
    // Two luma rows share a row of pairs in NV12, which is simply written twice.
    uint8_t* const pairs = nv12 ? &picture[(kHeight + row / 2) * Stride()] : pixels + 1;
    for (int x = 0; x < kWidth; ++x) pixels[x * step] = kLuma;
    for (int pair = 0; pair < kWidth / 2; ++pair) {
      pairs[2 * step * pair] = kU;
      pairs[2 * step * pair + step] = kV;
    }
  }
  return picture;
}

uint32_t V4l2Driver::Stride() const {
  return (format == V4L2_PIX_FMT_NV12 ? 1 : 2) * kWidth + kPadding;
}

// Returns 0 or the error number itself, not -1 with errno. Unplugging outranks the errors a test
// has set.
int FakeV4l2Device::Ioctl(unsigned long request, void* argument) {
  if (driver_.unplugged) return ENODEV;
  if (const auto error = driver_.errors.find(request); error != driver_.errors.end()) {
    return error->second;
  }
  auto* const buffer = static_cast<v4l2_buffer*>(argument);
  switch (request) {
    case VIDIOC_QUERYCAP:
      static_cast<v4l2_capability*>(argument)->capabilities = driver_.capabilities;
      return 0;
    case VIDIOC_S_FMT: {
      v4l2_pix_format& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
      // A format not on offer is replaced, not refused, so the caller must read back what it got.
      driver_.format =
          driver_.fps_by_format.contains(pix.pixelformat) ? pix.pixelformat : V4L2_PIX_FMT_GREY;
      pix = {kWidth, kHeight, driver_.format, V4L2_FIELD_NONE, driver_.Stride()};
      // Spans from an earlier Map do not outlive this.
      driver_.memory = driver_.Picture();
      return 0;
    }
    case VIDIOC_S_PARM:
      static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe = {
          // The inverse of the frame rate; at() throws if the current format has no rate.
          1, driver_.fps_by_format.at(driver_.format)};
      return 0;
    case VIDIOC_QBUF:
      if (std::ranges::count(driver_.queued, buffer->index) > 0) return EINVAL;
      driver_.queued.push_back(buffer->index);
      return 0;
    case VIDIOC_DQBUF:
      // Nothing here waits: an empty queue is an error at once.
      if (!driver_.streaming || driver_.queued.empty()) return EINVAL;
      buffer->index = driver_.queued.front();
      buffer->bytesused = driver_.memory.size() - driver_.missing_bytes;
      buffer->sequence = driver_.sequence++;
      driver_.queued.pop_front();
      return 0;
    case VIDIOC_STREAMOFF:
      // Stopping hands all buffers back, so they must be queued again before the next start.
      driver_.queued.clear();
      [[fallthrough]];
    case VIDIOC_STREAMON:
      driver_.streaming = request == VIDIOC_STREAMON;
      return 0;
    case VIDIOC_QUERYCTRL: {
      auto* const control = static_cast<v4l2_queryctrl*>(argument);
      control->minimum = 100;
      control->maximum = 500;
      // The range is filled in for other controls too, but only zoom is reported as present.
      return control->id == V4L2_CID_ZOOM_ABSOLUTE ? 0 : EINVAL;
    }
    case VIDIOC_S_CTRL: {
      const auto* control = static_cast<v4l2_control*>(argument);
      driver_.controls[control->id] = control->value;
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace nexo::test
