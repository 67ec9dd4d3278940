// A picture in I420, video range (luma 16 to 235), with the real clip's first picture as the
// common input of the pixel-buffer tests and the BT.601 conversion that turns it into RGB. Tests
// only; any thread (the clip is read once, on first use).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/y4m_reader.h"
#include "support/tools.h"

namespace nexo::test {

struct I420Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> i420;  // The luma plane, then the two chroma planes of half size.

  const uint8_t* y() const { return i420.data(); }
  const uint8_t* u() const { return y() + width * height; }
  const uint8_t* v() const { return u() + (width / 2) * (height / 2); }
};

inline const I420Picture& RealClipFirstPicture() {
  static const I420Picture picture = [] {
    I420Picture p;
    ::platform::Y4mReader reader;
    EXPECT_TRUE(reader.Open(RealClipPath())) << reader.error();
    p.width = reader.width();
    p.height = reader.height();
    p.i420.resize(reader.frame_bytes());
    EXPECT_EQ(reader.ReadFrame(p.i420), ::platform::Y4mReader::ReadResult::kFrame);
    return p;
  }();
  return picture;
}

inline uint8_t ClampByte(double value) {
  return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// BT.601 from video-range Y, U and V to R, G and B.
inline void VideoRangeToRgb(int y, int u, int v, uint8_t rgb[3]) {
  const double c = 1.164383 * (y - 16), d = u - 128.0, e = v - 128.0;
  rgb[0] = ClampByte(c + 1.596027 * e);
  rgb[1] = ClampByte(c - 0.391762 * d - 0.812968 * e);
  rgb[2] = ClampByte(c + 2.017232 * d);
}

}  // namespace nexo::test
