/*
 * Sends watermarks, timed add-ons and still push images to the render plugin and checks which
 * colours land in the output, preview and snapshot. Overlays go over a white camera frame, and an
 * area is read back as four letters, one per quarter: RGBY is an upright chart, WWWW means no
 * overlay was drawn. Draw moves the clock on by its step before the picture is made, so the sizes
 * and order of the steps decide which add-on picture is due. Push images come from looper ticks
 * instead, which RunLooper supplies and counts.
 */
#include <gmock/gmock.h>

#include <set>

#include "render/render_rig.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace nexo::test {
namespace {

using avcore::kOk;
using avcore::NormalizedRect;

class OverlayTest : public RenderTest {
 protected:
  // A square of 36 pixels in the upper right: as a request names it, and from its corner.
  static constexpr NormalizedRect kPlace = {0.75f, 0.25f, 0.5f, 36.0f / kHeight};
  // The centre in kPlace less half the size: 0.75 - 0.25 = 0.5 across, and 0.25 - 18 / kHeight
  // down. That equals 14 / kHeight only for a height of 128, so another kHeight needs another
  // offset here.
  static constexpr NormalizedRect kArea = {0.5f, 14.0f / kHeight, 0.5f, 36.0f / kHeight};

  void AddWatermark(const std::string& path) {
    auto request = std::make_shared<avcore::RenderAddWatermarkReq>();
    request->path = path;
    request->rect = kPlace;
    plugin_->AddWatermark(request);
  }

  void AddWatermark(avcore::RgbaPixels pixels) {
    auto request = std::make_shared<avcore::RenderAddWatermarkByBufferReq>();
    request->pixels = std::move(pixels);
    request->rect = kPlace;
    plugin_->AddWatermarkByBuffer(request);
  }

  std::string Png(const std::string& name, const Image& image) {
    WritePng(dir_.File(name), image);
    return dir_.File(name);
  }

  // A chart from 0 s, blue from 0.4 s and green from 0.8 s to 1 s.
  void WriteAddon() {
    // Each "time" is the second at which a picture takes over, and "n" followed by "pic" names its
    // file: "p" and 1 give p1.png. The whole run lasts the one second in "du".
    WriteText(dir_.File("config.json"), R"({"du": 1, "w": 20, "h": 20, "n": "p", "timeArry": [],
      "frameArry": [{"time": 0, "pic": 0}, {"time": 0.4, "pic": 1}, {"time": 0.8, "pic": 2}]})");
    Png("p0.png", Chart(20, 20));
    Png("p1.png", Image(20, 20, kBlue));
    Png("p2.png", Image(20, 20, kGreen));
  }

  // Starts in 150 ms. Returns the result and the id.
  std::pair<int, int> AddAddon(const std::string& path, int rotation = 0, bool flip = false) {
    auto request = std::make_shared<avcore::RenderAddDynamicAdonsReq>();
    request->path = path;
    // The delay leaves room for one default step of 100 ms before the start; a second step lands
    // 50 ms into the first picture.
    request->start_time_us = os::WallMicros() + 150'000;
    request->rect = {kPlace.x, kPlace.y, kPlace.width, 1};  // The pictures decide the height.
    request->rotation = rotation;
    request->flip = flip;
    int id = 0;
    const int result = plugin_->AddDynamicAdons(request, &id);
    return {result, id};
  }

  void SetImages(avcore::RenderSetImageReq::Image pause, avcore::RenderSetImageReq::Image poor) {
    auto request = std::make_shared<avcore::RenderSetImageReq>();
    request->pause_image = std::move(pause);
    request->network_poor_image = std::move(poor);
    plugin_->SetImage(request);
  }

  // Ticks beside the looper, so that no tick is missed however slowly it runs; two ticks at one
  // time of the standing clock count once.
  Frames RunLooper(int milliseconds) {
    Drain();
    for (int i = 0; i < milliseconds / 10; ++i) {
      clock_.AdvanceMs(10);
      plugin_->OutputFrame();
    }
    Frames frames = encoder_->Take();
    // insert() reports false for a time already in the set, which drops the repeat. The set lives
    // as long as the test, so a frame repeated in a later call is dropped too.
    std::erase_if(frames, [this](const auto& frame) { return !seen_.insert(frame->pts()).second; });
    return frames;
  }

  std::string OverWhite(int step_ms = 100) { return Everywhere(Draw(white_, step_ms), kArea); }

  const TempDir dir_;
  const std::shared_ptr<wend::VideoFrame> white_ = CameraFrame(Image(16, 16, kWhite));
  std::set<int64_t> seen_;
};

