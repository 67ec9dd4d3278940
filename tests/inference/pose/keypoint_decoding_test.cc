#include "inference/pose/keypoint_decoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "skeletons.h"

namespace pose {
namespace {

constexpr int kMaxPeaks = 8;
constexpr float kThreshold = 0.2f;

// A network output of `width` x `height` cells: Gaussian heatmaps at the joints and, for each
// limb, the unit vector along it within one cell of the segment.
struct Output {
  int width, height;
  std::vector<float> values;

  Output(int w, int h) : width(w), height(h), values(size_t(w) * h * kChannelCount, 0.0f) {}
  float& at(int channel, int x, int y) {
    return values[(size_t(channel) * height + y) * width + x];
  }

  void Peak(int part, test::Point p, float value = 1.0f) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const float d2 = (x - p.x) * (x - p.x) + (y - p.y) * (y - p.y);
        at(part, x, y) = std::max(at(part, x, y), value * std::exp(-d2 / 2.0f));
      }
    }
  }
  void Field(int channel_x, int channel_y, test::Point a, test::Point b) {
    const float dx = b.x - a.x, dy = b.y - a.y, length = std::hypot(dx, dy);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const float t = std::clamp(((x - a.x) * dx + (y - a.y) * dy) / (length * length), 0.f, 1.f);
        if (std::hypot(a.x + t * dx - x, a.y + t * dy - y) > 1.0f) continue;
        at(channel_x, x, y) = dx / length;
        at(channel_y, x, y) = dy / length;
      }
    }
  }
};

// Limbs and their field channels, as the network lays them out.
constexpr int kLimbs[19][4] = {
    {1, 2, 30, 31},   {1, 5, 38, 39},   {2, 3, 32, 33},  {3, 4, 34, 35},  {5, 6, 40, 41},
    {6, 7, 42, 43},   {1, 8, 18, 19},   {8, 9, 20, 21},  {9, 10, 22, 23}, {1, 11, 24, 25},
    {11, 12, 26, 27}, {12, 13, 28, 29}, {1, 0, 46, 47},  {0, 14, 48, 49}, {14, 16, 52, 53},
    {0, 15, 50, 51},  {15, 17, 54, 55}, {2, 16, 36, 37}, {5, 17, 44, 45}};

// A standing figure 12 cells wide and 35 high, its top-left corner at (left, top), on a grid
// that is not aligned with the cells.
test::Figure GridFigure(float left, float top) {
  const test::Point p[kPartCount] = {{6, 3},   {6, 8},   {3, 8},    {2, 14},   {2, 19}, {9, 8},
                                     {10, 14}, {10, 19}, {4, 20},   {4, 28},   {4, 35}, {8, 20},
                                     {8, 28},  {8, 35},  {5, 1.5f}, {7, 1.5f}, {4, 2},  {8, 2}};
  test::Figure f{};
  for (int i = 0; i < kPartCount; ++i) f[i] = {p[i].x + left + 0.3f, p[i].y + top + 0.2f};
  return f;
}

void Draw(Output& out, const test::Figure& figure) {
  for (int part = 0; part < kPartCount; ++part) out.Peak(part, figure[part]);
  for (const auto& limb : kLimbs) out.Field(limb[2], limb[3], figure[limb[0]], figure[limb[1]]);
}

TEST(MergeDecode, PutsEveryJointWithItsPerson) {
  for (int persons = 1; persons <= 3; ++persons) {
    SCOPED_TRACE(persons);
    Output out(60, 42);
    std::vector<test::Figure> figures;
    for (int p = 0; p < persons; ++p) figures.push_back(GridFigure(2 + 19.0f * p, 2));
    for (const auto& f : figures) Draw(out, f);
    std::vector<float> decoded = {1, 2, 3};  // cleared by the call
    mergeDecode(out.values.data(), decoded, out.width, out.height, kMaxPeaks, kPartCount,
                kThreshold);
    ASSERT_EQ(decoded.size(), size_t(persons) * kPartCount * 3);
    for (int p = 0; p < persons; ++p) {
      const float* person = &decoded[p * kPartCount * 3];
      const float nose_x = person[0] * out.width - 0.5f;
      const test::Figure* truth = nullptr;  // the figure whose nose is nearest
      for (const auto& f : figures) {
        if (std::fabs(f[0].x - nose_x) < 3) truth = &f;
      }
      ASSERT_NE(truth, nullptr);
      for (int part = 0; part < kPartCount; ++part) {
        SCOPED_TRACE(part);
        EXPECT_GT(person[part * 3 + 2], 0.9f);
        EXPECT_NEAR(person[part * 3] * out.width - 0.5f, (*truth)[part].x, 0.5);
        EXPECT_NEAR(person[part * 3 + 1] * out.height - 0.5f, (*truth)[part].y, 0.5);
      }
    }
  }
}

TEST(MergeDecode, CompletesALonePersonFromTheHeatmapMaxima) {
  for (float found : {0.5f, 0.15f}) {
    SCOPED_TRACE(found);
    Output out(30, 42);
    test::Figure figure = GridFigure(2, 2);
    Draw(out, figure);
    const int ankle = 13;
    for (float& v : std::span(&out.at(ankle, 0, 0), size_t(out.width) * out.height)) v = 0;
    out.at(ankle, 25, 30) = found;  // a lone maximum far from the person
    std::vector<float> decoded;
    mergeDecode(out.values.data(), decoded, out.width, out.height, kMaxPeaks, kPartCount,
                kThreshold);
    ASSERT_EQ(decoded.size(), size_t(kPartCount) * 3);
    const float* triple = &decoded[ankle * 3];
    if (found > kThreshold) {  // corner convention, the heatmap's own value
      EXPECT_FLOAT_EQ(triple[0], 25.0f / out.width);
      EXPECT_FLOAT_EQ(triple[1], 30.0f / out.height);
      EXPECT_FLOAT_EQ(triple[2], found);
    } else {
      EXPECT_EQ(triple[0], 0);
      EXPECT_EQ(triple[1], 0);
      EXPECT_EQ(triple[2], 0);
    }
  }
}

