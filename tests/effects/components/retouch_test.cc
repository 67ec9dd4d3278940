#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "effects/components/beauty_filter_component.h"
#include "effects/components/face_retouch_components.h"
#include "effects/components/render_chain_component.h"
#include "gl_fixture.h"

namespace bellis {
namespace {

using test::MaxDifference;
using test::Picture;

constexpr int kSize = 64;

// Skin with noise, so that smoothing shows.
Picture NoisyFace() {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(-20, 20);
  Picture p = Picture::Filled(kSize, kSize, {0, 0, 0, 255});
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const int n = noise(random);
      p.at(x, y)[0] = static_cast<uint8_t>(180 + n);
      p.at(x, y)[1] = static_cast<uint8_t>(130 + n);
      p.at(x, y)[2] = static_cast<uint8_t>(110 + n);
    }
  return p;
}

class RetouchTest : public test::GlTest {
 protected:
  std::shared_ptr<algorithm::AlgEngine> alg_ = algorithm::AlgEngine::Create(&engine_);
};

TEST_F(RetouchTest, FaceBuffingChangesOnlyTheFace) {
  const Picture input = NoisyFace();
  auto buffing = MakeRef<FaceBuffingComponent>(&engine_, alg_);
  buffing->SetOverall(0.2f, 0.6f);
  buffing->SetEyeBags(0.4f);
  EXPECT_FLOAT_EQ(buffing->GetValue("u_Pouch"), 0.6f);
  EXPECT_FLOAT_EQ(buffing->GetValue("u_NasolabialFolds"), 0.6f);
  buffing->SetForehead(1.0f);
  buffing->SetBrightenEye(1.0f);
  buffing->SetLipstick(1.0f);
  buffing->SetBlush(1.0f);
  EXPECT_EQ(MaxDifference(RunStep(*buffing, input), input), 0);  // No face.
  // A face in the left half, its neck ending above the bottom quarter.
  buffing->SetFaceRects({{0.0f, 0.0f, 0.5f, 0.5f}});
  const Picture out = RunStep(*buffing, input);
  EXPECT_GT(MaxDifference(out, input, 0, 0, 32, 32), 10);
  EXPECT_EQ(MaxDifference(out, input, 33, 0, kSize, kSize), 0);
  EXPECT_EQ(MaxDifference(out, input, 0, 48, kSize, kSize), 0);
}

// An open mouth on skin: lips between two ellipses about (32, 50), teeth of a warm white inside
// the inner one, which the colour test alone takes for teeth only in part. Lipstick on the lips'
// outlines paints the lips and leaves the teeth byte for byte; the shader is drawn over a box round
// the mouth alone and the rest of the picture is copied as it came.
TEST_F(RetouchTest, LipstickOnTheLipsOutlinesLeavesTheTeeth) {
  Picture input = Picture::Filled(kSize, kSize, {200, 150, 130, 255});
  const Vec2 mouth{32, 50};
  const auto inside = [&](int x, int y, float rx, float ry) {
    const float dx = (x + 0.5f - mouth.x) / rx, dy = (y + 0.5f - mouth.y) / ry;
    return dx * dx + dy * dy < 1;
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      if (inside(x, y, 9, 3.5f)) {
        input.at(x, y)[0] = 220, input.at(x, y)[1] = 185, input.at(x, y)[2] = 165;
      } else if (inside(x, y, 14, 7)) {
        input.at(x, y)[0] = 170, input.at(x, y)[1] = 90, input.at(x, y)[2] = 90;
      }
    }
  }
  // Landmarks 84 to 95 round the outer ellipse from the left corner, 96 to 103 round the inner.
  LipOutline lips;
  for (const auto& [count, rx, ry] : {std::tuple{12, 14.0f, 7.0f}, std::tuple{8, 9.0f, 3.5f}}) {
    for (int k = 0; k < count; ++k) {
      const float a = 3.14159265f * (1 + 2.0f * k / count);
      lips.push_back({(mouth.x + rx * std::cos(a)) / kSize, (mouth.y + ry * std::sin(a)) / kSize});
    }
  }
  auto buffing = MakeRef<FaceBuffingComponent>(&engine_, alg_);
  buffing->SetLipstick(1.0f);
  buffing->SetFaceRects({{0.0f, 0.0f, 1.0f, 1.0f}});
  const Picture on_ellipse = RunStep(*buffing, input);
  buffing->SetFaceRects({{0.0f, 0.0f, 1.0f, 1.0f}}, {lips});
  const Picture out = RunStep(*buffing, input);
  // The ellipse of the mouth, without outlines, tints the teeth; the outlines do not.
  EXPECT_GT(MaxDifference(on_ellipse, input, 26, 49, 38, 52), 10);
  EXPECT_EQ(MaxDifference(out, input, 26, 49, 38, 52), 0);
  EXPECT_GT(MaxDifference(out, input, 28, 44, 36, 46), 20);  // The upper lip.
  EXPECT_GT(MaxDifference(out, input, 28, 54, 36, 56), 20);  // The lower lip.
  ASSERT_EQ(buffing->GetLastBoxes().size(), 1u);
  const PixelBox box = buffing->GetLastBoxes()[0];
  EXPECT_LE(box.x0, 18);
  EXPECT_GE(box.x1, 46);
  EXPECT_GE(box.y0, 30);
  EXPECT_EQ(MaxDifference(out, input, 0, 0, kSize, box.y0), 0);
}

