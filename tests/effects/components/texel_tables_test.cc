#include "effects/components/texel_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace bellis::texel_tables {
namespace {

// Tables that take each value somewhere else, all three different, and values from all four
// quarters of a table in every texel, so that a byte looked up in the wrong table or the wrong
// quarter shows.
struct Fixture {
  explicit Fixture(uint32_t seed) : random(seed) {
    for (Table* table : {&first, &second, &third}) {
      for (int v = 0; v < 256; ++v) (*table)[v] = static_cast<uint8_t>(random());
    }
  }
  std::vector<uint8_t> Texels(size_t bytes) {
    std::vector<uint8_t> texels(bytes);
    for (uint8_t& byte : texels) byte = static_cast<uint8_t>(random());
    return texels;
  }
  std::mt19937 random;
  Table first, second, third;
};

// The baseline maps the first three bytes of each texel by their own tables and leaves the
// fourth, and nothing past the last texel is touched.
TEST(TexelTables, TheBaselineMapsEachOfTheFirstThreeBytesByItsTable) {
  Fixture f(3);
  constexpr size_t kTexels = 37;
  const std::vector<uint8_t> input = f.Texels(kTexels * 4 + 8);
  std::vector<uint8_t> texels = input;
  MapBaseline(texels.data(), kTexels, f.first, f.second, f.third);
  for (size_t i = 0; i < input.size(); ++i) {
    const Table* table = i >= kTexels * 4 ? nullptr
                         : i % 4 == 0     ? &f.first
                         : i % 4 == 1     ? &f.second
                         : i % 4 == 2     ? &f.third
                                          : nullptr;
    ASSERT_EQ(texels[i], table != nullptr ? (*table)[input[i]] : input[i]) << "byte " << i;
  }
}

// The fastest level gives the baseline's bytes at every count of texels that a vector's tail can
// leave, from any texel of a buffer, and writes no byte before or past the texels it maps.
TEST(TexelTables, TheFastestLevelGivesTheBaselinesBytesAndTouchesNothingElse) {
  if (Fastest() == &MapBaseline) GTEST_SKIP() << "this processor runs the baseline only";
  Fixture f(11);
  constexpr size_t kGuard = 68;
  for (size_t count = 0; count <= 70; ++count) {
    for (const size_t from : {0, 1, 5, 16}) {
      SCOPED_TRACE(testing::Message() << count << " texels from texel " << from);
      const std::vector<uint8_t> input = f.Texels((from + count) * 4 + kGuard);
      std::vector<uint8_t> baseline = input;
      std::vector<uint8_t> fastest = input;
      MapBaseline(baseline.data() + from * 4, count, f.first, f.second, f.third);
      Fastest()(fastest.data() + from * 4, count, f.first, f.second, f.third);
      ASSERT_EQ(fastest, baseline);
    }
  }
  // A whole 1080p row, every value of every channel in turn.
  std::vector<uint8_t> row(1920 * 4);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i / 4 + i % 4 * 64);
  std::vector<uint8_t> baseline = row;
  MapBaseline(baseline.data(), 1920, f.first, f.second, f.third);
  Fastest()(row.data(), 1920, f.first, f.second, f.third);
  EXPECT_EQ(row, baseline);
}

}  // namespace
}  // namespace bellis::texel_tables
