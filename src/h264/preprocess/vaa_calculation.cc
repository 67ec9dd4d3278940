// The per-macroblock statistics of a picture against its reference, and its intra costs.
#include <algorithm>
#include <limits>

#include "h264/preprocess/strategy.h"
#include "h264/preprocess/vaa_info.h"

namespace h264 {
namespace {

// Stands for a prediction that was not tried, and loses against any real cost in `std::min`.
constexpr int32_t kNoCandidate = std::numeric_limits<int32_t>::max();

class CVAACalculation final : public IStrategy {
 public:
  explicit CVAACalculation(const SVpKernels& kernels) : kernels_(kernels) {}

  // A record without a result is refused and the earlier parameters stay in force. Only the
  // pointer to the result is kept, so the result must live until `Process` has filled it.
  VpResult Set(const void* param) override {
    const auto& record = *static_cast<const SVpVaaParam*>(param);
    if (!record.result) return kVpInvalidParameter;
    param_ = record;
    return kVpOk;
  }

  VpResult Process(const SVpPicture& current, const SVpPicture& reference) override {
    if (!CanCompare(current, reference) || !param_.result) return kVpInvalidParameter;
    SVpVaaInfo& info = *param_.result;
    // The kernel writes through bare pointers and is told no array sizes, so this check has to
    // come before any measurement.
    if (!info.Covers(MbColumns(current) * MbRows(current), param_.calcBackground)) {
      return kVpInvalidParameter;
    }
    MeasureDifferences(current, reference, info);
    if (info.iMbtreeEnabled) MeasureIntraCosts(current, info);
    return kVpOk;
  }

 private:
  void MeasureDifferences(const SVpPicture& current, const SVpPicture& reference,
                          SVpVaaInfo& info) const {
    // `calcSsd` takes precedence, whatever `calcVariance` says.
    const VaaMoments moments = param_.calcSsd        ? kVaaVarianceAndSsd
                               : param_.calcVariance ? kVaaVariance
                                                     : kVaaNoMoments;
    // The pointers are matched to the fields of `VaaOutputs` by position, so their order must
    // follow that type. All of them are passed, whichever moments are chosen.
    const VaaOutputs outputs = {
        info.sad8x8.data(),    info.pSum16x16.data(),     info.pSumOfSquare16x16.data(),
        info.pSsd16x16.data(), info.pSumOfDiff8x8.data(), info.pMad8x8.data()};
    // These point into the caller's pictures without owning them, so they are of use only while
    // those pictures exist.
    info.pCurY = current.planes[0];
    info.pRefY = reference.planes[0];
    info.iPictureSadTotal = kernels_.statistics[moments][param_.calcBackground](
        info.pCurY, current.strides[0], info.pRefY, reference.strides[0], MbColumns(current),
        MbRows(current), outputs);
  }

  // Stores either one cost per macroblock in `intrasad8x8` or, for any block size other than 16,
  // four in `pIntraSad8x8`.
  void MeasureIntraCosts(const SVpPicture& picture, SVpVaaInfo& info) const {
    for (int row = 0, mb = 0; row < MbRows(picture); ++row) {
      for (int column = 0; column < MbColumns(picture); ++column, ++mb) {
        const int x = kVpMbSize * column;
        const int y = kVpMbSize * row;
        if (info.iMbtreeBlockSize == kVpMbSize) {
          info.intrasad8x8[mb] = IntraCost(picture, kVpMbSize, x, y, row > 0, column > 0);
          continue;
        }
        // The four blocks go left to right, then down: block 3 lies at (x + 8, y + 8), and
        // macroblock 5 fills the entries 20 to 23.
        for (int i = 0; i < 4; ++i) {
          info.pIntraSad8x8[4 * mb + i] =
              IntraCost(picture, 8, x + 8 * (i & 1), y + 8 * (i >> 1), column > 0, row > 0);
        }
      }
    }
  }

  int32_t IntraCost(const SVpPicture& picture, int size, int x, int y, bool try_vertical,
                    bool try_plane) const {
    // With nothing to try, the minimum below would be `kNoCandidate`, so the cost is given as 0.
    if (!try_vertical && !try_plane) return 0;
    const bool whole = size == kVpMbSize;
    // Runs the predictor only when it is wanted, so the neighbouring samples of an unwanted one
    // are not read.
    const auto cost = [&](bool wanted, IntraPredFunc predict) {
      return wanted ? IntraSad(kernels_, predict, size, picture, x, y) : kNoCandidate;
    };
    return std::min(cost(try_vertical, whole ? kernels_.vertical16x16 : kernels_.vertical8x8),
                    cost(try_plane, whole ? kernels_.plane16x16 : kernels_.plane8x8));
  }

  const SVpKernels& kernels_;
  SVpVaaParam param_;
};

}  // namespace

std::unique_ptr<IStrategy> CreateVaaCalculation(const SVpKernels& kernels) {
  return std::make_unique<CVAACalculation>(kernels);
}

}  // namespace h264