// Lips on skin, an ellipse about (32, 50.5) 28 pixels wide and 14 high, whose inner edge (the
// landmarks 96 to 103) is an ellipse `gap` pixels high along the row through pixel centres 50.5:
// a shut mouth at 0, the lips barely parted below a pixel and a mouth opened by 4 pixels. Lipstick
// paints the seam of a shut or barely parted mouth as it paints the lips about it, all but the
// share that half the gap opens; and on pale lips, which the teeth's colour test takes for teeth
// (so that the whitening shows every share of the inside that the masks give), teeth whitening
// changes the seam no more than that share. An open mouth keeps its middle unpainted and whitens
// it. Before, the inner edge's soft edge, 2 pixels wide, counted a seam of no width as half
// opening: a shut mouth kept a line of half-painted lips, and pale lips were whitened along it.
TEST_F(RetouchTest, AShutMouthIsPaintedWholeAndShowsNoTeeth) {
  const Vec2 mouth{32, 50.5f};
  const auto lips_on_skin = [&](std::array<uint8_t, 3> colour) {
    Picture p = Picture::Filled(kSize, kSize, {200, 150, 130, 255});
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const float dx = (x + 0.5f - mouth.x) / 14, dy = (y + 0.5f - mouth.y) / 7;
        if (dx * dx + dy * dy < 1) std::copy(colour.begin(), colour.end(), p.at(x, y));
      }
    }
    return p;
  };
  const Picture red = lips_on_skin({170, 90, 90}), pale = lips_on_skin({215, 200, 195});
  const auto lips_of = [&](float gap) {
    LipOutline lips;
    for (const auto& [count, rx, ry] :
         {std::tuple{12, 14.0f, 7.0f}, std::tuple{8, 9.0f, gap / 2}}) {
      for (int k = 0; k < count; ++k) {
        const float a = 3.14159265f * (1 + 2.0f * k / count);
        lips.push_back(
            {(mouth.x + rx * std::cos(a)) / kSize, (mouth.y + ry * std::sin(a)) / kSize});
      }
    }
    return lips;
  };
  // The largest change of a pixel's channels from `in` to `out`.
  const auto change = [](const Picture& in, const Picture& out, int x, int y) {
    int most = 0;
    for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(out.at(x, y)[c] - in.at(x, y)[c]));
    return most;
  };
  constexpr int kSeam = 50, kAbove = 47;  // rows: the one the inner edge runs along, and the lip
  // The pale lips' blue whitened in full, to their luma (0.8) times 1.15.
  constexpr float kWhitened = 40;
  for (const float gap : {0.0f, 0.5f, 4.0f}) {
    SCOPED_TRACE("inner lips " + std::to_string(gap) + " pixels apart");
    const float opening = std::min(1.0f, gap / 2);
    auto lipstick = MakeRef<FaceBuffingComponent>(&engine_, alg_);
    lipstick->SetLipstick(1.0f);
    lipstick->SetFaceRects({{0.0f, 0.0f, 1.0f, 1.0f}}, {lips_of(gap)});
    const Picture painted = RunStep(*lipstick, red);
    auto teeth = MakeRef<FaceBuffingComponent>(&engine_, alg_);
    teeth->SetWhiteTeeth(1.0f);
    teeth->SetFaceRects({{0.0f, 0.0f, 1.0f, 1.0f}}, {lips_of(gap)});
    const Picture whitened = RunStep(*teeth, pale);
    // Along the middle of the mouth, where the inner edge lies on the seam's row.
    for (int x = 28; x < 36; ++x) {
      SCOPED_TRACE("column " + std::to_string(x));
      const int lip = change(red, painted, x, kAbove);
      ASSERT_GT(lip, 40);
      EXPECT_EQ(change(pale, whitened, x, kAbove), 0);
      if (opening < 1) {
        EXPECT_GE(change(red, painted, x, kSeam), (1 - opening) * static_cast<float>(lip) - 1);
        EXPECT_LE(change(pale, whitened, x, kSeam), opening * kWhitened + 1);
      } else {
        EXPECT_LE(change(red, painted, x, kSeam), 1);
        EXPECT_GE(change(pale, whitened, x, kSeam), 10);
      }
    }
  }
}

