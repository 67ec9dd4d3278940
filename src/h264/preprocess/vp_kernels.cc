/*
 * Holds the portable kernels that measure, denoise and shrink pictures, and collects them in one
 * table. The statistics kernel walks the macroblocks and gathers each from four 8x8 blocks. The
 * denoisers wrap a filter for one sample in a loop over eight, and the scalers work either on
 * whole pictures, by an integer factor, or on single rows, by a fixed-point step. Vector versions
 * are installed over the portable entries last.
 */
#include "h264/preprocess/vp_kernels.h"

#include <algorithm>
#include <cstring>

#include "h264/common/distortion.h"
#include "h264/common/intra_prediction.h"
#include "h264/common/sample.h"
#include "h264/simd/vector_kernels.h"

namespace h264 {
namespace {

void Sad8x8Row(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, int count,
               int32_t* sads) {
  for (int i = 0; i < count; ++i)
    sads[i] = ZuziBlockSad<8, 8>(a + 8 * i, a_stride, b + 8 * i, b_stride);
}

// One pass over an 8x8 block gathers all the moments. The largest possible, the sums of squares,
// reach 64 * 255 * 255 = 4161600, well within 32 bits.
struct BlockStatistics {
  BlockStatistics(const uint8_t* cur, int cur_stride, const uint8_t* ref, int ref_stride) {
    for (int y = 0; y < 8; ++y, cur += cur_stride, ref += ref_stride) {
      for (int x = 0; x < 8; ++x) {
        const int difference = cur[x] - ref[x];
        sad += std::abs(difference);
        sum += cur[x];
        sum_of_squares += cur[x] * cur[x];
        ssd += difference * difference;
        sum_of_differences += difference;
        largest_difference = std::max(largest_difference, std::abs(difference));
      }
    }
  }

  int32_t sad = 0, sum = 0, sum_of_squares = 0, ssd = 0;
  int32_t sum_of_differences = 0, largest_difference = 0;
};

// Flattened, so that each variant computes only what it stores.
template <VaaMoments kMoments, bool kBackground>
[[gnu::flatten]] int32_t VaaStatistics(const uint8_t* cur, int cur_stride, const uint8_t* ref,
                                       int ref_stride, int mb_columns, int mb_rows,
                                       const VaaOutputs& out) {
  int32_t picture_sad = 0;
  for (int mb = 0; mb < mb_columns * mb_rows; ++mb) {
    int32_t sum = 0, sum_of_squares = 0, ssd = 0;
    for (int quarter = 0; quarter < 4; ++quarter) {
      // Quarters run left to right, then down. With 10 macroblocks to a row, quarter 3 of
      // macroblock 23 starts at x = 16 * 3 + 8 = 56 and y = 16 * 2 + 8 = 40.
      const int x = 16 * (mb % mb_columns) + 8 * (quarter & 1);
      const int y = 16 * (mb / mb_columns) + 8 * (quarter >> 1);
      const BlockStatistics block(cur + y * cur_stride + x, cur_stride, ref + y * ref_stride + x,
                                  ref_stride);
      picture_sad += out.sad8x8[4 * mb + quarter] = block.sad;
      sum += block.sum;
      sum_of_squares += block.sum_of_squares;
      ssd += block.ssd;
      // The variant without background must not touch these two arrays, which are allocated only
      // for background detection.
      if (kBackground) {
        out.sum_of_diff8x8[4 * mb + quarter] = block.sum_of_differences;
        out.mad8x8[4 * mb + quarter] = static_cast<uint8_t>(block.largest_difference);
      }
    }
    // The comparisons rely on the order of the enumerators: asking for the SSD also stores the
    // sums and the sums of squares.
    if (kMoments >= kVaaVariance) {
      out.sum16x16[mb] = sum;
      out.sum_of_square16x16[mb] = sum_of_squares;
    }
    if (kMoments >= kVaaVarianceAndSsd) out.ssd16x16[mb] = ssd;
  }
  return picture_sad;
}

// A neighbour weighs the more the closer its value is; the sample itself takes the rest of 256.
uint8_t BilateralSample(const uint8_t* sample, int stride) {
  int sum = 256 * *sample;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      const int difference = sample[y * stride + x] - *sample;
      // A neighbour that differs by kBilateralRange or more gets weight 0, so strong edges are not
      // smeared. The centre's own difference is 0 and adds nothing.
      const int closeness = std::max(kBilateralRange - std::abs(difference), 0);
      sum += (closeness * closeness >> 5) * difference;
    }
  }
  return static_cast<uint8_t>(sum >> 8);
}

uint8_t WeightedAverageSample(const uint8_t* sample, int stride) {
  int sum = 0;
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x)
      sum += kChromaDenoiseWeights[y + 2][x + 2] * sample[y * stride + x];
  }
  // Dividing by 64 keeps a flat area at its value only as long as the weights add up to 64.
  return static_cast<uint8_t>(sum >> 6);
}

