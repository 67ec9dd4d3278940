#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "effects/base/image.h"
#include "effects/components/beauty_filter_component.h"
#include "effects/components/buffing_components.h"
#include "effects/components/render_chain_component.h"
#include "effects/scene/node.h"
#include "gl_fixture.h"
#include "support/files.h"
#include "support/picture_boxes.h"
#include "vision/faceshape/standard_face.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_engine.h"

namespace bellis {
namespace {

using test::MaxDifference;
using test::Picture;

const std::string kResources = NEXO_EFFECTS_RESOURCE_DIR;

// Every colour that the tile layout can hold, 1/63 apart, with a few in between.
Picture ColourSweep() {
  Picture p = Picture::Filled(64, 64, {0, 0, 0, 255});
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      p.at(x, y)[0] = static_cast<uint8_t>(x * 4 + (y & 3));
      p.at(x, y)[1] = static_cast<uint8_t>(y * 4);
      p.at(x, y)[2] = static_cast<uint8_t>((x * 7 + y * 13) & 255);
    }
  return p;
}

// A lookup picture of f, and the lookup's result on the CPU: blue between two tiles, red and
// green on the tile's grid, all linear.
template <class F>
Picture MakeLookup(F f) {
  Picture lut = Picture::Filled(512, 512, {0, 0, 0, 255});
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) {
      const int q = (y / 64) * 8 + x / 64;
      const auto out = f((x % 64) / 63.0, (y % 64) / 63.0, q / 63.0);
      for (int c = 0; c < 3; ++c)
        lut.at(x, y)[c] = static_cast<uint8_t>(std::lround(std::clamp(out[c], 0.0, 1.0) * 255));
    }
  return lut;
}

std::array<double, 3> CpuLookup(const Picture& lut, const uint8_t* rgb) {
  auto texel = [&](int q, double r, double g, int c) {
    // Bilinear within the tile, as GL samples it.
    const double fx = r * 63, fy = g * 63;
    const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
    const int x1 = std::min(x0 + 1, 63), y1 = std::min(y0 + 1, 63);
    const double ax = fx - x0, ay = fy - y0;
    const int ox = (q % 8) * 64, oy = (q / 8) * 64;
    auto v = [&](int x, int y) { return lut.at(ox + x, oy + y)[c] / 255.0; };
    return (v(x0, y0) * (1 - ax) + v(x1, y0) * ax) * (1 - ay) +
           (v(x0, y1) * (1 - ax) + v(x1, y1) * ax) * ay;
  };
  const double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0 * 63;
  const int q0 = static_cast<int>(b), q1 = std::min(q0 + 1, 63);
  std::array<double, 3> out{};
  for (int c = 0; c < 3; ++c)
    out[c] = texel(q0, r, g, c) * (1 - (b - q0)) + texel(q1, r, g, c) * (b - q0);
  return out;
}

class BeautyTest : public test::GlTest {
 protected:
  std::shared_ptr<algorithm::AlgEngine> alg_ = algorithm::AlgEngine::Create(&engine_);
  nexo::test::TempDir dir_;
};

TEST_F(BeautyTest, IdentityLookupKeepsThePicture) {
  auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
  const Picture input = ColourSweep();
  // Nothing on: the step draws nothing and the chain passes the picture on.
  EXPECT_FALSE(filter->RenderStep(Upload(input), *Target(64, 64)));
  filter->SetLutEnabled(true);
  filter->SetLutImage(kResources + "/lookups/identity.png", false);
  // At any strength the identity's tables give every value itself, so the picture is put in
  // place as it came, and still counts as drawn.
  for (const float alpha : {1.0f, 0.7f}) {
    SCOPED_TRACE(alpha);
    filter->SetLutAlpha(alpha);
    auto target = Target(64, 64);
    ASSERT_TRUE(filter->RenderStep(Upload(input), *target));
    EXPECT_EQ(MaxDifference(Read(*target), input), 0);
    EXPECT_TRUE(filter->IsSlotInUse(BeautyFilterComponent::kLutSlot));
  }
}

