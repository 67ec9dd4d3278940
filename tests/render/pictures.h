// Test pictures, and conversions written as plain loops to judge the renderer's by.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/render_requests.h"
#include "media/pipeline_video_frame.h"
#include "platform/gl/preview_surface.h"

namespace nexo::test {

using Rgba = std::array<uint8_t, 4>;

inline constexpr Rgba kRed = {220, 30, 30, 255};
inline constexpr Rgba kGreen = {30, 200, 30, 255};
inline constexpr Rgba kBlue = {30, 30, 220, 255};
inline constexpr Rgba kYellow = {220, 210, 30, 255};
inline constexpr Rgba kWhite = {255, 255, 255, 255};
inline constexpr Rgba kBlack = {0, 0, 0, 255};

// Top row first.
struct Image {
  Image(int width, int height, Rgba colour = kBlack)
      : width(width), height(height), pixels(static_cast<size_t>(width) * height, colour) {}

  Rgba& at(int x, int y) { return pixels.at(y * width + x); }
  const Rgba& at(int x, int y) const { return pixels.at(y * width + x); }
  const uint8_t* bytes() const { return pixels.front().data(); }

  int width;
  int height;
  std::vector<Rgba> pixels;
};

// Four flat quarters: red and green above blue and yellow.
Image Chart(int width, int height);

// The colours in the middle of the four quarters of `area`, row by row, as letters: "RGBY" for an
// upright chart, 'W' for white, 'K' for black and '?' for any other.
std::string Quarters(const Image& image, avcore::NormalizedRect area = {0, 0, 1, 1});

// A frame in memory, in full-range BT.601 for the YUV formats, its rows followed by `padding`
// pixels of another colour. 32-bit formats begin with the bottom row, as the renderer wants them.
std::shared_ptr<wend::VideoFrame> MakeFrame(const Image& image, avcore::ImageFormat format,
                                            int rotation = 0, int padding = 0);
// kBgra or kNv12.
std::shared_ptr<wend::VideoFrame> MakePixelBufferFrame(const Image& image,
                                                       avcore::ImageFormat format,
                                                       int rotation = 0);
avcore::RgbaPixels ToPixels(const Image& image, int padding = 0);

// What the renderer puts out: limited-range I420, a BGRA pixel buffer or an RGBA snapshot.
Image ToImage(const wend::VideoFrame& frame);
Image ToImage(const platform::OffscreenSurface& surface);

void WritePng(const std::string& path, const Image& image);

}  // namespace nexo::test
