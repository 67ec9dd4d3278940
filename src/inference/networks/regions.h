#pragma once

// Frames cut into a network's input: the whole frame letterboxed (scaled keeping its aspect
// ratio, black borders), or a turned square region, sampled bilinearly (averaged over the
// footprint when the region is much larger than the input), and the network's points mapped
// back into the frame.
//
// A frame is a byte view of the caller's pixels in one of the orders below, read in place: the
// packed orders through one plane, NV12 and I420 through their planes (BT.601 video range, as
// the camera gives them: each sample's Y, U and V bilinear on its own plane's grid, then
// converted; an upright region averaged over its footprints converts the means of the luma and of
// the chroma samples each footprint holds). Input values are RGB 0..255 floats, channel-last, the
// area outside the frame black (or, after mirrorOutside, the frame mirrored past its edges). No
// function keeps state.

#include <cstdint>
#include <span>
#include <vector>

namespace nexo::networks {

enum class PixelOrder { kRgb, kRgba, kBgra, kNv12, kI420 };

struct FrameView {
  PixelOrder order = PixelOrder::kRgb;
  int width = 0;
  int height = 0;
  // The packed orders use plane 0; NV12 planes 0 (luma) and 1 (chroma pairs); I420 0, 1 (U)
  // and 2 (V). Strides in bytes.
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};

  static FrameView packed(PixelOrder order, const uint8_t* data, int width, int height, int stride);
  // False for no pixels, a size below 1 or strides shorter than a row.
  bool valid() const;
};

// A square in frame pixels turned by `angle` radians about its centre: its own x axis runs along
// (cos angle, sin angle) in the frame, so a region turned by a face's roll cuts it upright.
struct Region {
  float cx = 0.0f;
  float cy = 0.0f;
  float side = 0.0f;
  float angle = 0.0f;

  // Input pixel (x, y) of an input `width` x `height` (continuous: pixel centres at + 0.5) to
  // frame pixels, and back.
  void toFrame(float x, float y, int width, int height, float* fx, float* fy) const;
  void toInput(float fx, float fy, int width, int height, float* x, float* y) const;
};

// The square region of side max(width, height) about the frame's centre: cut into a square input
// it letterboxes the frame.
Region letterboxRegion(const FrameView& frame);

// Working memory of the upright cuts: a finder keeps one and hands it to every cut, so that a
// frame's cut allocates only when it first meets a wider input or frame.
struct CutScratch {
  // The footprints of a packed frame's cut.
  std::vector<int> first_column, last_column, footprint_width;
  std::vector<uint32_t> column_sums;
  // A YUV frame's cut: each input column's and row's taps on the luma and the chroma grid (the
  // two lines either side, the second's weight, and 1 inside the frame or 0 outside), the frame
  // rows sampled at the column taps, and an input row's colours summed per column tap.
  struct AxisTap {
    int first = 0, second = 0;
    float weight = 0.0f;
    float inside = 0.0f;
  };
  std::vector<AxisTap> axis_taps;
  std::vector<float> luma_rows, chroma_rows, tap_sums, row_values;
  std::vector<int> luma_row_of_slot, chroma_row_of_slot;
};

// Fills `input` (height x width x 3) with the region. False, leaving the input, for an invalid
// frame, a region of no size or an input of another size. Without `scratch` the cut makes its own.
bool cutRegion(const FrameView& frame, const Region& region, std::span<float> input, int width,
               int height, CutScratch* scratch = nullptr);

// The frame's edges that mirrorOutside mirrors the picture past: the two across the region's own
// y axis (for an upright region the frame's top and bottom), or all four.
enum class MirroredEdges { kAcross, kAll };

// Fills the pixels of `input`, a cut of `region` (height x width x 3), that lie past the frame's
// `edges`, or straddle them, with the frame's picture mirrored about those edges (past a corner,
// about both), taken from the cut itself (the nearest input pixel), where the cut left them black.
// Past any other edge it stays black. A face that an edge cuts then goes on past it, rather than
// ending at a black band, which the face networks read as no face; but a face mirrored about an
// edge beside it reads as a whole face centred on that edge, its eyes mirrored about it. Any
// region; for the cut the caller just made, of the same frame and size.
void mirrorOutside(const FrameView& frame, const Region& region, std::span<float> input, int width,
                   int height, MirroredEdges edges);

}  // namespace nexo::networks