// Smoothing and sharpening followed by an identity lookup draw what they draw without it: the
// folded pass leaves the lookup out, and a lookup that changes colours still takes part.
TEST_F(BeautyTest, AnIdentityLookupFoldedAfterSmoothingChangesNothing) {
  const Picture darker = MakeLookup([](double r, double g, double b) {
    return std::array<double, 3>{r * 0.5, g * 0.5, b * 0.5};
  });
  const std::string darker_path = dir_.File("darker.png");
  ASSERT_TRUE(WritePng(darker_path, darker.rgba.data(), 512, 512));
  std::mt19937 random(5);
  Picture input = ColourSweep();
  for (uint8_t& v : input.rgba) v = static_cast<uint8_t>(v / 2 + 64 + random() % 32);
  for (size_t i = 3; i < input.rgba.size(); i += 4) input.rgba[i] = 255;
  const auto folded = [&](const std::string& lookup) {
    auto buffing = MakeRef<SkinBuffingComponent>(&engine_, alg_);
    buffing->SetSmoothStrength(0.8f);
    buffing->SetSharpenStrength(0.5f);
    auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
    if (!lookup.empty()) {
      filter->SetLutEnabled(true);
      filter->SetLutImage(lookup, false);
      filter->SetLutAlpha(1.0f);
    }
    auto target = Target(64, 64);
    EXPECT_TRUE(buffing->RenderStepFolded(Upload(input), *filter, *target));
    return Read(*target);
  };
  const Picture alone = folded("");
  EXPECT_GT(MaxDifference(alone, input), 0);
  EXPECT_EQ(MaxDifference(folded(kResources + "/lookups/identity.png"), alone), 0);
  EXPECT_GT(MaxDifference(folded(darker_path), alone), 20);
}

// Lookups whose channels each follow their own are read as tables of the 8-bit values, the others
// as the cube: one of each, and one that would be separable but for a texel near the sweep's
// mid-grey (128, 128, 128), which the tables would miss by tens of levels there.
TEST_F(BeautyTest, KnownLookupMatchesTheCpuFormula) {
  const Picture separable = MakeLookup([](double r, double g, double b) {
    return std::array<double, 3>{std::pow(r, 0.5), 1 - g, b * b};
  });
  Picture one_texel_off = separable;
  constexpr int kOddTile = 32, kOddTexel = 32;
  uint8_t* odd = one_texel_off.at((kOddTile % 8) * 64 + kOddTexel, (kOddTile / 8) * 64 + kOddTexel);
  odd[0] = odd[1] = odd[2] = 0;
  const struct {
    const char* name;
    Picture lut;
  } lookups[] = {
      {"separable", separable},
      {"channels turned round", MakeLookup([](double r, double g, double b) {
         return std::array<double, 3>{g, b, r};
       })},
      {"separable but for one texel", one_texel_off},
  };
  const Picture input = ColourSweep();
  for (const auto& lookup : lookups) {
    const std::string path = dir_.File("known.png");
    ASSERT_TRUE(WritePng(path, lookup.lut.rgba.data(), 512, 512));
    for (const float alpha : {1.0f, 0.5f}) {
      SCOPED_TRACE(std::string(lookup.name) + ", alpha " + std::to_string(alpha));
      auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
      filter->SetLutEnabled(true);
      filter->SetLutImage(path, false);
      filter->SetLutAlpha(alpha);
      const Picture out = RunStep(*filter, input);
      int worst = 0;
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
          const auto expected = CpuLookup(lookup.lut, input.at(x, y));
          for (int c = 0; c < 3; ++c) {
            const double want = input.at(x, y)[c] * (1 - alpha) + expected[c] * 255 * alpha;
            worst =
                std::max(worst, static_cast<int>(std::lround(std::abs(out.at(x, y)[c] - want))));
          }
        }
      EXPECT_LE(worst, 3);
    }
  }
}

