/*
 * Draws the built-in shader programs over noise pictures and compares the pixels read back with
 * the same formulas worked out on the CPU in double precision. The fixture's Use builds a program
 * and makes it current, Give adds its input textures, DrawQuad covers a target with it, and
 * ExpectFormula compares the middle of the result. Use has to come first, as uniforms and textures
 * go to the program it leaves in program_, and the next Use drops the textures given before it.
 */
#include "render/gl/shader_program.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <valarray>

#include "render/gl/glxx_target.h"
#include "render/gl/grid_mesh.h"
#include "render/gl_fixture.h"
#include "render/pictures.h"
#include "support/log_capture.h"

namespace nexo::test {
namespace {

using avcore::ShaderProgram;
using Colour = std::valarray<double>;  // Channels from 0 to 1.

constexpr int kSize = 32;
constexpr int kMargin = 10;  // Beyond the reach of every filter.

struct Offset {
  int x, y;
};
// No offset reaches farther than 9 texels along either axis, which is what kMargin covers: column
// 10 reads columns 1 to 19, and column 21 reads up to column 30 of 32. A wider ring needs a wider
// margin and a larger kSize.
constexpr Offset kInnerRing[] = {{0, -3}, {0, 3}, {-3, 0}, {3, 0}};
constexpr Offset kMiddleRing[] = {{2, 6}, {6, 2}, {4, -5}, {-2, -6}, {-6, -2}, {-4, 5}};
constexpr Offset kOuterRing[] = {{4, 9},   {9, 4},   {9, -4}, {4, -9},
                                 {-4, -9}, {-9, -4}, {-9, 4}, {-4, 9}};

// Channels, alpha among them, run from 40 to 219. The seed fixes the picture, so different seeds
// give the different inputs of one program.
Image Noise(unsigned seed, int width = kSize, int height = kSize) {
  std::minstd_rand random(seed);
  Image image(width, height);
  for (Rgba& pixel : image.pixels) {
    for (uint8_t& channel : pixel) channel = static_cast<uint8_t>(40 + random() % 180);
  }
  return image;
}

Colour At(const Image& image, int x, int y) {
  const Rgba pixel = image.at(x, y);
  return Colour{1.0 * pixel[0], 1.0 * pixel[1], 1.0 * pixel[2]} / 255.0;
}

// The 3 is the length of the sum, which starts as zeros. Nothing here clamps the coordinates, so
// the whole ring has to lie inside the image.
Colour RingSum(const Image& image, int x, int y, std::span<const Offset> ring) {
  Colour sum(3);
  for (const Offset offset : ring) sum += At(image, x + offset.x, y + offset.y);
  return sum;
}

Colour Mix(const Colour& a, const Colour& b, double share) { return a * (1 - share) + b * share; }
// The target keeps 8 bits for values from 0 to 1, so a formula that runs past either end is cut
// the same way before it is compared: a sum of 0.8 and 0.7 is read back as 1.
Colour Clamp(const Colour& c) {
  return c.apply([](double value) { return std::clamp(value, 0.0, 1.0); });
}
double Dot(const Colour& a, const Colour& b) { return (a * b).sum(); }

class ShaderTest : public GlTest {
 protected:
  // Puts the program to use, with untransformed coordinates.
  const ShaderProgram& Use(std::string_view name, bool light_beauty = false) {
    const auto sources = avcore::BuiltInProgramSources(light_beauty);
    const auto source = std::ranges::find(sources, name, &avcore::ProgramSource::name);
    program_ = std::make_unique<ShaderProgram>(source->vertex, source->fragment);
    program_->Use();
    program_->SetUniformMatrix4("uProjMat", {});
    program_->SetUniformMatrix4("uTxtMat", {});
    // Give takes its texture unit from the size of this list, so clearing it makes the next
    // program's first texture unit 1 again.
    textures_.clear();
    return *program_;
  }

  void Give(const char* sampler, const Image& image) {
    textures_.push_back(avcore::CreateTexture({image.bytes(), GL_RGBA, image.width, image.height}));
    program_->SetTexture(sampler, static_cast<int>(textures_.size()), textures_.back().name());
  }

  // Serves the vector uniforms that are set through GL directly. A name that the program does not
  // use gives -1, which glUniform ignores without an error, so a misspelt name shows only in the
  // pixels.
  GLint Uniform(const char* name) const { return glGetUniformLocation(program_->name(), name); }

  // The rows stay in the order of the textures'.
  Image Capture(const std::function<void()>& draw, int width = kSize, int height = kSize) {
    avcore::RenderTarget target(width, height);
    target.BindSelf(true);
    draw();
    Image result(width, height);
    target.ReadPixels(result.pixels.front().data());
    target.Restore();
    return result;
  }

