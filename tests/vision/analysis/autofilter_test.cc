/*
 * Drives AlgAutofilter from a camera frame to the AutoImageFeatures it publishes, and compares
 * them with Lab figures worked out here independently. A rig subscribes to the features, which
 * brings the filter into being in the engine, and swaps the engine's worker for a manual runner,
 * so that a test decides when a queued analysis runs. Skin is picked by a lookup picture that a
 * test writes into a temporary folder, with just the cells of its chosen colours set. The last
 * test leaves the rig aside and destroys filters while the engine's own threads may still be
 * analysing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "effects/base/image.h"
#include "effects/scene/engine.h"
#include "frames.h"
#include "support/files.h"
#include "vision/analysis/alg_autofilter.h"
#include "vision/analysis/analysis_algorithms.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/fake_algorithms.h"

namespace bellis::algorithm {
namespace {

using test::Frame;
using test::Rgb;

// Its address alone serves as the subscription key, for registering and for unregistering; the
// value is never read.
int kOwner;

struct Lab {
  double l;
  double a;
  double b;
};

// CIE L*a*b* of an sRGB colour under D65.
Lab ToLab(Rgb rgb) {
  // Undoes the sRGB transfer curve, since the matrix below holds for linear light only.
  const auto linear = [](uint8_t c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const double r = linear(rgb[0]), g = linear(rgb[1]), b = linear(rgb[2]);
  // Each sum is divided by the white point, so white gives x = y = z = 1: 0.412453 + 0.357580 +
  // 0.180423 = 0.950456. White therefore comes out as l = 100, a = b = 0.
  const double x = (0.412453 * r + 0.357580 * g + 0.180423 * b) / 0.950456;
  const double y = 0.212671 * r + 0.715160 * g + 0.072169 * b;
  const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088754;
  // The straight branch takes over near zero, where the cube root is too steep. At t = 0 it gives
  // 16/116, which makes l exactly 0 for black.
  const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

constexpr Rgb kSkin = {200, 150, 120};
constexpr Rgb kDarkerSkin = {170, 120, 100};
constexpr Rgb kBlue = {40, 90, 200};
constexpr Rgb kWhite = {255, 255, 255};

// Lookup cells, worked out by hand: column R/4 + 64 (q mod 8), row G/4 + 64 (q div 8), with
// q = floor(B 63 / 255).
struct Cell {
  int row;
  int column;
};
constexpr Cell kSkinCell = {37 + 64 * 3, 50 + 64 * 5};        // q = 29.
constexpr Cell kDarkerSkinCell = {30 + 64 * 3, 42 + 64 * 0};  // q = 24.
constexpr Cell kWhiteCell = {511, 511};                       // q = 63.

// An effects engine whose resources hold a skin lookup that is 255 at `cells`, 0 elsewhere,
// and `side` pixels square.
class Resources {
 public:
  Resources(const std::vector<Cell>& cells, int side = 512) {
    std::vector<uint8_t> rgba(static_cast<size_t>(side) * side * 4, 0);
    for (const Cell& cell : cells) {
      // Byte offset of the cell in tightly packed RGBA rows. For kSkinCell, row 229 and column
      // 370, it is (229 * 512 + 370) * 4 = 470472.
      const size_t at = (static_cast<size_t>(cell.row) * side + cell.column) * 4;
      rgba[at] = 255;
      rgba[at + 3] = 255;
    }
    std::filesystem::create_directories(dir_.path() / "bellis_res/lookups");
    EXPECT_TRUE(WritePng(dir_.File("bellis_res/lookups/skin_prob.png"), rgba.data(), side, side));
    // The picture has to be on disk and the root set before a filter is made on this engine,
    // because the tests ask for HasSkinLookup() as soon as the rig exists.
    engine_.GetFileUtil()->SetSearchRoot(dir_.path());
  }
  Engine* engine() { return &engine_; }

 private:
  // Declared before the engine, so the folder is removed only after the engine that searches it is
  // gone.
  nexo::test::TempDir dir_;
  Engine engine_{false};
};

// The auto filter made by its subscription, its analyses run by hand.
struct FilterRig {
  explicit FilterRig(Engine* effects = nullptr) : engine(effects) {
    RegisterAnalysisAlgorithms();
    // The lambdas here capture `this`, so a rig must stay where it was built. The engine owns the
    // runner; the rig keeps a bare pointer to the latest one made.
    engine.SetTaskRunnerFactory([this](const std::string&) {
      auto made = std::make_unique<test::ManualRunner>();
      runner = made.get();
      return made;
    });
    engine.RegisterFunc(MakeFunc<AlgAutoFilterFunc>(
        nullptr, &kOwner, [this](const AutoImageFeatures& f) { delivered.push_back(f); }));
    filter = engine.GetAlgorithmAs<AlgAutofilter>(kAlgBizAutoFilter);
  }
  // One processed frame; the analyses it queued, run.
  void Run(const SharedRef<AlgInputData>& input, bool run_queued = true) {
    // Process() works on the current input, so the input is set first. Passing false for
    // `run_queued` leaves the analysis pending, which lets a test change the filter's state in
    // between.
    engine.SetCurrentInput(input);
    engine.Process(0);
    if (run_queued && runner != nullptr) runner->RunAll();
  }
  // Counts 0 as well while no runner has been made yet.
  size_t Queued() const { return runner != nullptr ? runner->GetPendingCount() : 0; }

  AlgEngine engine;
  test::ManualRunner* runner = nullptr;
  std::shared_ptr<AlgAutofilter> filter;
  std::vector<AutoImageFeatures> delivered;
};

SharedRef<AlgInputData> WithExif(const Frame& frame, float brightness) {
  auto input = frame.Input();
  input->SetCameraExif({true, 400}, brightness);
  return input;
}

void ExpectMeans(const AutoImageFeatures& f, Lab lab) {
  EXPECT_NEAR(f.mean_l, lab.l, 1.0);
  EXPECT_NEAR(f.mean_a, lab.a, 1.0);
  EXPECT_NEAR(f.mean_b, lab.b, 1.0);
}

TEST(AlgAutofilter, InTheDarkEveryPixelCountsAsSkin) {
  FilterRig rig;
  ASSERT_NE(rig.filter, nullptr);
  EXPECT_FALSE(rig.filter->HasSkinLookup());
  rig.filter->SetEnabled(true);
  const Frame frame = test::Uniform(1280, 720, kSkin);
  // No lookup is loaded, yet the means must match the skin colour: a brightness below -1 makes the
  // filter do without one. As the picture has one colour, the spread must be nearly nil.
  rig.Run(WithExif(frame, -1.5f));
  ASSERT_EQ(rig.delivered.size(), 1u);
  const AutoImageFeatures& f = rig.delivered[0];
  ExpectMeans(f, ToLab(kSkin));
  EXPECT_LT(f.lightness_deviation, 0.01);
  EXPECT_LT(f.contrast, 0.001);
  EXPECT_EQ(f.reference_l, 70.0f);
  EXPECT_EQ(f.reference_a, 14.1f);
  EXPECT_EQ(f.reference_b, 9.8f);
  EXPECT_EQ(f.exif_present, 1u);
  EXPECT_EQ(f.iso, 400);
  EXPECT_EQ(f.brightness_value, -1.5f);
}

TEST(AlgAutofilter, WithoutALookupNothingIsSkin) {
  FilterRig rig;
  rig.filter->SetEnabled(true);
  rig.Run(WithExif(test::Uniform(64, 48, kSkin), -1.0f));  // Not darker than -1.
  ASSERT_EQ(rig.delivered.size(), 1u);
  const AutoImageFeatures& f = rig.delivered[0];
  EXPECT_EQ(f.mean_l, 0.0f);
  EXPECT_EQ(f.mean_a, 0.0f);
  EXPECT_EQ(f.lightness_deviation, 0.0f);
  // With no skin the means and the spread are 0, so the cast is the distance from 0 to the
  // reference (14.1, 9.8), about 17.17, over a floor of 0.000001 that prevents division by zero:
  // about 17.17 million. Hence the wide tolerance.
  EXPECT_NEAR(f.color_cast, std::hypot(14.1, 9.8) / 0.000001, 1e3);
}

TEST(AlgAutofilter, TheLookupPicksTheSkin) {
  // Blue falls in row 22 + 64 * 6 = 406, column 10 + 64 * 1 = 74, which stays 0. If it counted as
  // skin, the means would be pulled far from ToLab(kSkin).
  const struct {
    const char* name;
    Frame frame;
    std::vector<Cell> cells;
    Lab expected;
  } cases[] = {
      {"skin beside blue", test::Halves(640, 480, kSkin, kBlue), {kSkinCell}, ToLab(kSkin)},
      {"blue beside skin", test::Halves(480, 640, kBlue, kSkin), {kSkinCell}, ToLab(kSkin)},
      {"white", test::Uniform(64, 48, kWhite), {kWhiteCell}, ToLab(kWhite)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before the rig and so destroyed after it, since the rig's engine holds a pointer into
    // it.
    Resources resources(c.cells);
    FilterRig rig(resources.engine());
    ASSERT_TRUE(rig.filter->HasSkinLookup());
    rig.filter->SetEnabled(true);
    rig.Run(c.frame.Input());
    ASSERT_EQ(rig.delivered.size(), 1u);
    ExpectMeans(rig.delivered[0], c.expected);
    EXPECT_EQ(rig.delivered[0].exif_present, 0u);
  }
}

TEST(AlgAutofilter, SpreadAndCastOfTwoSkinTones) {
  Resources resources({kSkinCell, kDarkerSkinCell});
  FilterRig rig(resources.engine());
  rig.filter->SetEnabled(true);
  const Frame frame =
      test::MakeFrame(640, 480, [](int, int y) { return y < 240 ? kSkin : kDarkerSkin; });
  rig.Run(frame.Input());
  ASSERT_EQ(rig.delivered.size(), 1u);
  const AutoImageFeatures& f = rig.delivered[0];
  const Lab light = ToLab(kSkin);
  const Lab dark = ToLab(kDarkerSkin);
  const Lab mean = {(light.l + dark.l) / 2, (light.a + dark.a) / 2, (light.b + dark.b) / 2};
  ExpectMeans(f, mean);
  // Two tones in equal shares each lie half their difference from the mean, so that half is the
  // standard deviation: 60 and 80 give 10 around 70.
  EXPECT_NEAR(f.lightness_deviation, std::fabs(light.l - dark.l) / 2, 0.5);
  // The cast is the distance of the mean (a, b) from the reference, divided by the length of the
  // two standard deviations.
  const double cast = std::hypot(mean.a - 14.1, mean.b - 9.8) /
                      std::hypot((light.a - dark.a) / 2, (light.b - dark.b) / 2);
  EXPECT_NEAR(f.color_cast, cast, 0.1 * cast);
}

TEST(AlgAutofilter, AWrongSizedLookupIsRefused) {
  Resources resources({{0, 0}}, 256);
  FilterRig rig(resources.engine());
  EXPECT_FALSE(rig.filter->HasSkinLookup());
}

TEST(AlgAutofilter, AnalysesTheFirstFrameAfterASwitchThenEveryNinetieth) {
  FilterRig rig;
  const Frame frame = test::Uniform(32, 24, kSkin);
  rig.Run(frame.Input());
  EXPECT_EQ(rig.runner, nullptr);  // Off: nothing scheduled.

  rig.filter->SetEnabled(true);
  EXPECT_TRUE(rig.filter->IsEnabled());
  rig.Run(frame.Input());
  EXPECT_EQ(rig.delivered.size(), 1u);
  // Starts at 1 because the frame just analysed opens the period. With a period of 90, 89 frames
  // pass unanalysed and the next one is due.
  for (int i = 1; i < AlgAutofilter::kFramePeriod; ++i) rig.Run(frame.Input());
  EXPECT_EQ(rig.delivered.size(), 1u);
  rig.Run(frame.Input(), false);
  EXPECT_EQ(rig.Queued(), 1u);

  // A switch restarts the count, but the analysis still in flight makes the frame pass.
  rig.filter->SetEnabled(false);
  rig.filter->SetEnabled(true);
  rig.Run(frame.Input(), false);
  EXPECT_EQ(rig.Queued(), 1u);
  rig.runner->RunAll();
  EXPECT_EQ(rig.delivered.size(), 2u);

  // Switched off while queued: analysed, not published.
  rig.filter->SetEnabled(false);
  rig.filter->SetEnabled(true);
  // The switch made this frame due at once, and nothing is in flight now, so it is queued.
  rig.Run(frame.Input(), false);
  rig.filter->SetEnabled(false);
  rig.runner->RunAll();
  EXPECT_EQ(rig.delivered.size(), 2u);

  // Kept alive without subscriptions.
  rig.engine.UnRegisterFuncByOwner(&kOwner);
  // Asks the engine, as the rig's own shared pointer would keep the filter alive in either case.
  EXPECT_NE(rig.engine.GetAlgorithm(kAlgBizAutoFilter), nullptr);
}

TEST(AlgAutofilter, SkipsFramesItCannotReadAsColour) {
  FilterRig rig;
  rig.filter->SetEnabled(true);
  // One byte a pixel, 32 * 24 in all, so there are no colour channels to analyse.
  Frame grey{32, 24, 5, std::vector<uint8_t>(32 * 24, 100)};
  rig.Run(grey.Input());
  EXPECT_TRUE(rig.delivered.empty());
  EXPECT_EQ(rig.Queued(), 0u);
}

TEST(AlgAutofilter, TheBeautyBackupIsTakenOnce) {
  FilterRig rig;
  AutoFilterBeautySettings settings;
  settings.skin_whiting_enabled = true;
  settings.skin_red = 0.25f;
  settings.skin_sharpen = 0.5f;
  rig.filter->SaveBeautySettings(settings);
  const AutoFilterBeautySettings first = rig.filter->TakeBeautySettings();
  EXPECT_TRUE(first.valid);
  EXPECT_TRUE(first.skin_whiting_enabled);
  EXPECT_EQ(first.skin_red, 0.25f);
  // Taking the backup clears `valid` but leaves the saved values, so callers must check the flag
  // before using them.
  const AutoFilterBeautySettings second = rig.filter->TakeBeautySettings();
  EXPECT_FALSE(second.valid);
  EXPECT_EQ(second.skin_sharpen, 0.5f);
}

TEST(AlgAutofilter, DestroyedWithAnAnalysisRunningOnItsThread) {
  AlgEngine engine;  // Its runners are threads of their own.
  // Atomic because the callback runs on a runner's thread. It and the frame are declared after the
  // engine and thus destroyed before it, so no analysis may outlive its filter.
  std::atomic<int> seen{0};
  const Frame frame = test::Uniform(1280, 720, kSkin);
  for (int i = 0; i < 5; ++i) {
    // Made and dropped by hand, not by the engine, so that only its own destructor stops the
    // analysis before the frame and the lookup go.
    auto filter = std::make_shared<AlgAutofilter>(&engine);
    ASSERT_TRUE(filter->Init());
    filter->RegisterFunc(MakeFunc<AlgAutoFilterFunc>(
        nullptr, &kOwner, [&seen](const AutoImageFeatures&) { ++seen; }));
    filter->SetEnabled(true);
    ASSERT_TRUE(filter->Run(frame.Input(), 0));
    filter.reset();
  }
  // An upper bound only: a filter may be destroyed before its analysis has published anything.
  EXPECT_LE(seen.load(), 5);
}

}  // namespace
}  // namespace bellis::algorithm
