/*
 * Tests the canvas and its parts, from layout arithmetic to drawn pixels. The first three tests
 * need no fixture. CanvasTest owns a 32 by 32 canvas: operations are sent at once or posted, Draw
 * renders one layer, the output callback stores the frame, and Quarters reduces it to four
 * letters, row by row, with K for black. The chart reads RGBY when it is whole and upright, so the
 * letters show cropping, turning and flipping. Time is moved by a manual clock.
 */
#include "render/canvas/canvas.h"

#include <numbers>
#include <thread>

#include "render/gl_fixture.h"
#include "render/pictures.h"
#include "render/view_ids.h"
#include "render/views/effect_view.h"
#include "support/files.h"
#include "support/manual_clock.h"

namespace nexo::test {
namespace {

using avcore::CanvasDisplayMode;
using avcore::RenderOperation;
using avcore::RenderResult;
using avcore::Viewport;
using enum avcore::OperationType;

TEST(CanvasLayout, PlacesThePictureByDisplayMode) {
  // For a 1080 square display, fill scales 720 x 1280 by 1.5 to 1080 x 1920 and centres it at
  // (1080 - 1920) / 2 = -420. The snapshot is the same picture with the display width brought to
  // 720, hence -280. Fit gives a width of 607.5, cut to 607. An empty display has an empty
  // preview, but its snapshot is the full canvas.
  const struct {
    avcore::PixelSize display;
    CanvasDisplayMode mode;
    Viewport preview;
    Viewport snapshot;
  } cases[] = {
      {{1080, 1920}, CanvasDisplayMode::kFit, {0, 0, 1080, 1920}, {0, 0, 720, 1280}},
      {{1080, 1080}, CanvasDisplayMode::kFill, {0, -420, 1080, 1920}, {0, -280, 720, 1280}},
      {{1080, 1080}, CanvasDisplayMode::kFit, {236, 0, 607, 1080}, {157, 0, 405, 720}},
      {{1080, 1080}, CanvasDisplayMode::kStretch, {0, 0, 1080, 1080}, {0, 0, 720, 720}},
      {{360, 1280}, CanvasDisplayMode::kFill, {-180, 0, 720, 1280}, {-360, 0, 1440, 2560}},
      {{360, 1280}, CanvasDisplayMode::kFit, {0, 320, 360, 640}, {0, 640, 720, 1280}},
      {{0, 0}, CanvasDisplayMode::kFill, {}, {0, 0, 720, 1280}},
  };
  for (const auto& c : cases) {
    // The distance from the start of the array is the index of the case, which works because c is
    // a reference.
    SCOPED_TRACE(&c - cases);
    const auto layout = avcore::CanvasLayout::Compute(c.display, {720, 1280}, c.mode);
    EXPECT_EQ(layout.preview_rect, c.preview);
    EXPECT_EQ(layout.snapshot_rect, c.snapshot);
  }
}

TEST(ViewIds, SkipTheReservedId) {
  avcore::ViewIds ids;
  // The loop ends after it has used up 98, so the following call steps over 99.
  while (ids.Next() < 98) {
  }
  EXPECT_EQ(ids.Next(), 100);
}

TEST(GridMesh, IndexesTheTrianglesThatItOtherwiseLists) {
  avcore::GridMesh mesh;
  mesh.Build({.divisions = 3, .layers = 2});
  mesh.BuildVertices();
  mesh.BuildColours();
  // A copy, since the second Build changes the mesh.
  const std::vector<float> listed = mesh.vertices();
  // Three floats for each of six corners, in 3 * 3 cells and 2 layers.
  ASSERT_EQ(listed.size(), 3u * 6 * 9 * 2);

  mesh.Build({.divisions = 3, .indexed = true, .layers = 2});
  // Indexed, the grid needs only its 4 * 4 points with four colour values each, and both layers
  // share them.
  EXPECT_EQ(mesh.colours(), std::vector<float>(4 * 16, 1));
  std::vector<float> looked_up;
  for (int index : mesh.indices()) {
    for (int axis = 0; axis < 3; ++axis) looked_up.push_back(mesh.vertices().at(3 * index + axis));
  }
  EXPECT_EQ(looked_up, listed);
}

class CanvasTest : public GlTest {
 protected:
  static constexpr int kView = 20;
  static constexpr int kLayer = 7;