TEST_F(BeautyTest, ALookupChangedOnTheSameFilterTakesEffect) {
  const Picture inverted = MakeLookup([](double r, double g, double b) {
    return std::array<double, 3>{1 - r, 1 - g, 1 - b};
  });
  const std::string inverted_path = dir_.File("inverted.png");
  ASSERT_TRUE(WritePng(inverted_path, inverted.rgba.data(), 512, 512));
  const std::string identity_path = kResources + "/lookups/identity.png";
  const Picture input = ColourSweep();
  auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
  filter->SetLutEnabled(true);
  filter->SetLutAlpha(1.0f);
  // Identity, inverted, a lookup that cannot be read (no effect, not the last table), identity.
  const struct {
    std::string path;
    bool inverts;
  } steps[] = {{identity_path, false},
               {inverted_path, true},
               {dir_.File("missing.png"), false},
               {identity_path, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.path);
    filter->SetLutImage(step.path, false);
    const Picture out = RunStep(*filter, input);
    int worst = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        for (int c = 0; c < 3; ++c) {
          const int in = input.at(x, y)[c];
          const int want = step.inverts ? 255 - in : in;
          worst = std::max(worst, std::abs(out.at(x, y)[c] - want));
        }
    EXPECT_LE(worst, 3);
  }
}

// While its engine readies the passes over faces alone, the smoothing puts a picture without a
// face in place as it came and builds no program of its blur; once that ends, it smooths.
TEST_F(BeautyTest, SmoothingDrawsNoBlurWhileOnlyThePassesOverFacesAreReadied) {
  const Picture input = ColourSweep();
  auto buffing = MakeRef<SkinBuffingComponent>(&engine_, alg_);
  buffing->SetSmoothStrength(0.8f);
  auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
  filter->SetWhiteningEnabled(true, kResources + "/lookups/identity.png");
  filter->SetWhiteningAlpha(0.5f);
  const auto folded = [&] {
    auto target = Target(64, 64);
    EXPECT_TRUE(buffing->RenderStepFolded(Upload(input), *filter, *target));
    return Read(*target);
  };
  engine_.SetFacePassesOnly(true);
  EXPECT_EQ(MaxDifference(folded(), input), 0);
  EXPECT_FALSE(buffing->HasProgramOf("BuffingBlur.frag.bellis"));
  engine_.SetFacePassesOnly(false);
  EXPECT_GT(MaxDifference(folded(), input), 0);
  EXPECT_TRUE(buffing->HasProgramOf("BuffingBlur.frag.bellis"));
}

