/*
 * Works out where the composed picture lies in the preview and in a snapshot. Compute settles
 * unknown sizes, equal aspects and stretching first, then picks one centring helper and applies it
 * to both frames, so that both are cropped or padded alike.
 */
#include "render/canvas/canvas_layout.h"

#include <cmath>
#include <cstdint>

#include "base/logging.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";
constexpr float kAspectTolerance = 0.01f;

Viewport Whole(PixelSize frame) { return {0, 0, frame.width, frame.height}; }

// The left edge is negative when the picture is wider than the frame: a frame of 1080 x 1920 with
// aspect 2 gives a width of 3840 and a left edge of -1380.
Viewport CentredAtFullHeight(PixelSize frame, float aspect) {
  const float width = static_cast<float>(frame.height) * aspect;
  return {static_cast<int>((static_cast<float>(frame.width) - width) / 2), 0,
          static_cast<int>(width), frame.height};
}

Viewport CentredAtFullWidth(PixelSize frame, float aspect) {
  const float height = static_cast<float>(frame.width) / aspect;
  return {0, static_cast<int>((static_cast<float>(frame.height) - height) / 2), frame.width,
          static_cast<int>(height)};
}

}  // namespace

CanvasLayout CanvasLayout::Compute(PixelSize display, PixelSize output, CanvasDisplayMode mode) {
  if (display.empty() || output.empty()) return {Whole(display), output, Whole(output)};

  // Cross-multiplying in 64 bits compares the aspects exactly and cannot overflow.
  const int64_t scaled_display_height = int64_t{display.height} * output.width;
  const PixelSize snapshot = {output.width,
                              static_cast<int>(scaled_display_height / display.width)};
  const CanvasLayout stretched = {Whole(display), snapshot, Whole(snapshot)};
  if (scaled_display_height == int64_t{output.height} * display.width) return stretched;

  const float aspect = output.aspect();
  const float excess = aspect - display.aspect();
  const bool keeps_aspect = mode == CanvasDisplayMode::kFit || mode == CanvasDisplayMode::kFill;
  if (!keeps_aspect || std::abs(excess) <= kAspectTolerance) {
    NEXO_LOGF(LS_DEBUG, kTag, "Fbo Size::Aspect does not match, and will cause distortion");
    return stretched;
  }
  // A picture wider than the display takes the full height to fill it and the full width to fit;
  // for a narrower one it is the reverse.
  const bool full_height = (excess > 0) == (mode == CanvasDisplayMode::kFill);
  const auto place = full_height ? CentredAtFullHeight : CentredAtFullWidth;
  return {place(display, aspect), snapshot, place(snapshot, aspect)};
}

}  // namespace avcore