  CanvasTest() {
    canvas_.setOutputSize({32, 32});
    canvas_.setOutputCallback([this](auto frame) { output_ = ToImage(*frame); });
    canvas_.initGLState();
  }

  // Expects kNotHandled even though the command takes effect. It also serves to destroy the view.
  void Create(avcore::OperationType type) {
    EXPECT_EQ(canvas_.sendOperation(RenderOperation::Command(type, kView, kLayer)),
              RenderResult::kNotHandled);
  }
  RenderResult Send(avcore::OperationType type, RenderOperation::Payload payload = {}) {
    return canvas_.sendOperation(RenderOperation::ViewMessage(type, kView, std::move(payload)));
  }
  void CreateChartView(int width = 32) {
    WritePng(dir_.File("chart.png"), Chart(width, 32));
    Create(kCanvasCmdCreateImageView);
    Send(kViewMsgSetImagePath, avcore::ImageContent{dir_.File("chart.png")});
  }

  std::string Draw(avcore::NormalizedRect area = {0, 0, 1, 1}, float aspect = 0) {
    // The order matters: the layer is drawn between binding and restoring the frame buffer, and
    // renderOutput has to run before output_ is read, as it delivers the frame to the callback.
    canvas_.prepareRender();
    const GLuint texture = canvas_.bindFrameBuffer(true);
    canvas_.drawLayer(kLayer, 0, {0, 0, 1, 1}, aspect);
    canvas_.renderOutput(texture, 0, 0);
    canvas_.restoreFrameBuffer();
    return Quarters(output_, area);
  }