// Two eyes on skin: whites about a dark iris inside almond outlines 16 pixels wide and 6 high,
// landmarks 52 to 57 and 72, 73 (and their mirror images) round each. Brightened on those
// outlines, the inside of each eye is lightened and every pixel beyond a pixel outside the outlines
// (the lids, brows and skin about them) is kept byte for byte; eyes whose outlines are collapsed,
// the lids shut, change nowhere; without outlines the eyes' ellipses are brightened still.
TEST_F(RetouchTest, EyesAreBrightenedInsideTheirOutlinesAndClosedEyesNotAtAll) {
  Picture input = Picture::Filled(kSize, kSize, {150, 100, 80, 255});
  constexpr float kHalfWidth = 8, kHalfHeight = 3;
  const float centres[] = {19, 45};
  constexpr float kRow = 26;
  // How far into the almond the pixel centre lies: below 1 inside it.
  const auto almond = [&](float cx, float x, float y) {
    const float dx = (x - cx) / kHalfWidth;
    if (std::abs(dx) >= 1) return 2.0f;
    return std::abs(y - kRow) / (kHalfHeight * std::sqrt(1 - dx * dx));
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      for (const float cx : centres) {
        if (almond(cx, x + 0.5f, y + 0.5f) >= 1) continue;
        const bool iris = std::hypot(x + 0.5f - cx, y + 0.5f - kRow) < 2.5f;
        input.at(x, y)[0] = iris ? 70 : 200;
        input.at(x, y)[1] = iris ? 50 : 195;
        input.at(x, y)[2] = iris ? 40 : 190;
      }
    }
  }
  // Each eye's outline: a corner, three points along the upper lid, the other corner, three back
  // along the lower lid; `open` 0 puts the lids on the line between the corners.
  const auto outlines = [&](float open) {
    EyeOutlines eyes;
    for (const float cx : centres) {
      const float xs[] = {-8, -4, 0, 4, 8, 4, 0, -4};
      for (int k = 0; k < 8; ++k) {
        const float dx = xs[k] / kHalfWidth;
        const float lid = open * kHalfHeight * std::sqrt(std::max(0.0f, 1 - dx * dx));
        eyes.push_back({(cx + xs[k]) / kSize, (kRow + (k < 4 ? -lid : lid)) / kSize});
      }
    }
    return eyes;
  };
  auto buffing = MakeRef<FaceBuffingComponent>(&engine_, alg_);
  buffing->SetBrightenEye(1.0f);
  const Rect face{0.0f, 0.0f, 1.0f, 1.0f};
  buffing->SetFaceRects({face}, {}, {outlines(1)});
  const Picture open = RunStep(*buffing, input);
  for (const float cx : centres) {
    const int x = static_cast<int>(cx);
    EXPECT_GT(open.at(x - 4, 26)[0] - input.at(x - 4, 26)[0], 20);  // The whites.
    EXPECT_GT(open.at(x, 26)[0] - input.at(x, 26)[0], 8);           // The iris.
  }
  int outside = 0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const bool near = std::ranges::any_of(centres, [&](float cx) {
        return almond(cx, x + 0.5f, y + 0.5f) < 1 + 1.5f / kHalfHeight;
      });
      if (!near && MaxDifference(open, input, x, y, x + 1, y + 1) != 0) ++outside;
    }
  }
  EXPECT_EQ(outside, 0);
  buffing->SetFaceRects({face}, {}, {outlines(0)});
  EXPECT_EQ(MaxDifference(RunStep(*buffing, input), input), 0);
  buffing->SetFaceRects({face});
  EXPECT_GT(MaxDifference(RunStep(*buffing, input), input, 11, 23, 27, 29), 10);
}

