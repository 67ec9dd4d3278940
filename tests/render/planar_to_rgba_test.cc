#include "render/gl/planar_to_rgba.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "render/gl/planar_to_rgba_levels.h"

namespace avcore {
namespace {

// Every level writes the bytes of the baseline, for both layouts and both row orders, at widths
// that leave every length of a vector's tail.
TEST(PlanarToRgba, EveryLevelWritesTheBaselinesBytes) {
  if (planar_levels::Fastest() == &planar_levels::ConvertBaseline) {
    GTEST_SKIP() << "this processor runs the baseline only";
  }
  std::mt19937 random(7);
  for (const int width : {2, 14, 16, 30, 40, 54, 64, 98, 1920}) {
    constexpr int kHeight = 6;
    std::vector<uint8_t> samples(static_cast<size_t>(width) * kHeight * 3 / 2);
    for (uint8_t& sample : samples) sample = static_cast<uint8_t>(random());
    uint8_t* const luma = samples.data();
    uint8_t* const chroma = luma + static_cast<size_t>(width) * kHeight;
    for (const int step : {1, 2}) {
      const PlanarPicture picture = {
          {luma, chroma, step == 2 ? chroma + 1 : chroma + width * kHeight / 4},
          {width, step == 2 ? width : width / 2, step == 2 ? width : width / 2},
          width,
          kHeight,
          step};
      for (const bool bottom_row_first : {false, true}) {
        SCOPED_TRACE(testing::Message() << width << " wide, chroma step " << step
                                        << (bottom_row_first ? ", bottom row first" : ""));
        std::vector<uint8_t> baseline(static_cast<size_t>(width) * kHeight * 4);
        std::vector<uint8_t> fastest(baseline.size(), 0);
        std::vector<int32_t> scratch;
        planar_levels::ConvertBaseline(picture, bottom_row_first, baseline, scratch);
        planar_levels::Fastest()(picture, bottom_row_first, fastest, scratch);
        EXPECT_EQ(fastest, baseline);
        // A processor with AVX-512 runs that level; the AVX2 level below it gives the same bytes.
#if defined(__x86_64__)
        if (planar_levels::Fastest() != &planar_levels::ConvertAvx2 &&
            __builtin_cpu_supports("avx2")) {
          std::vector<uint8_t> avx2(baseline.size(), 0);
          planar_levels::ConvertAvx2(picture, bottom_row_first, avx2, scratch);
          EXPECT_EQ(avx2, baseline);
        }
#endif
      }
    }
  }
}

}  // namespace
}  // namespace avcore