  const TempDir dir_;
  ManualClock clock_;
  Image output_{1, 1};
  // Declared last and so destroyed first, while the image that its callback writes to still
  // exists.
  avcore::Canvas canvas_{false};
};

TEST_F(CanvasTest, AppliesOperationsFromAnotherThreadInOrder) {
  CreateChartView();
  std::jthread poster([&] {
    // Counts down so that only the very last message hides the view. Were the order lost, a
    // non-zero value could come last and leave it visible.
    for (int i = 1000; i >= 0; --i) {
      canvas_.postOperation(RenderOperation::ViewMessage(kViewMsgSetVisible, kView, i));
    }
  });
  // Draws while messages may still be arriving, so its result is not checked.
  Draw();
  poster.join();
  EXPECT_EQ(Draw(), "KKKK");
}

TEST_F(CanvasTest, PlacesTurnsAndCropsAnImage) {
  CreateChartView(64);
  EXPECT_EQ(Draw(), "RRBB");
  EXPECT_EQ(Draw({0, 0.5f, 1, 0.5f}, 2), "RGBY") << "a layer shrinks to its aspect";
  // A square shows half of a picture twice as wide as high. It showed the left half, RR over BB;
  // starting a quarter in, it shows the middle, where all four colours meet.
  Send(kViewMsgSetSourceAspect, avcore::SourceAspect{2, 0.25f});
  EXPECT_EQ(Draw(), "RGBY");

  // The position is the centre: 0.25 with a size of 0.5 covers 0 to 0.5, and the other half stays
  // black.
  Send(kViewMsgSetPosition, avcore::Vec3{0.25f, 0.25f});
  Send(kViewMsgSetSize, avcore::Vec3{0.5f, 0.5f, 1});
  // The axis has length 2, yet the result must be a plain quarter turn.
  Send(kViewMsgSetRotation, avcore::Rotation{std::numbers::pi_v<float> / 2, {0, 0, 2}});
  EXPECT_EQ(Draw({0, 0, 0.5f, 0.5f}), "GYRB");
  EXPECT_EQ(Draw({0.5f, 0, 0.5f, 1}), "KKKK");

  EXPECT_EQ(Send(kViewMsgSetTexture, 1), RenderResult::kUnknownType);
  Create(kCanvasCmdDestroyView);
  EXPECT_EQ(Send(kViewMsgFlipX), RenderResult::kUnknownType);
  // The destroyed view was the only one in the layer, which leaves nothing to draw.
  EXPECT_FALSE(canvas_.drawLayer(kLayer, 0, {0, 0, 1, 1}, 0));
  EXPECT_EQ(canvas_.drawCameraLayer(0, {0, 0, 1, 1}), RenderResult::kNoLayer);
}

TEST_F(CanvasTest, ShowsAViewWhileItsDisplayAnimationRuns) {
  CreateChartView();
  const auto animate = [&](int id) {
    // The animation runs from 100 to 200 ms after the call, so the draws at 0, 120 and 240 ms fall
    // before, inside and after it.
    canvas_.postOperation({.start_time_ = os::WallMicros() + 100'000,
                           .duration_ = 100'000,
                           .type_ = kCanvasCmdAddDisplayAnimation,
                           .id_ = id,
                           .target_id_ = kView,
                           .payload_ = avcore::AnimationParams{.curve_type = 1}});
  };
  animate(5);
  for (const char* quarters : {"KKKK", "RGBY", "KKKK"}) {
    EXPECT_EQ(Draw(), quarters);
    clock_.AdvanceMs(120);
  }

  animate(5);  // The id is free again.
  clock_.AdvanceMs(120);
  EXPECT_EQ(Draw(), "RGBY");
  // The second run would end 200 ms after its start, and the next draw comes at 240. The view is
  // still shown, so a stopped animation does not hide it.
  canvas_.postOperation(RenderOperation::Command(kCanvasCmdStopAnimation, 0, 0, 5));
  clock_.AdvanceMs(120);
  EXPECT_EQ(Draw(), "RGBY");
}

TEST_F(CanvasTest, CameraViewCropsATextureAndFiltersIt) {
  // Only the texture's name is sent to the view, so this object has to live until the last draw.
  const auto texture = avcore::CreateTexture({Chart(64, 32).bytes(), GL_RGBA, 64, 32});
  int filtered = 0;
  Create(kCanvasCmdCreateCameraView);
  // The comma expression counts the call and returns the input texture unchanged. One call for
  // each draw makes 2.
  Send(kViewMsgSetFrameFilter,
       avcore::FrameFilter{[&](GLuint input, int, int, void*) { return ++filtered, input; }});
  Send(kViewMsgSetTexture, static_cast<int>(texture.name()));
  Send(kViewMsgSetSourceAspect, avcore::SourceAspect{2, 1});
  EXPECT_EQ(Draw(), "YYGG");
  // Maps y to 1 - y, so the right half of the chart is turned upside down.
  Send(kViewMsgSetTextureMatrix, avcore::Matrix4().Translate(0, 1, 0).Scale(1, -1, 1));
  EXPECT_EQ(Draw(), "GGYY");
  EXPECT_EQ(filtered, 2);
}

TEST_F(CanvasTest, EffectViewSamplesItsExtraPictures) {
  WritePng(dir_.File("chart.png"), Chart(8, 8));
  auto effect = RenderOperation::ViewMessage(
      kViewMsgSetEffect, 0,
      avcore::EffectParams{.fragment_source = R"(
        precision mediump float;
        varying vec2 textureCoordinate;
        uniform sampler2D inputImageTexture3;
        void main() { gl_FragColor = texture2D(inputImageTexture3, textureCoordinate); })",
                           .image_paths = {dir_.File("missing.png"), dir_.File("chart.png")}});
  avcore::EffectView view(0, 0);
  EXPECT_EQ(view.handleOperation(effect), RenderResult::kDone);

  avcore::RenderTarget target(8, 8);
  target.BindSelf(true);
  view.draw(8, 8, 0);
  // Has to match the target's size, because ReadPixels gets only a bare pointer.
  Image result(8, 8);
  target.ReadPixels(result.pixels.front().data());
  EXPECT_EQ(Quarters(result), "RGBY");
}

}  // namespace
}  // namespace nexo::test
