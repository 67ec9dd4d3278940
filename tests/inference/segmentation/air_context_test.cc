/*
 * Drives the air segmentation entry points with small models written to temporary directories,
 * with the models the build supplies and, where the build fetched it, with a converted public
 * network. The accuracy tests draw or load an upright picture, turn it away with Unturned, feed it
 * with the matching rotation and compare the returned mask with the place where the disc or the
 * person is known to be. The refusal tests break one thing at a time and look for a null context
 * or the code 1. The AirSchedule fixture works on AirContext itself with a clock held in a
 * variable, so whether the network runs for a frame depends on the pictures, the rotations and the
 * order in which a test feeds them.
 */
#include "inference/segmentation/air_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "inference/networks/network_digest.h"
#include "inference/segmentation/image_conversion.h"
#include "nexo/effects/air_segmentation.h"
#include "segmentation_fixtures.h"
#include "support/files.h"
#include "support/photographs.h"
#include "support/public_networks.h"

namespace air::test {
namespace {

const std::string kStandinDir = std::string(NEXO_STANDIN_MODEL_DIR) + "/bokeh";
// bokeh_l.tavro and bokeh_b.tavro converted from the public network, when the build fetched it.
const std::string kNetworkDir = NEXO_SEGMENTATION_NETWORK_DIR;

// Three bytes a pixel, rows packed. The sides are those of the turned picture, so for a quarter
// turn they are swapped against the upright one: 360 x 640 turned by 90 is held as 640 x 360.
struct Frame {
  std::vector<uint8_t> pixels;
  int width, height;
};

// The upright picture turned so that feeding it with `rotation` turns it upright again.
Frame Unturned(const std::vector<uint8_t>& upright, int width, int height, int rotation) {
  // A turn keeps the number of pixels, so the upright size fits the turned picture whatever the
  // rotation; the two zeros are filled in by the call below.
  Frame frame{std::vector<uint8_t>(upright.size()), 0, 0};
  // The opposite turn: 90 is undone by 270 and 270 by 90. For rotation 0 the remainder brings 360
  // back to 0, one of the four angles that rotatePixels turns by.
  rotatePixels(upright.data(), width, height, 3, (360 - rotation) % 360, frame.pixels.data(),
               &frame.width, &frame.height);
  return frame;
}

// The handle is a plain void pointer, which the default deleter cannot delete, so it goes back
// through the library's own call. A failed creation is harmless here, because unique_ptr does not
// run its deleter on null.
struct ContextDeleter {
  void operator()(void* context) const { air_destroy_context(context); }
};
using ContextHandle = std::unique_ptr<void, ContextDeleter>;

TEST(AirSegmentation, FindsTheDiscInEveryTurnAndOrientation) {
  nexo::test::TempDir fixture;
  WriteModels(fixture.path(), KeyModel(128));
  struct Models {
    std::string dir;
    int index;
  };
  const Models models[] = {{fixture.path(), 1}, {kStandinDir, 0}, {kStandinDir, 1}};
  const struct { int width, height; } uprights[] = {{360, 640}, {640, 360}};
  for (const Models& model : models) {
    // One context serves both orientations, the four rotations and both modes in turn, 16 frames
    // in all, so anything wrongly kept from an earlier geometry would show as a mask in the wrong
    // place.
    ContextHandle context(air_create_context(model.index, model.dir.c_str(), true));
    ASSERT_NE(context, nullptr) << model.dir;
    for (const auto& upright : uprights) {
      // The disc lies off the centre on both axes, at (162, 352) with radius 128 in the 360 x 640
      // picture. A mask mirrored left to right would have its disc 36 pixels away and overlap by
      // only about 0.7, so a wrong turn cannot reach the 0.9 asked for below.
      const Disc disc{upright.width * 0.45f, upright.height * 0.55f, 0.2f * upright.height};
      const std::vector<uint8_t> picture = DiscPicture(upright.width, upright.height, disc);
      for (const int rotation : {0, 90, 180, 270}) {
        for (const int mode : {0, 1}) {
          SCOPED_TRACE(testing::Message()
                       << model.dir << " model " << model.index << ", " << upright.width << " x "
                       << upright.height << ", rotation " << rotation << ", mode " << mode);
          const Frame frame = Unturned(picture, upright.width, upright.height, rotation);
          // One byte a pixel against the picture's three.
          std::vector<uint8_t> mask(picture.size() / 3, 0);
          int out_width = 0, out_height = 0;
          ASSERT_EQ(air_feed_frame(context.get(), frame.pixels.data(), frame.width, frame.height,
                                   rotation, true, &out_width, &out_height, mask.data(), mode),
                    0);
          // The sizes reported are those of the upright picture, not of the frame that was fed;
          // for rotations 90 and 270 the two differ.
          ASSERT_EQ(out_width, upright.width);
          ASSERT_EQ(out_height, upright.height);
          EXPECT_GE(DiscIoU(mask, out_width, out_height, disc), 0.9);
          // Mode 1 must give a hard mask of 0 and 255 alone; mode 0 is not held to that, as it may
          // have values in between at the edge.
          if (mode == 1) {
            EXPECT_TRUE(std::all_of(mask.begin(), mask.end(),
                                    [](uint8_t v) { return v == 0 || v == 255; }));
          }
        }
      }
    }
  }
}

// The mean mask over a box given in fractions of the photograph, placed at `left` in the frame.
double MeanMask(const std::vector<uint8_t>& mask, int frameWidth, int left, int side, double x0,
                double y0, double x1, double y1) {
  // The box is half open and scaled by the side: with a side of 100, fractions 0.35 to 0.55 take
  // columns 35 to 54. Only columns are shifted by the left offset, since the photograph fills the
  // frame's height. The box must cover at least one pixel, because the sum is divided by the
  // count.
  double sum = 0.0;
  int count = 0;
  for (int y = static_cast<int>(y0 * side); y < static_cast<int>(y1 * side); ++y) {
    for (int x = static_cast<int>(x0 * side); x < static_cast<int>(x1 * side); ++x) {
      sum += mask[static_cast<size_t>(y) * frameWidth + left + x];
      ++count;
    }
  }
  return sum / count;
}

// The converted public network through the whole frame step, on the astronaut's portrait: both
// models, as a portrait frame and in the middle of a grey landscape frame twice as wide, upright
// and turned. Her face is the person; the grey flanks and the dark top right beside the rocket
// are not. The general network, given a landscape frame in the top half of its square input,
// takes more of the background for the person, so that box is held only to the landscape
// network there.
TEST(AirSegmentation, TheNetworkFindsThePersonInAPhotograph) {
  // Without the fetched network the test ends here and counts as passed. Once there is a source, a
  // missing converted model is a failure and not a reason to skip.
  if (nexo::testing::publicNetworkSource("selfie_segmentation").empty()) return;
  ASSERT_TRUE(std::filesystem::exists(kNetworkDir + "/bokeh_l.tavro"));
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("astronaut.png");
  // One side length is used below for both rows and columns of the photograph, which holds only
  // for a square picture.
  ASSERT_EQ(photo.width, photo.height);
  const int side = photo.width;
  for (const int landscape : {0, 1}) {
    // Portrait gives a width of one side and an offset of 0; landscape gives two sides and an
    // offset of half a side, which leaves a grey flank of half a side on either hand.
    const int width = side * (1 + landscape), left = landscape * side / 2;
    // R, G, B bytes, as the effects engine gives its frames.
    std::vector<uint8_t> upright(static_cast<size_t>(width) * side * 3, 128);
    for (int y = 0; y < side; ++y) {
      std::copy_n(&photo.rgb[static_cast<size_t>(y) * side * 3], side * 3,
                  &upright[(static_cast<size_t>(y) * width + left) * 3]);
    }
    for (const int model : {0, 1}) {
      ContextHandle context(air_create_context(model, kNetworkDir.c_str(), false));
      ASSERT_NE(context, nullptr);
      for (const int rotation : {0, 90}) {
        SCOPED_TRACE(testing::Message() << "model " << model << ", landscape " << landscape
                                        << ", rotation " << rotation);
        const Frame frame = Unturned(upright, width, side, rotation);
        std::vector<uint8_t> mask(upright.size() / 3, 0);
        int out_width = 0, out_height = 0;
        ASSERT_EQ(air_feed_frame(context.get(), frame.pixels.data(), frame.width, frame.height,
                                 rotation, true, &out_width, &out_height, mask.data(), 0),
                  0);
        ASSERT_EQ(out_width, width);
        // The box on her face must be nearly full: a mean of 230 out of 255 leaves room for a few
        // soft pixels but not for a hole.
        EXPECT_GE(MeanMask(mask, width, left, side, 0.35, 0.12, 0.55, 0.3), 230.0);
        if (!landscape || model == 0) {
          EXPECT_LE(MeanMask(mask, width, left, side, 0.8, 0.02, 0.95, 0.2), 25.0);
        }
        // With offset 0 and half the side as the unit, the full box covers the upper half of the
        // left flank: columns and rows from 0 up to side / 2.
        if (landscape) {
          EXPECT_LE(MeanMask(mask, width, 0, side / 2, 0.0, 0.0, 1.0, 1.0), 25.0);
        }
      }
    }
  }
}

TEST(AirSegmentation, NetworkValuesOutsideTheUnitRangeAreClamped) {
  nexo::test::TempDir dir;
  // Leaving out the softmax lets the model's output go below 0 and above 1. The picture is as
  // large as the input, so no resizing blurs the values that are checked.
  WriteModels(dir.path(), KeyModel(128, 3, 2, 1, /*softmax=*/false));
  ContextHandle context(air_create_context(1, dir.path().c_str(), false));
  ASSERT_NE(context, nullptr);
  const Disc disc{64, 64, 30};
  const std::vector<uint8_t> picture = DiscPicture(128, 128, disc);
  std::vector<uint8_t> mask(128 * 128);
  int width = 0, height = 0;
  ASSERT_EQ(air_feed_frame(context.get(), picture.data(), 128, 128, 0, false, &width, &height,
                           mask.data(), 0),
            0);
  ASSERT_EQ(width, 128);
  EXPECT_GE(DiscIoU(mask, width, height, disc), 0.9);
  // The corner lies far outside the disc and the other pixel is its centre. Exact 0 and 255 show
  // that values beyond the range end at its limits and do not wrap round when they become bytes.
  EXPECT_EQ(mask[0], 0);
  EXPECT_EQ(mask[64 * 128 + 64], 255);
}

TEST(AirSegmentation, LandscapeFramesFillTheTopOfTheInput) {
  nexo::test::TempDir dir;
  WriteModels(dir.path(), KeyModel(256));
  ContextHandle context(air_create_context(0, dir.path().c_str(), false));
  ASSERT_NE(context, nullptr);
  const Disc disc{320, 180, 100};
  const std::vector<uint8_t> picture = DiscPicture(640, 360, disc);
  // The buffer holds the whole square input and starts at 7, so that a write below the picture's
  // rows can be seen. Byte 256 x 144 is the first one after the last of the 144 rows.
  std::vector<uint8_t> mask(256 * 256, 7);
  int width = 0, height = 0;
  ASSERT_EQ(air_feed_frame(context.get(), picture.data(), 640, 360, 0, false, &width, &height,
                           mask.data(), 0),
            0);
  EXPECT_EQ(width, 256);
  EXPECT_EQ(height, 144);  // trunc(360 x 256 / 640)
  EXPECT_EQ(mask[256 * 144], 7);
  // The frame shrinks by 256 / 640 = 0.4 on both axes, so the disc is expected at (128, 72) with
  // radius 40, measured from the top left corner with no offset for centring.
  const Disc scaled{disc.cx * 0.4f, disc.cy * 0.4f, disc.radius * 0.4f};
  EXPECT_GE(DiscIoU(mask, width, height, scaled), 0.85);
}

TEST(AirSegmentation, LetterboxHeightStaysWithinTheInput) {
  // 360 x 64 / 640 = 36 rows would not fit a 16-row input; 2 x 64 / 1000 would be no row at all.
  nexo::test::TempDir dir;
  WriteModels(dir.path(), WideKeyModel(64, 16));
  ContextHandle context(air_create_context(1, dir.path().c_str(), false));
  ASSERT_NE(context, nullptr);
  // The last column is the height expected of the mask at network size: 36 rows are cut to 16,
  // 0.128 of a row is raised to 2, and the 63 rows of the unscaled frame are cut to 16.
  const struct { int width, height, rows; } cases[] = {{640, 360, 16}, {1000, 2, 2}, {64, 63, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const std::vector<uint8_t> picture = DiscPicture(c.width, c.height, {10, 1, 30});
    // Sized for the frame, which in each case also holds the smaller network-size mask: 1000 x 2 =
    // 2000 bytes against 64 x 2 = 128.
    std::vector<uint8_t> mask(static_cast<size_t>(c.width) * c.height);
    int width = 0, height = 0;
    ASSERT_EQ(air_feed_frame(context.get(), picture.data(), c.width, c.height, 0, false, &width,
                             &height, mask.data(), 0),
              0);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, c.rows);
    // With the flag set, the same context returns the mask at the frame's own size, however much
    // the height was cut or raised on the way in.
    ASSERT_EQ(air_feed_frame(context.get(), picture.data(), c.width, c.height, 0, true, &width,
                             &height, mask.data(), 0),
              0);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

TEST(AirSegmentation, RefusesModelsItCannotServe) {
  const struct {
    const char* what;
    std::vector<uint8_t> model;
  } cases[] = {
      {"one output channel", KeyModel(64, 3, 1)},
      {"output smaller than the input", KeyModel(64, 3, 2, 2)},
      {"four input channels", KeyModel(64, 4, 2)},
      {"an input of 8192 x 8192 pixels", KeyModel(8192)},
      {"no file", {}},
      {"not a model", std::vector<uint8_t>(300, 0x5a)},
      {"a model cut short",
       [] {
         std::vector<uint8_t> model = KeyModel(64);
         // Half the bytes keep a valid beginning, so the refusal has to come from noticing that
         // the rest is gone.
         model.resize(model.size() / 2);
         return model;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nexo::test::TempDir dir;
    // An empty model stands for no file: the directory exists but nothing is written to it. Both
    // indices are tried below, since either must refuse.
    if (!c.model.empty()) WriteModels(dir.path(), c.model);
    EXPECT_EQ(air_create_context(0, dir.path().c_str(), true), nullptr);
    EXPECT_EQ(air_create_context(1, dir.path().c_str(), true), nullptr);
  }
  // A model that is not the one its digest was written of is refused, though it would serve, and
  // so is one whose digest is gone.
  nexo::test::TempDir replaced;
  WriteModels(replaced.path(), KeyModel(64));
  ContextHandle matching(air_create_context(0, replaced.path().c_str(), true));
  EXPECT_NE(matching, nullptr);
  matching.reset();
  // Only the model bytes are replaced. The digest files stay as WriteModels left them and still
  // describe the earlier model, which is what must be noticed.
  for (const char* name : {"bokeh_b.tavro", "bokeh_l.tavro"}) {
    nexo::test::WriteBytes(replaced.path() / name, KeyModel(64, 3, 2, 1, /*softmax=*/false));
  }
  EXPECT_EQ(air_create_context(0, replaced.path().c_str(), true), nullptr);
  nexo::test::TempDir undigested;
  WriteModels(undigested.path(), KeyModel(64));
  for (const char* name : {"bokeh_b.tavro", "bokeh_l.tavro"}) {
    std::filesystem::remove(undigested.path() /
                            (std::string(name) + nexo::networks::kDigestSuffix));
  }
  EXPECT_EQ(air_create_context(0, undigested.path().c_str(), true), nullptr);
  // The models here are good, so a refusal can only come from the index, which must be 0 or 1, or
  // from the null directory.
  nexo::test::TempDir good;
  WriteModels(good.path(), KeyModel(64));
  EXPECT_EQ(air_create_context(2, good.path().c_str(), true), nullptr);
  EXPECT_EQ(air_create_context(-1, good.path().c_str(), true), nullptr);
  EXPECT_EQ(air_create_context(0, nullptr, true), nullptr);
}

TEST(AirSegmentation, RefusesBadFramesTouchingNothing) {
  nexo::test::TempDir dir;
  WriteModels(dir.path(), KeyModel(64));
  ContextHandle context(air_create_context(0, dir.path().c_str(), true));
  ASSERT_NE(context, nullptr);
  const std::vector<uint8_t> picture = DiscPicture(64, 64, {32, 32, 10});
  std::vector<uint8_t> mask(64 * 64, 9);
  // Each row spoils a single argument of a call that would otherwise succeed. A side of 1 is
  // refused, while a height of 2 is accepted in the letterbox test; rotation 360 is refused and
  // not taken as 0.
  const struct {
    const char* what;
    void* context;
    const uint8_t* pixels;
    int width, height, rotation;
  } cases[] = {
      {"no context", nullptr, picture.data(), 64, 64, 0},
      {"no pixels", context.get(), nullptr, 64, 64, 0},
      {"width 0", context.get(), picture.data(), 0, 64, 0},
      {"height -3", context.get(), picture.data(), 64, -3, 0},
      {"one column", context.get(), picture.data(), 1, 64, 0},
      {"one row", context.get(), picture.data(), 64, 1, 0},
      {"rotation 45", context.get(), picture.data(), 64, 64, 45},
      {"rotation 360", context.get(), picture.data(), 64, 64, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Values that no successful call could report, so any write to them before the refusal shows
    // up; the 9s in the mask do the same for the pixels.
    int width = -5, height = -6;
    EXPECT_EQ(air_feed_frame(c.context, c.pixels, c.width, c.height, c.rotation, true, &width,
                             &height, mask.data(), 0),
              1);
    EXPECT_EQ(width, -5);
    EXPECT_EQ(height, -6);
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t v) { return v == 9; }));
  }
  // The output pointers have no column in the table, so their null cases are called one by one.
  int width = 0, height = 0;
  EXPECT_EQ(air_feed_frame(context.get(), picture.data(), 64, 64, 0, true, nullptr, &height,
                           mask.data(), 0),
            1);
  EXPECT_EQ(
      air_feed_frame(context.get(), picture.data(), 64, 64, 0, true, &width, &height, nullptr, 0),
      1);
  EXPECT_EQ(air_destroy_context(nullptr), 1);
}

// The schedule, on a context whose clock stands still unless a test moves it.
class AirSchedule : public testing::Test {
 protected:
  // The picture is square and as large as the model's input, so a turn by 90 changes the rotation
  // but neither width nor height, and Feed can pass the same sides for any rotation.
  static constexpr int kSide = 128;

  void SetUp() override {
    WriteModels(dir_.path(), KeyModel(kSide));
    // The clock reads the member through the captured pointer at each call, so a test that adds to
    // now_ moves the context's time at once.
    context_ = AirContext::Create(1, dir_.path().c_str(), true, [this] { return now_; });
    ASSERT_NE(context_, nullptr);
    picture_ = DiscPicture(kSide, kSide, disc_);
  }

  // Whether the network ran for this frame.
  bool Feed(const std::vector<uint8_t>& pixels, int rotation = 0) {
    // The checks here and in ChangeBandCells are EXPECT and not ASSERT, because GoogleTest's fatal
    // assertions need a function that returns void.
    int width = 0, height = 0;
    EXPECT_EQ(context_->FeedFrame(pixels.data(), kSide, kSide, rotation, true, width, height,
                                  mask_.data(), 0),
              0);
    return context_->LastFrameRan();
  }

  // The picture with the gray of `count` cells of the edge band changed by far more than 20.
  std::vector<uint8_t> ChangeBandCells(int count) const {
    // Which pixel each grid cell samples: sample a picture of coordinates.
    const int gw = context_->GridWidth(), gh = context_->GridHeight();
    // Each pixel stores its own x in the first channel and y in the second, so whatever a sampler
    // picks tells where it was picked. This needs coordinates that fit a byte, which a side of 128
    // does.
    std::vector<uint8_t> coordinates(kSide * kSide * 3, 0);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        coordinates[(y * kSide + x) * 3] = static_cast<uint8_t>(x);
        coordinates[(y * kSide + x) * 3 + 1] = static_cast<uint8_t>(y);
      }
    }
    std::vector<uint8_t> samples(gw * gh * 3);
    EXPECT_EQ(sampleNearest(coordinates.data(), kSide, kSide, 3, samples.data(), gw, gh, 3), 0);
    std::vector<uint8_t> changed = picture_;
    // The band belongs to the latest mask, so a frame in the upright position must have run before
    // this is called; otherwise the cells would not match the picture being changed.
    const std::vector<uint8_t>& band = context_->EdgeBand();
    int left = count;
    for (int cell = 0; cell < gw * gh && left > 0; ++cell) {
      if (band[cell] != 255) continue;
      const int x = samples[cell * 3], y = samples[cell * 3 + 1];
      uint8_t* pixel = &changed[(y * kSide + x) * 3];
      // Dark pixels turn white and light ones black, which moves the gray by at least 127 whatever
      // it was. Filling with one fixed value could leave some cells unchanged.
      const bool dark = pixel[0] * 0.299f + pixel[1] * 0.587f + pixel[2] * 0.114f < 128;
      std::fill_n(pixel, 3, dark ? 255 : 0);
      --left;
    }
    // Should the band have fewer cells than asked for, the caller's threshold would be tested with
    // the wrong count.
    EXPECT_EQ(left, 0) << "the band is too narrow";
    return changed;
  }

  // Members are destroyed in reverse order, so the context goes before the clock value it reads
  // and the directory its models came from.
  nexo::test::TempDir dir_;
  double now_ = 5000.0;
  std::unique_ptr<AirContext> context_;
  const Disc disc_{60, 70, 36};
  std::vector<uint8_t> picture_;
  std::vector<uint8_t> mask_ = std::vector<uint8_t>(kSide * kSide);
};

TEST_F(AirSchedule, StillSceneRunsEveryOtherFrame) {
  std::vector<bool> ran;
  for (int i = 0; i < 8; ++i) ran.push_back(Feed(picture_));
  // The first frame runs; the second finds the whole band changed against the zero gray the
  // schedule starts from.
  EXPECT_EQ(ran, (std::vector<bool>{true, true, false, true, false, true, false, true}));
  // Frames 1, 2, 4, 6 and 8. With the clock still, time plays no part in these runs.
  EXPECT_EQ(context_->NetworkRuns(), 5);
  EXPECT_GE(DiscIoU(mask_, kSide, kSide, disc_), 0.9);  // a skipped frame repeats the last mask
}

TEST_F(AirSchedule, TimeSinceTheLastRunForcesARun) {
  ASSERT_TRUE(Feed(picture_));
  ASSERT_TRUE(Feed(picture_));
  // 1000 / 9 is 111.1, so 111 is too short and 112 is enough. The next frame is skipped as a still
  // scene would have it, and the one after runs because a skip came before it.
  now_ += 111.0;  // not yet more than 1000 / 9 ms
  EXPECT_FALSE(Feed(picture_));
  EXPECT_TRUE(Feed(picture_));
  now_ += 112.0;
  EXPECT_TRUE(Feed(picture_));
  // The frame just before this one ran, so without the elapsed time this one would be skipped.
  now_ += 112.0;
  EXPECT_TRUE(Feed(picture_));
}

TEST_F(AirSchedule, GeometryChangeForcesARun) {
  ASSERT_TRUE(Feed(picture_));
  ASSERT_TRUE(Feed(picture_));
  ASSERT_FALSE(Feed(picture_));
  EXPECT_TRUE(Feed(picture_, 90));  // same width and height, turned
  EXPECT_FALSE(Feed(picture_, 90));
  EXPECT_TRUE(Feed(picture_, 90));
  // This follows a run at 90, after which an unchanged geometry would be skipped, so only the turn
  // back can cause it.
  EXPECT_TRUE(Feed(picture_, 0));
}

TEST_F(AirSchedule, ChangeInTheEdgeBandForcesARunFrom144Cells) {
  for (const int cells : {143, 144, 179, 180}) {
    SCOPED_TRACE(cells);
    // Two geometry changes bring each round to the same state whatever the last one left. As the
    // frame before the changed picture has just run, a still scene would now be skipped, and the
    // answer rests on the number of changed cells: 143 is skipped, 144 and more run.
    ASSERT_TRUE(Feed(picture_, 90));  // a geometry change: a run
    ASSERT_TRUE(Feed(picture_, 0));   // and back: a run that leaves the upright band
    const std::vector<uint8_t> changed = ChangeBandCells(cells);
    EXPECT_EQ(Feed(changed), cells >= 144);
  }
}

}  // namespace
}  // namespace air::test