// The lookups that a draw binds go with the draw, however it ends: drawn, folded, or given up.
TEST_F(BeautyTest, TheLookupsAreLetGoAfterEveryDraw) {
  const std::string identity_path = kResources + "/lookups/identity.png";
  auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
  filter->SetLutEnabled(true);
  filter->SetLutImage(identity_path, false);
  filter->SetLutAlpha(1.0f);
  auto buffing = MakeRef<SkinBuffingComponent>(&engine_, alg_);
  buffing->SetSmoothStrength(0.5f);
  const SharedRef<RHITexture2D> input = Upload(ColourSweep());
  auto target = Target(64, 64);
  const struct {
    const char* name;
    std::function<bool()> draw;
    RenderComponent* host;
    bool drawn;
  } cases[] = {
      {"drawn", [&] { return filter->RenderStep(input, *target); }, filter.get(), true},
      {"without an input", [&] { return filter->RenderStep(nullptr, *target); }, filter.get(),
       false},
      {"folded", [&] { return buffing->RenderStepFolded(input, *filter, *target); }, buffing.get(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.draw(), c.drawn);
    EXPECT_FALSE(c.host->GetUniformTexture("u_lut0"));
    EXPECT_FALSE(c.host->GetUniformTexture("u_lut1"));
  }
  // A lookup so faint that it changes nothing is not drawn at all.
  filter->SetLutAlpha(1e-5f);
  EXPECT_FALSE(filter->RenderStep(input, *target));
}

TEST_F(BeautyTest, WhiteningLiftsMidTonesAndKeepsTheEnds) {
  auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
  filter->SetWhiteningEnabled(true, kResources + "/lookups/zorv_white.png");
  filter->SetWhiteningAlpha(1.0f);
  Picture input = Picture::Filled(3, 1, {0, 0, 0, 255});
  input.Fill(1, 0, 2, 1, {128, 128, 128, 255});
  input.Fill(2, 0, 3, 1, {255, 255, 255, 255});
  const Picture out = RunStep(*filter, input);
  EXPECT_LE(out.at(0, 0)[0], 2);
  EXPECT_GT(out.at(1, 0)[0], 150);
  EXPECT_GE(out.at(2, 0)[0], 253);
  // A missing lookup leaves whitening without effect.
  auto broken = MakeRef<BeautyFilterComponent>(&engine_, alg_);
  broken->SetWhiteningEnabled(true, dir_.File("missing.png"));
  EXPECT_EQ(MaxDifference(RunStep(*broken, input), input), 0);
}

TEST_F(BeautyTest, SaturationContrastAndRedMoveTheColours) {
  auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
  const Picture input = Picture::Filled(2, 2, {160, 120, 100, 255});
  filter->SetSaturation(-1.0f);
  Picture out = RunStep(*filter, input);
  EXPECT_LE(std::abs(out.at(0, 0)[0] - out.at(0, 0)[2]), 1);  // Grey.
  filter->SetSaturation(0);
  filter->SetContrast(1.0f);
  out = RunStep(*filter, input);
  EXPECT_NEAR(out.at(0, 0)[0], 193, 2);  // (160 - 127.5) x 2 + 127.5
  filter->SetContrast(0);
  filter->SetSkinRed(1.0f);
  out = RunStep(*filter, input);
  EXPECT_GT(out.at(0, 0)[0], 160);
  EXPECT_LT(out.at(0, 0)[2], 100);
  EXPECT_EQ(out.at(0, 0)[1], 120);
  // The red belongs to the skin: grey, white and blue keep their colours.
  Picture others = Picture::Filled(3, 1, {128, 128, 128, 255});
  others.Fill(1, 0, 2, 1, {255, 255, 255, 255});
  others.Fill(2, 0, 3, 1, {40, 60, 160, 255});
  EXPECT_LE(MaxDifference(RunStep(*filter, others), others), 1);
}

// A skin-coloured picture with noise of standard deviation 8, lighter on the left half.
Picture NoisySkin(int width, int height) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 8);
  Picture p = Picture::Filled(width, height, {0, 0, 0, 255});
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double base[3] = {x < width / 2 ? 225.0 : 150.0, x < width / 2 ? 170.0 : 105.0,
                              x < width / 2 ? 140.0 : 85.0};
      const double n = noise(random);
      for (int c = 0; c < 3; ++c)
        p.at(x, y)[c] = static_cast<uint8_t>(std::clamp(base[c] + n, 0.0, 255.0));
    }
  return p;
}

double NoiseOfGreen(const Picture& p, int x0, int x1) {
  double sum = 0, squares = 0;
  int n = 0;
  for (int y = 8; y < p.height - 8; ++y)
    for (int x = x0; x < x1; ++x) {
      sum += p.at(x, y)[1];
      squares += p.at(x, y)[1] * p.at(x, y)[1];
      ++n;
    }
  const double mean = sum / n;
  return std::sqrt(squares / n - mean * mean);
}

double MeanOfGreen(const Picture& p, int x) {
  double sum = 0;
  for (int y = 8; y < p.height - 8; ++y) sum += p.at(x, y)[1];
  return sum / (p.height - 16);
}