TEST_F(OverlayTest, WatermarksStayUprightAndInPlaceUnderMirrors) {
  AddWatermark(Png("mark.png", Chart(20, 20)));
  plugin_->SetWaterMarkVisible(false);
  EXPECT_EQ(OverWhite(), "WWWW");
  plugin_->SetWaterMarkVisible(true);
  EXPECT_EQ(OverWhite(), "RGBY");

  plugin_->SwitchOutputMirror();
  plugin_->SwitchPreviewMirror();
  plugin_->SetImageFormat(avcore::ImageFormat::kBgra);
  EXPECT_EQ(OverWhite(), "RGBY");

  AddWatermark(ToPixels(Image(20, 20, kBlack)));
  EXPECT_EQ(OverWhite(), "KKKK");
  // Each row is 50 pixels long, 20 of chart and 30 of padding. Reading the rows as if they were
  // packed would shear the chart and bring in the padding colour.
  AddWatermark(ToPixels(Chart(20, 20), 30));
  EXPECT_EQ(OverWhite(), "RGBY");
}

TEST_F(OverlayTest, KeepsItsShapeInAPreviewOfAnotherAspect) {
  preview_->Resize(2 * kWidth, kHeight);
  plugin_->ScreenSizeDoChange(2 * kWidth, kHeight);
  plugin_->SetDisplayMode(1);
  // The preview is twice as wide as the picture, so the picture fills its middle half: x becomes
  // 0.25 + x / 2 and widths halve. The square then spans 0.5 to 0.75 across, while its vertical
  // place is unchanged.
  const NormalizedRect between_bars = {0.25f + kArea.x / 2, kArea.y, kArea.width / 2, kArea.height};
  AddWatermark(Png("mark.png", Chart(20, 20)));
  EXPECT_EQ(Quarters(Draw(white_).preview, between_bars), "RGBY");
  AddWatermark(ToPixels(Chart(20, 20)));
  const Image preview = Draw(white_).preview;
  EXPECT_EQ(Quarters(preview, between_bars), "RGBY");
  // A strip right below the square must still be white; a watermark stretched downwards would
  // reach into it.
  EXPECT_EQ(Quarters(preview, {0.5f, kArea.y + kArea.height, 0.25f, 0.1f}), "WWWW");
}

TEST_F(OverlayTest, BlendsAHalfTransparentWatermarkToThePixel) {
  constexpr Rgba kMark = {250, 120, 10, 100};
  constexpr Rgba kBehind = {20, 80, 200, 255};
  plugin_->SetImageFormat(avcore::ImageFormat::kBgra);
  AddWatermark(Png("mark.png", Image(36, 36, kMark)));
  // The mark has exactly the 36 by 36 pixels of its place, so no scaling softens its edges, and
  // BGRA output avoids the loss of halved chroma. That is what allows a tolerance of 2.
  const Pictures pictures = Draw(MakeFrame(Image(16, 16, kBehind), avcore::ImageFormat::kRgb));

  for (const Image& picture : {pictures.output, pictures.snapshot}) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // Alpha is straight, not premultiplied: inside the square red should be 0.392 * 250 +
        // 0.608 * 20, about 110. Outside, alpha 0 leaves the camera colour.
        const double alpha = x >= 36 && y >= 14 && y < 50 ? kMark[3] / 255.0 : 0;
        for (int c = 0; c < 3; ++c) {
          ASSERT_NEAR(picture.at(x, y)[c], alpha * kMark[c] + (1 - alpha) * kBehind[c], 2)
              << x << ", " << y;
        }
      }
    }
  }
}

TEST_F(OverlayTest, ReportsBadOverlaysAndStreamsOn) {
  const LogCapture log(rtc::LS_WARNING);
  AddWatermark(dir_.File("missing.png"));
  WriteText(dir_.File("corrupt.png"), "\x89PNG\r\n\x1a\nand no more");
  AddWatermark(dir_.File("corrupt.png"));
  // 20 by 20 pixels at 4 bytes each need 1600 bytes, and only 100 are given.
  AddWatermark(avcore::RgbaPixels{std::vector<uint8_t>(100), 20, 20, 20});

  // A missing directory still returns kOk and is told only by the id of -1, whereas an existing
  // directory without a config returns kErrFailed.
  EXPECT_EQ(AddAddon(dir_.File("missing")), std::pair(kOk, -1));
  EXPECT_EQ(AddAddon(dir_.path()), std::pair(avcore::kErrFailed, -1));
  WriteAddon();
  // Only the first picture is broken, so the add-on is accepted. It shows nothing 50 ms after its
  // start, then blue at 450 ms, once the second picture is due.
  WriteText(dir_.File("p0.png"), "corrupt");
  EXPECT_EQ(AddAddon(dir_.path()).first, kOk);

  EXPECT_EQ(OverWhite(200), "WWWW");
  EXPECT_EQ(OverWhite(400), "BBBB");
  EXPECT_TRUE(log.Contains("missing.png not exits"));
  EXPECT_TRUE(log.Contains("cannot read the picture " + dir_.File("corrupt.png")));
  EXPECT_TRUE(log.Contains("cannot read the picture " + dir_.File("p0.png")));
  EXPECT_TRUE(log.Contains("watermark null"));
}

