// Scales a picture down. Each factor of two is done by a cheap box filter; only what remains is
// interpolated.
#include <algorithm>
#include <array>

#include "h264/common/memory_align.h"
#include "h264/preprocess/strategy.h"

namespace h264 {
namespace {

// The largest half-size picture that the strategy's own buffers hold.
constexpr int kBufferWidth = 1920;
constexpr int kBufferHeight = 1088;
// One byte per luma sample. Each buffer adds half as much again for the two chroma planes, which
// have a quarter of the luma size each.
constexpr int kBufferLumaBytes = kBufferWidth * kBufferHeight;

int PlaneWidth(const SVpPicture& picture, int plane) { return picture.rect.width >> (plane > 0); }
int PlaneHeight(const SVpPicture& picture, int plane) { return picture.rect.height >> (plane > 0); }

// The division drops remainders, so a source 1921 wide still counts as twice 960.
bool HasRatio(const SVpPicture& source, const SVpPicture& destination, int ratio) {
  return source.rect.width / ratio == destination.rect.width &&
         source.rect.height / ratio == destination.rect.height;
}

// The output size sets how much is filtered, so samples left over at the right and bottom of an
// odd source have no output of their own.
void BoxFilter(BoxDownFunc kernel, const SVpPicture& source, const SVpPicture& destination) {
  for (int plane = 0; plane < 3; ++plane) {
    kernel(destination.planes[plane], destination.strides[plane], PlaneWidth(destination, plane),
           PlaneHeight(destination, plane), source.planes[plane], source.strides[plane]);
  }
}

// Where the outputs lie along one axis of the source.
class Axis {
 public:
  // The ratio is computed in float and widened only for the rounding; another precision could
  // change the step, and the error grows along the axis. With 4 fraction bits, 6 samples to 4 give
  // a step of 24 and positions 8, 32, 56 and 80, that is samples 0, 2, 3 and 5. Going from 2
  // samples to 4, the outputs 1 to 3 all land on the last sample, so `blended_` drops to 1.
  Axis(int source_size, int output_size, int fraction_bits)
      : last_(source_size - 1),
        bits_(fraction_bits),
        step_(static_cast<uint32_t>(
            double{static_cast<float>(source_size) / output_size * (1 << fraction_bits)} + 0.5)),
        blended_(output_size - 1) {
    while (blended_ > 0 && Sample(blended_ - 1) == last_) --blended_;
  }

  uint32_t step() const { return step_; }
  // The outputs from here on copy their nearest sample: the last one, and any others that have no
  // sample after them.
  int blended() const { return blended_; }
  int Sample(int output) const {
    return static_cast<int>(std::min<int64_t>(Position(output) >> bits_, last_));
  }
  uint32_t Fraction(int output) const { return Position(output) & ((1 << bits_) - 1); }

 private:
  // Starts half a source sample in. The product is taken in 64 bits, as a fixed-point position on
  // a long axis can outgrow 32.
  int64_t Position(int output) const { return (1 << (bits_ - 1)) + int64_t{step_} * output; }

  const int last_;
  const int bits_;
  const uint32_t step_;
  int blended_;
};

void InterpolatePlane(BilinearRowFunc kernel, int x_bits, const SVpPicture& source,
                      const SVpPicture& destination, int plane) {
  const int width = PlaneWidth(destination, plane);
  const int height = PlaneHeight(destination, plane);
  // An empty plane would mean a division by zero in `Axis`, or a last sample of -1. A picture one
  // sample wide already has empty chroma planes.
  if (std::min({width, height, PlaneWidth(source, plane), PlaneHeight(source, plane)}) == 0) return;
  const Axis columns(PlaneWidth(source, plane), width, x_bits);
  const Axis rows(PlaneHeight(source, plane), height, kBilinearBits);
  for (int y = 0; y < height; ++y) {
    uint8_t* out = SampleAt(destination, 0, y, plane);
    const uint8_t* upper = SampleAt(source, 0, rows.Sample(y), plane);
    // Rows with no source row beneath them are copied in full, because the kernel also reads the
    // row below `upper`.
    const int blended = y < rows.blended() ? columns.blended() : 0;
    if (blended > 0) {
      // The kernel receives the horizontal step but not the bit count, so `x_bits` has to be the
      // precision that this kernel works in.
      kernel(out, blended, upper, upper + source.strides[plane], columns.step(), rows.Fraction(y));
    }
    for (int x = blended; x < width; ++x) out[x] = upper[columns.Sample(x)];
  }
}

class CDownsampling final : public IStrategy {
 public:
  explicit CDownsampling(const SVpKernels& kernels)
      : kernels_(kernels), has_buffers_(std::ranges::all_of(buffers_, [this](auto& buffer) {
          return buffer.Allocate(allocator_, kBufferLumaBytes * 3 / 2);
        })) {}