TEST_F(BeautyTest, BuffingHalvesSkinNoiseAndKeepsTheEdge) {
  const Picture input = NoisySkin(128, 64);
  auto skin = MakeRef<SkinBuffingComponent>(&engine_, alg_);
  auto surface = MakeRef<SurfaceBuffingComponent>(&engine_, alg_);
  for (SkinBuffingComponent* buffing :
       {skin.get(), static_cast<SkinBuffingComponent*>(surface.get())}) {
    SCOPED_TRACE(buffing == skin.get() ? "skin" : "surface");
    // At or below the threshold, and without sharpening, nothing is drawn.
    buffing->SetSmoothStrength(SkinBuffingComponent::kBlurThreshold);
    EXPECT_EQ(MaxDifference(RunStep(*buffing, input), input), 0);
    buffing->SetSmoothStrength(1.0f);
    const Picture out = RunStep(*buffing, input);
    EXPECT_LE(NoiseOfGreen(out, 8, 56), NoiseOfGreen(input, 8, 56) / 2);
    const double edge_before = MeanOfGreen(input, 60) - MeanOfGreen(input, 68);
    const double edge_after = MeanOfGreen(out, 60) - MeanOfGreen(out, 68);
    EXPECT_GE(edge_after, 0.8 * edge_before);
  }
}

// Smoothing tells skin from fine lines by texture: at 0.6 the noise of flat skin loses more than
// 40 % of its fine detail, while strands of hair drawn over the same skin keep 90 %.
TEST_F(BeautyTest, SmoothingTakesSkinNoiseAndKeepsStrands) {
  Picture input = NoisySkin(128, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 16; x < 48; x += 3)
      for (int c = 0; c < 3; ++c) input.at(x, y)[c] = static_cast<uint8_t>(input.at(x, y)[c] - 70);
  const nexo::test::DetailBox skin{"skin", 72, 12, 120, 52};
  const nexo::test::DetailBox strands{"strands", 20, 12, 44, 52};
  auto skin_step = MakeRef<SkinBuffingComponent>(&engine_, alg_);
  auto surface_step = MakeRef<SurfaceBuffingComponent>(&engine_, alg_);
  for (SkinBuffingComponent* buffing :
       {skin_step.get(), static_cast<SkinBuffingComponent*>(surface_step.get())}) {
    SCOPED_TRACE(buffing == skin_step.get() ? "skin" : "surface");
    buffing->SetSmoothStrength(0.6f);
    const Picture out = RunStep(*buffing, input);
    auto kept = [&](const nexo::test::DetailBox& box) {
      return nexo::test::FineDetail(out.rgba.data(), out.width, out.height, 4, box) /
             nexo::test::FineDetail(input.rgba.data(), input.width, input.height, 4, box);
    };
    EXPECT_LE(kept(skin), 0.6);
    EXPECT_GE(kept(strands), 0.9);
  }
}

// Stands in for the face detector: hands out the faces the test gives.
class FakeFaceDetector : public algorithm::AlgBizBase {
 public:
  using AlgBizBase::AlgBizBase;
  uint8_t GetInputFormat() override { return static_cast<uint8_t>(PixelFormat::kRgb8); }
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(algorithm::AlgFuncType type) override {
    return type == algorithm::kFuncFaceInfo;
  }
  int GetBizType() override { return algorithm::kAlgBizFaceDetect; }
  void Send(const algorithm::TFaceInfos& faces) {
    Deliver<algorithm::AlgFaceInfoFunc>(algorithm::kFuncFaceInfo, &faces);
  }
};

