// Removes noise in place: luma with an edge-preserving filter, chroma with a fixed average.
#include "h264/preprocess/strategy.h"

namespace h264 {
namespace {

class CDenoiser final : public IStrategy {
 public:
  explicit CDenoiser(const SVpKernels& kernels) : kernels_(kernels) {}

  VpResult Process(const SVpPicture& picture, const SVpPicture&) override {
    if (!HasAllPlanes(picture)) return kVpInvalidParameter;
    FilterPlane(picture, 0, kLumaRadius, kernels_.bilateral_luma8);
    FilterPlane(picture, 1, kChromaRadius, kernels_.weighted_chroma8);
    FilterPlane(picture, 2, kChromaRadius, kernels_.weighted_chroma8);
    return kVpOk;
  }

 private:
  static constexpr int kLumaRadius = 1;
  static constexpr int kChromaRadius = 2;
  static constexpr int kGroup = 8;

  // The margin of `radius` samples keeps its values, and so do the columns after the last group.
  static void FilterPlane(const SVpPicture& picture, int plane, int radius, Denoise8Func filter) {
    const int shift = plane == 0 ? 0 : 1;
    const int right = (picture.rect.width >> shift) - radius;
    const int bottom = (picture.rect.height >> shift) - radius;
    for (int y = radius; y < bottom; ++y) {
      for (int x = radius; x + kGroup <= right; x += kGroup) {
        filter(SampleAt(picture, x, y, plane), picture.strides[plane]);
      }
    }
  }

  const SVpKernels& kernels_;
};

}  // namespace

std::unique_ptr<IStrategy> CreateDenoiser(const SVpKernels& kernels) {
  return std::make_unique<CDenoiser>(kernels);
}

}  // namespace h264