  Image DrawQuad(int width = kSize, int height = kSize) {
    avcore::GridMesh mesh;
    mesh.Build({.depth = 0});
    mesh.BuildVertices();
    mesh.BuildTexCoords();
    program_->SetAttribArray("aVtx", mesh.vertices().data(), 3);
    program_->SetAttribArray("aPos", mesh.tex_coords().data(), 2);
    const Image result = Capture([&] { mesh.Draw(); }, width, height);
    program_->DisableAttrib("aVtx");
    program_->DisableAttrib("aPos");
    return result;
  }

  // Compares the 12 rows about the middle and columns 10 to 21, also of a wider result, and allows
  // 3 levels of 255 in the worst channel. The assertion leaves only this helper at the first pixel
  // that is off; the calling test goes on.
  static void ExpectFormula(const Image& result, const std::function<Colour(int, int)>& formula) {
    for (int y = result.height / 2 - 6; y < result.height / 2 + 6; ++y) {
      for (int x = kMargin; x < kSize - kMargin; ++x) {
        ASSERT_LE(std::abs(At(result, x, y) - Clamp(formula(x, y))).max() * 255, 3)
            << x << ", " << y;
      }
    }
  }

  std::unique_ptr<ShaderProgram> program_;
  std::vector<avcore::GlTexture> textures_;
  const Image source_ = Noise(1);
};

TEST_F(ShaderTest, BuildsEveryProgramOnce) {
  const LogCapture errors(rtc::LS_ERROR);
  avcore::ShaderTable table;
  const auto sources = avcore::BuiltInProgramSources(false);
  // Has to change whenever a program is added or removed.
  EXPECT_EQ(sources.size(), 27u);
  for (const avcore::ProgramSource& source : sources) {
    const ShaderProgram* program = table.Get(source.name);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(table.Get(source.name), program);
  }
  EXPECT_EQ(table.Get("pUnknown"), nullptr);
  EXPECT_EQ(errors.lines(), std::vector<std::string>());

  // The program is not in use, so setting a uniform logs an error. This comes after the check for
  // an empty log, because the capture keeps every line.
  table.Get("pSpirit")->SetUniform1f("uAlpha", 1);
  EXPECT_TRUE(errors.Contains("please use this shader before set uniform !"));
  const ShaderProgram broken("nonsense", sources[0].fragment);
  EXPECT_TRUE(errors.Contains("Error compiling shader type 35633"));
}

TEST_F(ShaderTest, BlursByItsWeights) {
  const Image source = Noise(2, 800, kSize);  // Its step is an 800th of the width.
  // 800 / 32 = 25 turns the step of 1/800 across into 25/800 = 1/32 down, which is one row. The
  // formula can then read whole texels in both directions.
  Use("pBlurRelay").SetUniform1f("uAspect", 800.0f / kSize);
  program_->SetUniform1f("uStrength", 0.75f);
  Give("uSrc", source);
  ExpectFormula(DrawQuad(800, kSize), [&](int x, int y) {
    // The weights add up to 2 + 4 * 1.5 + 6 = 14, the divisor below, so an even area keeps its
    // colour.
    const Colour sum = 2.0 * At(source, x, y) + 1.5 * RingSum(source, x, y, kInnerRing) +
                       RingSum(source, x, y, kMiddleRing);
    return Mix(At(source, x, y), sum / 14.0, 0.75);
  });
}

TEST_F(ShaderTest, BeautifiesByItsFormulaWithManyOrFewSamples) {
  for (bool light : {false, true}) {
    SCOPED_TRACE(light);
    Use("pPreviewBty", light).SetUniform1f("uStrength", 0.9f);
    glUniform2f(Uniform("uStep"), 1.0f / kSize, 1.0f / kSize);
    glUniform4f(Uniform("uParam"), 0.33f, 0.63f, 0.4f, 0.35f);
    Give("uSrc", source_);
    ExpectFormula(DrawQuad(), [&](int x, int y) {
      const Colour c = At(source_, x, y);
      const auto ring = [&](auto& offsets) { return RingSum(source_, x, y, offsets)[1]; };
      // Both weightings add up to 1: 1/3 + 4 * 5/48 + 6/24 with few samples, and (20 + 4 * 4 + 6 *
      // 2 + 8) / 56 with many. Only green is blurred.
      const double blurred =
          light
              ? c[1] / 3 + ring(kInnerRing) * 5 / 48 + ring(kMiddleRing) / 24
              : (20 * c[1] + 4 * ring(kInnerRing) + 2 * ring(kMiddleRing) + ring(kOuterRing)) / 56;
      double h = c[1] - blurred + 0.5;
      // Each round drives the detail away from the middle: 0.6 becomes 0.68 and then about 0.8,
      // while 0.5 stays where it is.
      for (int i = 0; i < (light ? 4 : 5); ++i)
        h = h <= 0.5 ? 2 * h * h : 1 - 2 * (1 - h) * (1 - h);
      const double a = std::pow(Dot(c, {0.299, 0.587, 0.114}), 0.33);
      const Colour s = Clamp(std::pow(Clamp(c + (c - h) * a * 0.1), 0.63));
      Colour out = Mix(c, 1.0 - (1.0 - s) * (1.0 - c), a);
      // Half of the sum plus the distance is the larger of the two in each channel: 0.6 and 0.4
      // give (1 + 0.2) / 2 = 0.6.
      out = Mix(out, (s + c + std::abs(s - c)) / 2.0, a);
      out = Mix(out, 2.0 * c * s + c * c - 2.0 * c * c * s, 0.4);
      const Colour saturated = {Dot(out, {1.1102, -0.0598, -0.061}),
                                Dot(out, {-0.0774, 1.0826, -0.1186}),
                                Dot(out, {-0.0228, -0.0228, 1.1772})};
      return Mix(c, light ? out : Mix(out, Clamp(saturated), 0.35), 0.9);
    });
  }
}

TEST_F(ShaderTest, MergesFlippedPlanesIntoThePicture) {
  using C = const Colour&;
  const struct {
    const char* name;
    // The lambdas capture nothing and name their return type, as a plain function pointer needs:
    // valarray operators may return a proxy type instead of a Colour.
    Colour (*formula)(C picture, C planes, double mask, double luma);
  } merges[] = {{"pMerScreen",
                 [](C s, C c, double, double) -> Colour { return 1.0 - (1.0 - s) * (1.0 - c); }},
                {"pMerMinus", [](C s, C c, double m, double) -> Colour { return s * (1 - m) + c; }},
                {"pMerDark", [](C s, C, double, double luma) -> Colour { return s * luma; }},
                {"pMerAdd", [](C s, C c, double, double) -> Colour { return s + c; }},
                {"pMerSimple", [](C s, C c, double m, double) -> Colour { return Mix(s, c, m); }}};
  const Image planes[] = {Noise(2), Noise(3), Noise(4), Noise(5)};
  for (const auto& merge : merges) {
    SCOPED_TRACE(merge.name);
    Use(merge.name);
    Give("uSrc", source_);
    for (int i = 0; const char* sampler : {"uTxtY", "uTxtU", "uTxtV", "uTxtY1"}) {
      Give(sampler, planes[i++]);
    }
    ExpectFormula(DrawQuad(), [&](int x, int y) {
      // The planes are sampled upside down against the picture: row 10 of the result reads row 21
      // of each plane. Only the red channel counts.
      const auto plane = [&](int i) { return At(planes[i], x, kSize - 1 - y)[0]; };
      const double u = plane(1) - 0.5;
      const double v = plane(2) - 0.5;
      const Colour rgb = plane(0) + Colour{1.57481 * v, -0.18732 * u - 0.46813 * v, 1.8556 * u};
      return merge.formula(At(source_, x, y), rgb, plane(3), plane(0));
    });
  }
}

TEST_F(ShaderTest, PacksFourLumaValuesIntoAPixel) {
  const Image source = Noise(2, 4 * kSize, kSize);
  Use("pRGBToY").SetUniform1f("uImageWidth", 4 * kSize);
  Give("uSrc", source);
  ExpectFormula(DrawQuad(), [&](int x, int y) {
    // Pixel x takes source columns 4x to 4x + 3, so x = 10 starts at column 40. The comparison
    // covers the colour channels, the first three of the four values, as At carries no alpha.
    const auto luma = [&](int i) { return Dot(At(source, 4 * x + i, y), {0.299, 0.587, 0.114}); };
    return Colour{luma(0), luma(1), luma(2)};
  });
}

TEST_F(ShaderTest, DrawsAPinkPetalInsideItsPointSprite) {
  Use("pSakura").SetUniformMatrix4("uLookMat", {});
  program_->SetUniformMatrix4("uProjMat", avcore::Matrix4::Perspective(1, 1, 0.1f, 100));
  program_->SetUniform1f("uLength", kSize);
  glUniform3f(Uniform("uDOF"), 2, 1, 1);
  glUniform3f(Uniform("uFade"), 10, 1, 1);
  const float place[] = {0, 0, -2, 4};
  const float angles[] = {0, 0, 0, 0};
  program_->SetAttribArray("aPosSak", place, 4);
  program_->SetAttribArray("aEulerSak", angles, 4);
  const Image petal = Capture([] { glDrawArrays(GL_POINTS, 0, 1); });

  const Rgba inside = petal.at(kSize / 2 + 2, kSize / 2);
  EXPECT_GT(inside[0], inside[1] + 20);
  EXPECT_GT(inside[1], inside[2]);
  // Columns 18 and 13 have their centres 2.5 pixels to either side of the middle line at 16, so a
  // symmetrical petal gives them the same colour.
  EXPECT_EQ(inside, petal.at(kSize / 2 - 3, kSize / 2));
  EXPECT_EQ(petal.at(kSize / 2 + 10, kSize / 2), kBlack);
}

}  // namespace
}  // namespace nexo::test