// A face's beard part (chin, jaw, upper lip) is weighed by the blocks of the picture's own pixels
// whatever the size of the output: its bare skin is smoothed into an output twice the picture's
// size, where the whole picture takes the pass, as into one of the picture's size, and so is a
// cheek beside it.
TEST_F(BeautyTest, BareSkinOfTheBeardPartIsSmoothedIntoAnOutputOfAnySize) {
  alg_->SetFactory(algorithm::kAlgBizFaceDetect, [](algorithm::AlgEngine* engine) {
    return std::make_shared<FakeFaceDetector>(engine);
  });
  auto buffing = MakeRef<SkinBuffingComponent>(&engine_, alg_);
  buffing->SetSmoothStrength(0.8f);
  auto detector = alg_->GetAlgorithmAs<FakeFaceDetector>(algorithm::kAlgBizFaceDetect);
  ASSERT_NE(detector, nullptr);
  // The standard face, 200 pixels a side, centred in a 400 x 300 frame.
  const algorithm::test::Placement where{{200, 150}, 200, 0.0f};
  const algorithm::test::FaceView face(nullptr, {algorithm::test::PlacedFace(where)}, {400, 300});
  detector->Send(face);
  // Boxes about points in face units: the jaw beside the mouth, within the beard's part, and a
  // cheek beside the nose, outside it.
  const struct {
    const char* name;
    Vec2 at;
  } parts[] = {{"jaw", {-0.2f, 0.25f}}, {"cheek", {-0.25f, 0.08f}}};
  for (const int level : {0, 1, 3}) {
    SCOPED_TRACE("noise " + std::to_string(level));
    // Skin whose noise is of the half size's pixels: the picture's 2 x 2 blocks are flat, as
    // bare skin's are, but for the finer noise of `level`.
    const Picture noisy = NoisySkin(400, 300);
    Picture input = noisy;
    std::mt19937 random(11 + level);
    std::uniform_int_distribution<int> moved(-level, level);
    for (int y = 0; y < input.height; ++y)
      for (int x = 0; x < input.width; ++x)
        for (int c = 0; c < 3; ++c) {
          const int block = noisy.at(x / 2 * 2, y / 2 * 2)[c];
          input.at(x, y)[c] = static_cast<uint8_t>(std::clamp(block + moved(random), 0, 255));
        }
    // What the smoothing keeps of each part's fine detail at each size of output, over what a
    // copy of that size keeps.
    double kept[2][2] = {};
    for (const int scale : {1, 2}) {
      auto target = Target(400 * scale, 300 * scale);
      ASSERT_TRUE(buffing->RenderStep(Upload(input), *target));
      const Picture out = Read(*target);
      auto copy_target = Target(400 * scale, 300 * scale);
      ASSERT_TRUE(SpriteComponent::Create(&engine_)->RenderStep(Upload(input), *copy_target));
      const Picture copied = Read(*copy_target);
      for (int part = 0; part < 2; ++part) {
        const Vec2 p = where(parts[part].at);
        const nexo::test::DetailBox b{
            parts[part].name, static_cast<int>(p.x - 12) * scale, static_cast<int>(p.y - 6) * scale,
            static_cast<int>(p.x + 12) * scale, static_cast<int>(p.y + 6) * scale};
        kept[scale - 1][part] =
            nexo::test::FineDetail(out.rgba.data(), out.width, out.height, 4, b) /
            nexo::test::FineDetail(copied.rgba.data(), copied.width, copied.height, 4, b);
      }
    }
    for (int part = 0; part < 2; ++part) {
      SCOPED_TRACE(parts[part].name);
      EXPECT_LE(kept[0][part], 0.9);
      EXPECT_LE(kept[1][part], kept[0][part] + 0.1);
    }
  }
}

TEST_F(BeautyTest, SharpeningRaisesEdgeContrast) {
  Picture input = Picture::Filled(32, 8, {200, 150, 120, 255});
  input.Fill(16, 0, 32, 8, {100, 70, 60, 255});
  auto buffing = MakeRef<SkinBuffingComponent>(&engine_, alg_);
  buffing->SetSharpenStrength(1.0f);
  EXPECT_FLOAT_EQ(buffing->GetSharpenStrength(), 1.0f);
  const Picture out = RunStep(*buffing, input);
  EXPECT_GT(out.at(15, 4)[1], 150);
  EXPECT_LT(out.at(16, 4)[1], 70);
  EXPECT_EQ(out.at(4, 4)[1], 150);  // Flat parts stay.
}

