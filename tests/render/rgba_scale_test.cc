#include "render/gl/rgba_scale.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <vector>

#include "render/gl/glxx_target.h"
#include "render/gl/glxx_utils.h"
#include "render/gl/rgba_scale_levels.h"
#include "render/gl/shader_program.h"
#include "render/gl_fixture.h"

namespace nexo::test {
namespace {

constexpr char kVertex[] = R"(
attribute vec2 aPos;
varying vec2 vCoord;
void main() {
  gl_Position = vec4(aPos * 2.0 - 1.0, 0.0, 1.0);
  vCoord = aPos;
})";
constexpr char kFragment[] = R"(
precision mediump float;
uniform sampler2D uSrc;
varying vec2 vCoord;
void main() { gl_FragColor = texture2D(uSrc, vCoord); })";

// Sharp steps in every channel, a different one in each, so that a sample taken a fraction of a
// texel off its place or weighed wrongly shows.
std::vector<uint8_t> Checks(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* texel = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      texel[0] = (x + y) % 2 == 0 ? 20 : 235;
      texel[1] = static_cast<uint8_t>(x * 255 / std::max(width - 1, 1));
      texel[2] = (x / 2 + y / 3) % 2 == 0 ? 250 : 5;
      texel[3] = 255;
    }
  }
  return pixels;
}

// What GL draws of the picture, bottom row first in memory as uploaded, over `width` x `height`
// pixels with linear filtering: read back, its first row is the bottom one again.
std::vector<uint8_t> DrawnByGl(const std::vector<uint8_t>& pixels, int own_width, int own_height,
                               int width, int height) {
  const avcore::GlTexture texture =
      avcore::CreateTexture({pixels.data(), GL_RGBA, own_width, own_height});
  avcore::RenderTarget target(width, height);
  target.BindSelf(true);
  const avcore::ShaderProgram program(kVertex, kFragment);
  program.Use();
  program.SetTexture("uSrc", 0, texture.name());
  constexpr std::array<float, 8> kCorners = {0, 0, 1, 0, 0, 1, 1, 1};
  program.SetAttribArray("aPos", kCorners.data(), 2);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  program.DisableAttrib("aPos");
  program.Unuse();
  std::vector<uint8_t> drawn(target.GetBufferSize());
  target.ReadPixels(drawn.data());
  target.Restore();
  return drawn;
}

class RgbaScaleTest : public GlTest {};

// Scaled up in memory, a picture comes out as GL samples it over as many pixels, either way up:
// within a level, the difference between weighing in 256ths and GL's own rounding.
TEST_F(RgbaScaleTest, ScalingUpInMemoryTakesTheSamplesThatGlTakes) {
  const struct {
    int own_width, own_height, width, height;
  } cases[] = {
      {64, 48, 96, 72},   // 1.5 times, as 720p pushed at 1080p
      {40, 30, 100, 75},  // 2.5 times
      {5, 3, 13, 8},      // ratios that no 256th holds, and a picture of three rows
      {1, 4, 3, 9},       // a single column
  };
  std::vector<uint16_t> rows;
  for (const auto& c : cases) {
    const std::vector<uint8_t> own = Checks(c.own_width, c.own_height);
    const std::vector<uint8_t> drawn = DrawnByGl(own, c.own_width, c.own_height, c.width, c.height);
    for (const bool last_row_first : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.own_width << "x" << c.own_height << " to " << c.width
                                      << "x" << c.height << (last_row_first ? ", turned" : ""));
      std::vector<uint8_t> scaled(drawn.size());
      avcore::ScaleRgba({own.data(), c.own_width, c.own_height, last_row_first}, scaled.data(),
                        c.width, c.height, rows);
      int worst = 0;
      for (int y = 0; y < c.height; ++y) {
        // Turned, its rows come out the other way up.
        const int drawn_row = last_row_first ? c.height - 1 - y : y;
        for (int i = 0; i < c.width * 4; ++i) {
          const int mine = scaled[static_cast<size_t>(y) * c.width * 4 + i];
          const int gl = drawn[static_cast<size_t>(drawn_row) * c.width * 4 + i];
          worst = std::max(worst, std::abs(mine - gl));
        }
      }
      EXPECT_LE(worst, 1);
    }
  }
}

// Every level writes the bytes of the baseline, either way up, at widths that leave every length of
// a vector's tail, scaled up by ratios of every kind.
TEST(RgbaScaleLevels, EveryLevelWritesTheBaselinesBytes) {
  namespace levels = avcore::rgba_scale_levels;
  if (levels::Fastest() == &levels::ScaleBaseline) {
    GTEST_SKIP() << "this processor runs the baseline only";
  }
  std::mt19937 random(7);
  constexpr int kHeight = 5;
  for (const int own_width : {1, 3, 8, 13}) {
    std::vector<uint8_t> own(static_cast<size_t>(own_width) * kHeight * 4);
    for (uint8_t& value : own) value = static_cast<uint8_t>(random());
    for (const int width : {own_width + 1, 2 * own_width + 3, 5 * own_width + 2}) {
      for (const bool last_row_first : {false, true}) {
        SCOPED_TRACE(testing::Message() << own_width << " to " << width << " wide"
                                        << (last_row_first ? ", turned" : ""));
        const avcore::RgbaPicture from = {own.data(), own_width, kHeight, last_row_first};
        const int height = 2 * kHeight + 1;
        std::vector<uint8_t> baseline(static_cast<size_t>(width) * height * 4);
        std::vector<uint8_t> fastest(baseline.size(), 0);
        std::vector<uint16_t> rows;
        levels::ScaleBaseline(from, baseline.data(), width, height, rows);
        levels::Fastest()(from, fastest.data(), width, height, rows);
        EXPECT_EQ(fastest, baseline);
      }
    }
  }
}

}  // namespace
}  // namespace nexo::test