TEST_F(OverlayTest, PlaysAnAddonInALoopUntilItIsRemoved) {
  WriteAddon();
  const int id = AddAddon(dir_.path()).second;
  EXPECT_EQ(OverWhite(100), "WWWW");
  EXPECT_EQ(OverWhite(100), "RGBY");  // 50 ms after its start.
  // 540 ms after the request is 390 ms after the start, just short of the change to blue at 400
  // ms. The next step of 60 ms crosses it.
  EXPECT_EQ(OverWhite(340), "RGBY");
  EXPECT_EQ(OverWhite(60), "BBBB");
  EXPECT_EQ(OverWhite(400), "GGGG");
  EXPECT_EQ(OverWhite(200), "RGBY");  // The next cycle begins at 1200 ms.
  EXPECT_EQ(OverWhite(500), "RGBY");
  EXPECT_EQ(OverWhite(100), "BBBB");
  plugin_->RemoveDynamicAdons(id);
  // Removing an id that is already gone must do no harm.
  plugin_->RemoveDynamicAdons(id);
  EXPECT_EQ(OverWhite(), "WWWW");
}

TEST_F(OverlayTest, TurnsAndFlipsAnAddonAlikeEverywhere) {
  WriteAddon();
  const int id = AddAddon(dir_.path(), 0, true).second;
  // A flip swaps left and right: the rows RG and BY become GR and YB.
  EXPECT_EQ(OverWhite(200), "GRYB");
  plugin_->RemoveDynamicAdons(id);
  // 11 radians are about 630 degrees, or 270 beyond a full turn. The expected letters put blue at
  // the upper left, so positive angles turn anticlockwise.
  AddAddon(dir_.path(), 11);  // Radians: very nearly a quarter turn clockwise.
  EXPECT_EQ(OverWhite(200), "BRYG");
}

TEST_F(OverlayTest, PushesThePauseImageAtTheFrameRateWithoutDrawing) {
  SetImages({.pixels = ToPixels(Chart(40, 40), 40)}, {});
  Feed(white_);
  plugin_->SetPaused(true);
  plugin_->DisplayPushImage(true, true);
  {
    const LogCapture log;
    const Frames frames = RunLooper(1000);
    // 100 ticks of 10 ms give about 20 frames, one every 50 ms: ticks alone do not make a frame.
    EXPECT_NEAR(frames.size(), 20, 1);
    EXPECT_EQ(Quarters(ToImage(*frames.at(0))), "RGBY");
    // The absence of these log tags stands for the absence of drawing, so the capture covers just
    // this run.
    EXPECT_FALSE(log.Contains("[RenderTarget]") || log.Contains("[GlUtil]"));
  }
  plugin_->SetOutputResolution(kWidth, 64);
  EXPECT_EQ(RunLooper(100).back()->height(), 64);
  Feed(CameraFrame());
  // The one picture presented is the white frame fed before the pause; the camera frame fed now
  // must not reach the preview.
  EXPECT_EQ(preview_->presented_count(), 1);

  // The looper alone keeps the frames coming.
  EXPECT_TRUE(clock_.AdvanceUntil([&] { return !encoder_->Take().empty(); }));

  plugin_->DisplayPushImage(false, false);
  plugin_->SetPaused(false);
  Drain();
  encoder_->Take();
  EXPECT_EQ(Everywhere(Draw(white_)), "WWWW");
}

TEST_F(OverlayTest, DrawsThePoorNetworkImageUnmirroredAndWithoutOverlays) {
  AddWatermark(ToPixels(Image(20, 20, kBlack)));
  plugin_->SwitchOutputMirror();
  plugin_->SwitchPreviewMirror();
  plugin_->DisplayPushImage(false, true);
  EXPECT_EQ(OverWhite(), "KKKK") << "there is no such image yet";

  // The pause image is plain blue so that a mix-up of the two images would read BBBB. The
  // poor-network chart has the output's own aspect, 36 to 64, and so fills it.
  SetImages({.pixels = ToPixels(Image(8, 8, kBlue))}, {.path = Png("poor.png", Chart(36, 64))});
  plugin_->DisplayPushImage(false, true);
  const Frames frames = RunLooper(1000);
  EXPECT_NEAR(frames.size(), 5, 1);
  // The upper right sample falls at pixel 54, 32, inside the watermark's square: a watermark drawn
  // here would turn G into K, and a mirror would give GRYB.
  EXPECT_EQ(Quarters(ToImage(*frames.back())), "RGBY");
  EXPECT_EQ(Quarters(ToImage(*preview_)), "RGBY");

  plugin_->DisplayPushImage(false, false);
  Drain();
  encoder_->Take();
  const Pictures pictures = Draw(CameraFrame());
  EXPECT_EQ(Everywhere(pictures, kArea), "KKKK");
  // Both sampled rows lie in the lower half, clear of the watermark. Blue and yellow come out
  // swapped because the output and preview mirrors apply again to camera pictures.
  EXPECT_EQ(Everywhere(pictures, {0, 0.5f, 1, 0.5f}), "YBYB");
}

}  // namespace
}  // namespace nexo::test