// A picture cut along the edges of boxes that overlap, touch and reach out of it: the pieces
// cover each pixel once, those inside exactly the pixels of some box.
TEST(PictureCut, CoversEveryPixelOnceAndTheBoxesExactly) {
  const SSize size{40, 30};
  const std::vector<std::vector<PixelBox>> cases = {
      {},
      {{5, 5, 15, 12}},
      {{5, 5, 15, 12}, {10, 8, 25, 20}},
      {{0, 0, 40, 30}},
      {{-5, 20, 10, 45}, {30, -3, 50, 4}, {10, 20, 12, 30}},
      {{3, 3, 3, 9}, {8, 8, 9, 9}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const PictureCut cut = CutPicture(cases[c], size);
    std::vector<int> inside(size.width * size.height, 0), outside(inside.size(), 0);
    for (const auto& [pieces, count] :
         {std::pair{&cut.inside, &inside}, {&cut.outside, &outside}}) {
      for (const PixelBox& b : *pieces) {
        EXPECT_FALSE(b.IsEmpty());
        for (int y = b.y0; y < b.y1; ++y)
          for (int x = b.x0; x < b.x1; ++x) ++(*count)[y * size.width + x];
      }
    }
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const bool covered = std::ranges::any_of(cases[c], [&](const PixelBox& b) {
          return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1;
        });
        ASSERT_EQ(inside[y * size.width + x], covered ? 1 : 0) << x << ", " << y;
        ASSERT_EQ(outside[y * size.width + x], covered ? 0 : 1) << x << ", " << y;
      }
    }
  }
}