TEST(MergeDecode, GivesNothingBelowTheThreshold) {
  Output out(20, 20);
  out.Peak(1, {10, 10}, 0.19f);
  std::vector<float> decoded = {1};
  mergeDecode(out.values.data(), decoded, out.width, out.height, kMaxPeaks, kPartCount, kThreshold);
  EXPECT_TRUE(decoded.empty());
}

std::vector<float> Peaks(const std::vector<float>& map, int width, int height, int max_peaks) {
  std::vector<float> table(PeakBlockStride(max_peaks), -7.0f);
  findHeatmapPeaks(map.data(), table.data(), width, height, 1, kThreshold, max_peaks);
  return table;
}

TEST(FindHeatmapPeaks, FollowsTheNeighbourRules) {
  std::vector<float> map(7 * 5, 0.0f);
  map[6] = 1;                              // on the border, however high: never a peak
  map[2 * 7 + 1] = map[2 * 7 + 2] = 0.8f;  // a plateau in a row: the right-hand cell
  auto table = Peaks(map, 7, 5, 4);
  ASSERT_EQ(table[0], 1);
  EXPECT_EQ(table[3 + 2], 0.8f);
  EXPECT_NEAR(table[3], 1.5f, 1e-6);  // refined between the two
  EXPECT_EQ(table[1], -7.0f);         // unused slots stay as they were

  std::vector<float> column(5 * 5, 0.0f);
  column[1 * 5 + 2] = column[2 * 5 + 2] = 0.8f;  // one above the other: the lower one
  table = Peaks(column, 5, 5, 4);
  ASSERT_EQ(table[0], 1);
  EXPECT_NEAR(table[4], 1.5f, 1e-6);

  std::vector<float> refined(7 * 7, 0.0f);
  refined[3 * 7 + 3] = 0.9f;
  refined[3 * 7 + 4] = 0.3f;
  refined[4 * 7 + 3] = 0.3f;
  refined[2 * 7 + 3] = 0.1f;  // the nearest float to 0.1 lies above it and counts
  table = Peaks(refined, 7, 7, 4);
  ASSERT_EQ(table[0], 1);
  const float sum = 0.9f + 0.3f + 0.3f + 0.1f;
  EXPECT_NEAR(table[3], (0.9f * 3 + 0.3f * 4 + 0.3f * 3 + 0.1f * 3) / sum, 1e-5);
  EXPECT_NEAR(table[4], (0.9f * 3 + 0.3f * 3 + 0.3f * 4 + 0.1f * 2) / sum, 1e-5);

  std::vector<float> many(12 * 5, 0.0f);  // the first peaks in raster order, not the highest
  for (int x = 1; x < 11; x += 2) many[2 * 12 + x] = 0.3f + 0.1f * x;
  table = Peaks(many, 12, 5, 2);
  ASSERT_EQ(table[0], 2);
  EXPECT_NEAR(table[5], 0.4f, 1e-6);
  EXPECT_NEAR(table[8], 0.6f, 1e-6);

  std::vector<float> narrow(2 * 9, 1.0f);
  EXPECT_EQ(Peaks(narrow, 2, 9, 4)[0], 0);
}

// The heat maps come from a model file: a peak whose neighbourhood holds an infinity, or values
// whose weighted sums pass the float range, has no centre to refine to and stays on its own
// pixel, so that every position decoded lies in the grid.
TEST(FindHeatmapPeaks, KeepsAPeakWithoutACentreOnItsPixel) {
  const struct {
    const char* name;
    float peak, beside;
  } cases[] = {
      {"infinite peak", INFINITY, 0.5f},
      {"sums past the float range", 3e38f, 2e38f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> map(9 * 7, 0.0f);
    map[3 * 9 + 4] = c.peak;
    map[3 * 9 + 3] = map[4 * 9 + 4] = c.beside;
    const auto table = Peaks(map, 9, 7, 4);
    ASSERT_EQ(table[0], 1);
    EXPECT_EQ(table[3], 4.0f);
    EXPECT_EQ(table[4], 3.0f);
  }
  Output out(20, 40);
  Draw(out, GridFigure(3, 2));
  out.at(1, 9, 10) = INFINITY;  // the neck's peak
  std::vector<float> decoded;
  mergeDecode(out.values.data(), decoded, out.width, out.height, kMaxPeaks, kPartCount, kThreshold);
  ASSERT_FALSE(decoded.empty());
  for (size_t i = 0; i < decoded.size(); i += 3) {
    if (decoded[i + 2] == 0) continue;
    EXPECT_TRUE(decoded[i] >= 0 && decoded[i] <= 1 && decoded[i + 1] >= 0 && decoded[i + 1] <= 1)
        << "part " << i / 3 << " at " << decoded[i] << ", " << decoded[i + 1];
  }
}

TEST(DecodeArgmax, TakesTheFirstOfEqualMaxima) {
  std::vector<float> map(4 * 3, 0.0f);
  map[1 * 4 + 3] = 0.7f;
  map[2 * 4 + 0] = 0.7f;
  const std::vector<float> best = decodeArgmax(map.data(), 1, 4, 3, kThreshold);
  EXPECT_FLOAT_EQ(best[0], 3.0f / 4);
  EXPECT_FLOAT_EQ(best[1], 1.0f / 3);
  EXPECT_FLOAT_EQ(best[2], 0.7f);
}

}  // namespace
}  // namespace pose