  VpResult Process(const SVpPicture& source, const SVpPicture& destination) override {
    if (!HasAllPlanes(source) || !HasAllPlanes(destination)) return kVpInvalidParameter;
    // Only the first halved picture has to fit, since the source itself is never stored.
    const bool fits =
        source.rect.width / 2 <= kBufferWidth && source.rect.height / 2 <= kBufferHeight;
    if (has_buffers_ && fits) {
      ScaleByHalving(source, destination);
    } else {
      ScaleInOneStep(source, destination);
    }
    return kVpOk;
  }

 private:
  // 1280x720 to 320x180 goes through 640x360 in a buffer, then by a last halving straight into the
  // destination. 1920x1080 to 640x360 stops at 960x540 and interpolates the rest. The two buffers
  // alternate, so a filter never writes over the picture it reads.
  void ScaleByHalving(SVpPicture picture, const SVpPicture& destination) const {
    for (int set = 0; picture.rect.width / 2 > destination.rect.width &&
                      picture.rect.height / 2 > destination.rect.height;
         set ^= 1) {
      const SVpPicture half = BufferPicture(set, picture.rect.width / 2, picture.rect.height / 2);
      BoxFilter(kernels_.half, picture, half);
      picture = half;
    }
    if (HasRatio(picture, destination, 2)) return BoxFilter(kernels_.half, picture, destination);
    Interpolate(picture, destination);
  }

  // Used when a buffer could not be allocated or the half-size picture is too big. Ratios of 2, 3
  // and 4 have a box filter that needs no intermediate picture.
  void ScaleInOneStep(const SVpPicture& source, const SVpPicture& destination) const {
    if (HasRatio(source, destination, 2)) return BoxFilter(kernels_.half, source, destination);
    if (HasRatio(source, destination, 4)) return BoxFilter(kernels_.quarter, source, destination);
    if (HasRatio(source, destination, 3)) return BoxFilter(kernels_.third, source, destination);
    Interpolate(source, destination);
  }

  void Interpolate(const SVpPicture& source, const SVpPicture& destination) const {
    InterpolatePlane(kernels_.bilinear_luma, kBilinearLumaXBits, source, destination, 0);
    InterpolatePlane(kernels_.bilinear_chroma, kBilinearBits, source, destination, 1);
    InterpolatePlane(kernels_.bilinear_chroma, kBilinearBits, source, destination, 2);
  }

  // The planes start at fixed offsets for the largest size, but the rows are packed: a picture 640
  // wide has strides of 640, 320 and 320. The samples last until the same set is filled again.
  SVpPicture BufferPicture(int set, int width, int height) const {
    uint8_t* luma = buffers_[set].data();
    uint8_t* cb = luma + kBufferLumaBytes;
    return {.planes = {luma, cb, cb + kBufferLumaBytes / 4},
            .strides = {width, width / 2, width / 2},
            .rect = {.width = width, .height = height}};
  }

  const SVpKernels& kernels_;
  // The order of these members matters: the allocator is built before the buffers and destroyed
  // after them, and `has_buffers_` comes last because its initialiser fills the buffers.
  CMemoryAlign allocator_{32};
  std::array<AlignedArray<uint8_t>, 2> buffers_;
  const bool has_buffers_;
};

}  // namespace

std::unique_ptr<IStrategy> CreateDownsampling(const SVpKernels& kernels) {
  return std::make_unique<CDownsampling>(kernels);
}

}  // namespace h264