// Buffing followed by the colour stage is drawn as one pass, and the last step of a chain draws
// into the chain's destination itself: both must give the picture the steps give apart, copied
// (and blended over the cleared target) as the chain's sprite.
TEST_F(BeautyTest, FoldedAndStraightDrawsMatchTheStepsApart) {
  Picture input = NoisySkin(64, 32);
  // Half of the picture is translucent, so that the blend of the final draw shows.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x) input.at(x, y)[3] = 128;
  const std::string lut_path = dir_.File("known.png");
  const Picture lut = MakeLookup([](double r, double g, double b) {
    return std::array<double, 3>{std::pow(r, 0.5), 1 - g, b * b};
  });
  ASSERT_TRUE(WritePng(lut_path, lut.rgba.data(), 512, 512));
  const struct {
    const char* name;
    bool surface;
    float smooth, sharpen, white, lut, red;
    bool step_between;  // An enabled step between the two keeps them apart.
  } kCases[] = {
      {"skin, smoothing, whitening and lookup", false, 0.8f, 0, 0.6f, 0.7f, 0},
      {"surface, smoothing, sharpening, tint", true, 0.5f, 0.4f, 0, 0, 0.5f},
      {"sharpening only, lookup", false, 0, 0.6f, 0, 1.0f, 0},
      {"colour stage with nothing to do", false, 0.8f, 0, 0, 0, 0},
      {"a step between", false, 0.8f, 0.2f, 0.5f, 0.5f, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedRef<SkinBuffingComponent> buffing = MakeRef<SkinBuffingComponent>(&engine_, alg_);
    if (c.surface) buffing = MakeRef<SurfaceBuffingComponent>(&engine_, alg_);
    buffing->SetSmoothStrength(c.smooth);
    buffing->SetSharpenStrength(c.sharpen);
    auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
    filter->SetWhiteningEnabled(c.white > 0, kResources + "/lookups/zorv_white.png");
    filter->SetWhiteningAlpha(c.white);
    filter->SetLutEnabled(c.lut > 0);
    filter->SetLutImage(lut_path, false);
    filter->SetLutAlpha(c.lut);
    filter->SetSkinRed(c.red);
    // The steps apart: each into a target of its own.
    const Picture apart = RunStep(*filter, RunStep(*buffing, input));

    auto chain = RenderChainComponent::Create(&engine_);
    chain->AddStep(buffing, 10);
    chain->AddStep(filter, 40);
    if (c.step_between) chain->AddStep(SpriteComponent::Create(&engine_), 20);
    // As a step of another chain.
    EXPECT_LE(MaxDifference(RunStep(*chain, input), apart), 2);

    // As the sprite of a node that draws into a target, full and half opaque.
    auto base = MakeRef<Node>(&engine_, 1);
    auto render_to = MakeRef<RenderToComponent>(&engine_);
    auto target = Target(input.width, input.height);
    render_to->SetRenderTarget(target);
    base->AddComponent(render_to);
    auto beauty = MakeRef<Node>(&engine_, 2);
    beauty->camera = MakeRef<Camera>(&engine_);
    beauty->camera->SetOrtho(0, static_cast<float>(input.width), 0,
                             static_cast<float>(input.height));
    base->AddChild(beauty);
    chain->SetInputTextureAutoSize(Upload(input), true);
    beauty->AddComponent(chain);
    for (const uint8_t opacity : {uint8_t{255}, uint8_t{128}}) {
      SCOPED_TRACE(static_cast<int>(opacity));
      beauty->opacity = opacity;
      base->Render(Mat4::Identity());
      // The default blend over transparent black: colours and alpha both times the alpha.
      Picture blended = apart;
      for (int y = 0; y < input.height; ++y)
        for (int x = 0; x < input.width; ++x) {
          uint8_t* pixel = blended.at(x, y);
          const double alpha = pixel[3] / 255.0 * opacity / 255.0;
          for (int k = 0; k < 3; ++k)
            pixel[k] = static_cast<uint8_t>(std::lround(pixel[k] * alpha));
          pixel[3] = static_cast<uint8_t>(std::lround(alpha * alpha * 255));
        }
      const Picture drawn = Read(*target);
      EXPECT_LE(MaxDifference(drawn, blended), 2);
      int worst_alpha = 0;
      for (int i = 3; i < static_cast<int>(drawn.rgba.size()); i += 4)
        worst_alpha = std::max(worst_alpha, std::abs(drawn.rgba[i] - blended.rgba[i]));
      EXPECT_LE(worst_alpha, 1);
    }
  }
}

}  // namespace
}  // namespace bellis
