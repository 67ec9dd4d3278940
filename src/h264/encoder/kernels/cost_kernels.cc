// The portable Hadamard costs, macroblock measures and screen-content block features.
#include <cstdlib>

#include "h264/encoder/kernels/portable_kernels.h"

namespace h264 {
namespace {

// In place, on `kSize` values that lie `step` apart. The order of the outputs does not matter here.
template <int kSize>
void HadamardLine(int* values, int step) {
  if constexpr (kSize > 1) {
    int* upper = values + kSize / 2 * step;
    for (int i = 0; i < kSize / 2; ++i) {
      const int a = values[i * step];
      const int b = upper[i * step];
      values[i * step] = a + b;
      upper[i * step] = a - b;
    }
    HadamardLine<kSize / 2>(values, step);
    HadamardLine<kSize / 2>(upper, step);
  }
}

// The sum of the magnitudes of the transformed differences, over square blocks of `kSize`.
template <int kSize, int kWidth, int kHeight>
int32_t HadamardSum(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  int32_t sum = 0;
  for (int top = 0; top < kHeight; top += kSize) {
    for (int left = 0; left < kWidth; left += kSize) {
      int block[kSize * kSize];
      for (int y = 0; y < kSize; ++y) {
        const uint8_t* a_row = a + (top + y) * a_stride + left;
        const uint8_t* b_row = b + (top + y) * b_stride + left;
        for (int x = 0; x < kSize; ++x) block[y * kSize + x] = a_row[x] - b_row[x];
        HadamardLine<kSize>(block + y * kSize, 1);
      }
      for (int x = 0; x < kSize; ++x) HadamardLine<kSize>(block + x, kSize);
      for (const int coefficient : block) sum += std::abs(coefficient);
    }
  }
  return sum;
}

// The coefficients of a block share their parity, so every block's sum halves exactly.
template <int kWidth, int kHeight>
int32_t BlockSatd(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  return HadamardSum<4, kWidth, kHeight>(a, a_stride, b, b_stride) >> 1;
}

int32_t BlockSa8d16x16(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride) {
  return (HadamardSum<8, 16, 16>(a, a_stride, b, b_stride) + 2) >> 2;
}

template <int kSize>
int32_t SumOfSingleBlock(const uint8_t* block, int stride) {
  int32_t sum = 0;
  for (int y = 0; y < kSize; ++y, block += stride) {
    for (int x = 0; x < kSize; ++x) sum += block[x];
  }
  return sum;
}

int32_t AnalysisVaaInfoIntra(const uint8_t* block, int stride) {
  int32_t sum = 0;
  int32_t squares = 0;
  for (int y = 0; y < 16; y += 4) {
    for (int x = 0; x < 16; x += 4) {
      const int32_t mean = SumOfSingleBlock<4>(block + y * stride + x, stride) >> 4;
      sum += mean;
      squares += mean * mean;
    }
  }
  return squares - (sum * sum >> 4);
}

uint8_t ClassifyMbSadPattern(const int32_t* sads) {
  constexpr int kSmallestSpread = 20;
  constexpr uint8_t kUniform = 15;
  const int32_t total = sads[0] + sads[1] + sads[2] + sads[3];
  int32_t spread = 0;
  int pattern = 0;
  for (int i = 0; i < 4; ++i) {
    const int32_t deviation = (sads[i] >> 6) - (total >> 8);
    spread += deviation * deviation;
    pattern = 2 * pattern + (sads[i] > total >> 2);
  }
  return spread < kSmallestSpread ? kUniform : static_cast<uint8_t>(pattern);
}

template <int kSize>
void SumOfBlockOfFrame(const uint8_t* plane, int width, int height, int stride, uint16_t* features,
                       uint32_t* counts) {
  for (int y = 0; y < height; ++y, plane += stride) {
    for (int x = 0; x < width; ++x) {
      const int32_t sum = SumOfSingleBlock<kSize>(plane + x, stride);
      *features++ = static_cast<uint16_t>(sum);
      ++counts[sum];
    }
  }
}

void InitializeHashforFeature(const uint32_t* counts, uint16_t* pool, int value_count,
                              uint16_t** heads, uint16_t** cursors) {
  for (int value = 0; value < value_count; ++value) {
    heads[value] = cursors[value] = pool;
    pool += 2 * counts[value];
  }
}

void FillQpelLocationByFeatureValue(const uint16_t* features, int width, int height,
                                    uint16_t** cursors) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint16_t*& cursor = cursors[*features++];
      cursor[0] = static_cast<uint16_t>(4 * x);
      cursor[1] = static_cast<uint16_t>(4 * y);
      cursor += 2;
    }
  }
}

}  // namespace

void InitCostKernels(SZuziFuncPtrList& table) {
  ForEachBlockSize([&]<int kWidth, int kHeight>(BlockSize size) {
    table.pfBlockSatd[size] = BlockSatd<kWidth, kHeight>;
  });
  table.pfBlockSa8d16x16 = BlockSa8d16x16;
  table.pfIntraVariance16x16 = AnalysisVaaInfoIntra;
  table.pfSadPatternOf4 = ClassifyMbSadPattern;
}

void InitScreenContentKernels(SZuziFuncPtrList& table) {
  table.pfFeatureSum8x8Frame = SumOfBlockOfFrame<8>;
  table.pfFeatureSum16x16Frame = SumOfBlockOfFrame<16>;
  table.pfFeatureSum8x8Block = SumOfSingleBlock<8>;
  table.pfFeatureSum16x16Block = SumOfSingleBlock<16>;
  table.pfFeatureHashInit = InitializeHashforFeature;
  table.pfFeatureLocationFill = FillQpelLocationByFeatureValue;
}

}  // namespace h264