template <auto kFilter>
void Denoise8(uint8_t* samples, int stride) {
  // The filter reads neighbours in the row that is being replaced, so the eight results are held
  // back until the last one is computed. Writing them one by one would feed filtered samples into
  // the next.
  uint8_t filtered[8];
  for (int x = 0; x < 8; ++x) filtered[x] = kFilter(samples + x, stride);
  std::memcpy(samples, filtered, sizeof filtered);
}

template <int kFactor>
void BoxDown(uint8_t* dst, int dst_stride, int dst_width, int dst_height, const uint8_t* src,
             int src_stride) {
  for (int y = 0; y < dst_height; ++y, dst += dst_stride) {
    // Only the 2x2 samples at the top left of each square count, whatever the factor. With a
    // factor of 3, output sample 5 reads columns 15 and 16 and skips 17.
    const uint8_t* upper = src + kFactor * y * src_stride;
    const uint8_t* lower = upper + src_stride;
    for (int x = 0; x < dst_width; ++x) {
      dst[x] = AverageSamples(AverageSamples(upper[kFactor * x], upper[kFactor * x + 1]),
                              AverageSamples(lower[kFactor * x], lower[kFactor * x + 1]));
    }
  }
}

// One less than a whole unit, so the same constant serves as the mask for the fraction and as the
// total of the two weights.
constexpr uint32_t kLumaXOne = (1 << kBilinearLumaXBits) - 1;
constexpr uint32_t kOne = (1 << kBilinearBits) - 1;

// The fast form: the four weights are cut to 15 bits before they meet the samples.
void BilinearLumaRow(uint8_t* dst, int count, const uint8_t* upper, const uint8_t* lower,
                     uint32_t x_step, uint32_t fy) {
  // Starts half a source sample in. The position has 64 bits, so that it cannot wrap on a long
  // row.
  uint64_t position = 1 << (kBilinearLumaXBits - 1);
  for (int i = 0; i < count; ++i, position += x_step) {
    const size_t x = position >> kBilinearLumaXBits;
    const uint32_t fx = position & kLumaXOne;
    const auto blend = [=](const uint8_t* row, uint32_t weight) {
      return ((kLumaXOne - fx) * weight >> 16) * row[x] + (fx * weight >> 16) * row[x + 1];
    };
    dst[i] = ClipSample((blend(upper, kOne - fy) + blend(lower, fy) + (1 << 14)) >> 15);
  }
}

void BilinearChromaRow(uint8_t* dst, int count, const uint8_t* upper, const uint8_t* lower,
                       uint32_t x_step, uint32_t fy) {
  uint64_t position = 1 << (kBilinearBits - 1);
  for (int i = 0; i < count; ++i, position += x_step) {
    const size_t x = position >> kBilinearBits;
    const uint64_t fx = position & kOne;
    const auto blend = [=](const uint8_t* row) { return (kOne - fx) * row[x] + fx * row[x + 1]; };
    // The weights keep their full precision here. Their products with a sample outgrow 32 bits,
    // hence the 64-bit fraction and sum; adding 1 << 29 rounds the shift by 30 to the nearest
    // value.
    const uint64_t sum = (kOne - fy) * blend(upper) + fy * blend(lower);
    dst[i] = ClipSample(static_cast<int>((sum + (1 << 29)) >> 30));
  }
}

}  // namespace

SVpKernels MakeVpKernels(uint32_t cpu_features) {
  SVpKernels kernels = {
      .sad16x16 = ZuziBlockSad<16, 16>,
      .sad8x8 = ZuziBlockSad<8, 8>,
      .sad8x8_row = Sad8x8Row,
      .vertical16x16 = IntraPredVertical<16>,
      .horizontal16x16 = IntraPredHorizontal<16>,
      .plane16x16 = IntraPredPlane<16>,
      .vertical8x8 = IntraPredVertical<8>,
      .plane8x8 = IntraPredPlane<8>,
      .statistics = {{VaaStatistics<kVaaNoMoments, false>, VaaStatistics<kVaaNoMoments, true>},
                     {VaaStatistics<kVaaVariance, false>, VaaStatistics<kVaaVariance, true>},
                     {VaaStatistics<kVaaVarianceAndSsd, false>,
                      VaaStatistics<kVaaVarianceAndSsd, true>}},
      .bilateral_luma8 = Denoise8<BilateralSample>,
      .weighted_chroma8 = Denoise8<WeightedAverageSample>,
      .half = BoxDown<2>,
      .third = BoxDown<3>,
      .quarter = BoxDown<4>,
      .bilinear_luma = BilinearLumaRow,
      .bilinear_chroma = BilinearChromaRow,
  };
  // Has to follow the portable entries, since whatever it installs replaces them.
  InstallVectorKernels(kernels, cpu_features);
  return kernels;
}

}  // namespace h264