// Boxes put together: none of the merged boxes meets another, each pixel of a box lies in one,
// and a merged box is the bounding box of those it took in.
TEST(MergedBoxes, CoverTheBoxesAndMeetNone) {
  const std::vector<std::vector<PixelBox>> cases = {
      {},
      {{5, 5, 15, 12}, {3, 3, 3, 9}},
      {{5, 5, 15, 12}, {10, 8, 25, 20}, {30, 0, 40, 4}},
      {{0, 0, 10, 10}, {10, 0, 20, 10}, {25, 25, 30, 30}},
      {{0, 0, 4, 4}, {20, 20, 24, 24}, {3, 3, 21, 21}},
  };
  const std::vector<std::vector<PixelBox>> expected = {
      {},
      {{5, 5, 15, 12}},
      {{5, 5, 25, 20}, {30, 0, 40, 4}},
      {{0, 0, 20, 10}, {25, 25, 30, 30}},
      {{0, 0, 24, 24}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    std::vector<PixelBox> merged = MergedBoxes(cases[c]);
    const auto order = [](const PixelBox& a, const PixelBox& b) {
      return std::tie(a.x0, a.y0) < std::tie(b.x0, b.y0);
    };
    std::ranges::sort(merged, order);
    EXPECT_EQ(merged, expected[c]);
  }
}

// Retouching followed by the beauty filter: the filter is taken into the retouching's draw, its
// colour stage in place of the copy round the face (or, with nothing to change, left out), and the
// chain gives the picture the two steps give apart, byte for byte.
TEST_F(RetouchTest, AFilterTakenInGivesThePictureOfTheStepsApart) {
  const Picture input = NoisyFace();
  for (const float whitening : {0.0f, 0.7f}) {
    SCOPED_TRACE("whitening " + std::to_string(whitening));
    auto buffing = MakeRef<FaceBuffingComponent>(&engine_, alg_);
    buffing->SetLipstick(1.0f);
    buffing->SetBlush(1.0f);
    buffing->SetFaceRects({{0.0f, 0.0f, 0.5f, 0.5f}});
    auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
    filter->SetWhiteningEnabled(whitening > 0,
                                std::string(NEXO_EFFECTS_RESOURCE_DIR) + "/lookups/zorv_white.png");
    filter->SetWhiteningAlpha(whitening);
    const Picture apart = RunStep(*filter, RunStep(*buffing, input));
    auto chain = RenderChainComponent::Create(&engine_);
    buffing->SetEnabled(true);
    chain->AddStep(buffing, 20);
    chain->AddStep(filter, 40);
    EXPECT_TRUE(buffing->CanFold(*filter));
    EXPECT_EQ(MaxDifference(RunStep(*chain, input), apart), 0);
    EXPECT_TRUE(buffing->DrewInLastRun());
    EXPECT_TRUE(filter->DrewInLastRun());
    ASSERT_EQ(buffing->GetLastBoxes().size(), 1u);
    EXPECT_LE(buffing->GetLastBoxes()[0].x1, kSize / 2 + 4);
    // Without a face the filter is not taken in, and draws alone when it has work.
    buffing->SetFaceRects({});
    EXPECT_EQ(buffing->CanFold(*filter), whitening == 0);
  }
}

// A mirroring step that may draw into its chain's destination and notes each target it draws
// into.
class MirrorIntoStep : public SpriteComponent {
 public:
  MirrorIntoStep() { SetFlipX(true); }
  bool DrawsThroughOutputPass() const override { return true; }
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override {
    targets.push_back(&output);
    return SpriteComponent::RenderStep(input, output);
  }

  std::vector<const RHIRenderTarget*> targets;
};

// Retouching without a face, or without a strength, changes nothing: the step before it draws
// once, straight into the chain's destination, and the retouching is left out with its reason,
// where it would have drawn nothing after that step had drawn into a target of the chain's own
// and the chain copied that. With a face both draw, the first into a target of the chain's own.
TEST_F(RetouchTest, RetouchingThatChangesNothingLetsTheStepBeforeItDrawStraightIntoTheDestination) {
  const Picture input = NoisyFace();
  auto mirror = MakeRef<MirrorIntoStep>(&engine_);
  const Picture mirrored = RunStep(*mirror, input);
  auto buffing = MakeRef<FaceBuffingComponent>(&engine_, alg_);
  buffing->SetEnabled(true);
  auto chain = RenderChainComponent::Create(&engine_);
  chain->AddStep(mirror, 10);
  chain->AddStep(buffing, 20);
  auto destination = Target(kSize, kSize);
  const struct {
    const char* name;
    std::vector<Rect> faces;
    float lipstick;
    const char* reason;  // Null where the retouching draws.
  } cases[] = {
      {"no face", {}, 1.0f, "no face found"},
      {"no strength", {{0.0f, 0.0f, 0.5f, 0.5f}}, 0.0f, "its strengths are all 0"},
      {"a face", {{0.0f, 0.0f, 0.5f, 0.5f}}, 1.0f, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffing->SetFaceRects(c.faces);
    buffing->SetLipstick(c.lipstick);
    mirror->targets.clear();
    ASSERT_TRUE(chain->RenderStep(Upload(input), *destination));
    const Picture out = Read(*destination);
    ASSERT_EQ(mirror->targets.size(), 1u);
    if (c.reason != nullptr) {
      EXPECT_EQ(mirror->targets[0], destination.get());
      EXPECT_EQ(MaxDifference(out, mirrored), 0);
      EXPECT_FALSE(buffing->DrewInLastRun());
      ASSERT_NE(buffing->GetIdleReason(), nullptr);
      EXPECT_EQ(std::string(buffing->GetIdleReason()), c.reason);
    } else {
      EXPECT_NE(mirror->targets[0], destination.get());
      EXPECT_EQ(MaxDifference(out, RunStep(*buffing, mirrored)), 0);
      EXPECT_TRUE(buffing->DrewInLastRun());
    }
  }
}

// Face buffing followed by the compose step over the same face, and a beauty filter that changes
// nothing, as the media engine sets them for face brightening: the compose step is taken into the
// buffing's draw, and the chain gives the picture the steps give apart, byte for byte. Over
// another face the two draw apart.
TEST_F(RetouchTest, AComposeTakenInGivesThePictureOfTheStepsApart) {
  const Picture input = NoisyFace();
  auto buffing = MakeRef<FaceBuffingComponent>(&engine_, alg_);
  buffing->SetOverall(0.0f, 0.8f);
  buffing->SetLipstick(1.0f);
  auto compose = MakeRef<BeautyComposeComponent>(&engine_, alg_);
  compose->SetFaceBuffingEnabled(true);
  compose->SetIntensity(0.8f);
  auto filter = MakeRef<BeautyFilterComponent>(&engine_, alg_);
  buffing->SetEnabled(true);
  auto chain = RenderChainComponent::Create(&engine_);
  chain->AddStep(buffing, 20);
  chain->AddStep(compose, 35);
  chain->AddStep(filter, 40);
  for (const Rect compose_face : {Rect{0.0f, 0.0f, 0.5f, 0.5f}, Rect{0.4f, 0.4f, 0.5f, 0.5f}}) {
    const bool same = compose_face.x == 0;
    SCOPED_TRACE(same ? "one face" : "two faces");
    buffing->SetFaceRects({{0.0f, 0.0f, 0.5f, 0.5f}});
    compose->SetFaceRects({compose_face});
    const Picture apart = RunStep(*compose, RunStep(*buffing, input));
    EXPECT_GT(MaxDifference(apart, RunStep(*buffing, input)), 10);
    EXPECT_EQ(buffing->CanFold(*compose), same);
    EXPECT_EQ(MaxDifference(RunStep(*chain, input), apart), 0);
    EXPECT_TRUE(buffing->DrewInLastRun());
    EXPECT_TRUE(compose->DrewInLastRun());
  }
}

TEST_F(RetouchTest, ComposeRunsOnlyWithBothFlagsAndAnIntensity) {
  auto compose = MakeRef<BeautyComposeComponent>(&engine_, alg_);
  compose->SetIntensity(0.5f);
  EXPECT_FALSE(compose->IsEnabled());
  compose->SetFaceBuffingEnabled(true);
  EXPECT_TRUE(compose->IsEnabled());
  compose->SetIntensity(0.0005f);
  EXPECT_FALSE(compose->IsEnabled());
  compose->SetIntensity(1.0f);
  compose->SetComposeEnabled(false);
  EXPECT_FALSE(compose->IsEnabled());
  compose->SetComposeEnabled(true);
  compose->SetFaceRects({{0.5f, 0.5f, 0.5f, 0.5f}});
  const Picture input = Picture::Filled(kSize, kSize, {120, 100, 90, 255});
  const Picture out = RunStep(*compose, input);
  EXPECT_GT(out.at(48, 48)[0], 130);
  EXPECT_EQ(MaxDifference(out, input, 0, 0, kSize, 24), 0);  // The soft edge reaches a little out.
}

TEST_F(RetouchTest, ArWritingDrawsOneLinePerPenStroke) {
  auto writing = MakeRef<ArWritingComponent>(&engine_, alg_);
  writing->SetColor({1, 0, 0, 1});
  writing->AddPoint(1, {8, 8}, true);
  writing->AddPoint(1, {56, 8}, true);
  writing->AddPoint(1, {56, 30}, false);  // Pen up: not drawn, and the next sample starts anew.
  writing->AddPoint(1, {8, 40}, true);
  writing->AddPoint(1, {56, 40}, true);
  writing->AddPoint(2, {32, 50}, true);  // A single point draws nothing.
  EXPECT_EQ(writing->GetLineCount(), 3u);
  const Picture input = Picture::Filled(kSize, kSize, {0, 0, 0, 255});
  const Picture out = RunStep(*writing, input);
  EXPECT_EQ(out.at(32, 8)[0], 255);
  EXPECT_EQ(out.at(32, 40)[0], 255);
  EXPECT_EQ(out.at(56, 20)[0], 0);  // The pen was up between the strokes.
  EXPECT_EQ(out.at(32, 24)[0], 0);
  writing->Clear();
  EXPECT_EQ(MaxDifference(RunStep(*writing, input), input), 0);
}

}  // namespace
}  // namespace bellis
