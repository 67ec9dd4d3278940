#include "render/views/video_view.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "render/gl/glxx_target.h"
#include "render/gl_fixture.h"
#include "render/pictures.h"

namespace nexo::test {
namespace {

using avcore::ImageFormat;
using avcore::RenderOperation;
using enum avcore::ImageFormat;

// Luma in sharp stripes, so that a picture moved by a pixel shows, and chroma that changes by a
// level from one sample to the next, so that interpolating it once or twice gives the same; all
// of it within what RGB holds, so that nothing is clamped.
std::shared_ptr<wend::VideoFrame> StripedFrame(int width, int height, ImageFormat format) {
  const bool paired = format == kNv12;
  const avcore::PlaneStrides strides = {width, paired ? width : width / 2, paired ? 0 : width / 2};
  auto frame = std::make_shared<wend::VideoFrame>(width, height, strides, format, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      frame->plane(0)[y * width + x] = (x / 3 + y / 4) % 2 == 0 ? 40 : 210;
    }
  }
  for (int row = 0; row < height / 2; ++row) {
    for (int column = 0; column < width / 2; ++column) {
      const auto u = static_cast<uint8_t>(112 + column);
      const auto v = static_cast<uint8_t>(140 - row);
      if (paired) {
        frame->plane(1)[row * width + 2 * column] = u;
        frame->plane(1)[row * width + 2 * column + 1] = v;
      } else {
        frame->plane(1)[row * width / 2 + column] = u;
        frame->plane(2)[row * width / 2 + column] = v;
      }
    }
  }
  return frame;
}

class VideoViewTest : public GlTest {
 protected:
  VideoViewTest() { view_.setShaderTable(&table_); }

  void Show(avcore::SharedFrame frame) { Show(view_, std::move(frame)); }
  static void Show(avcore::VideoView& view, avcore::SharedFrame frame) {
    RenderOperation operation = RenderOperation::ViewMessage(
        avcore::OperationType::kViewMsgVideoFrame, 0, std::move(frame));
    ASSERT_EQ(view.onOperation(operation), avcore::RenderResult::kDone);
  }
  Image Draw(int width, int height) { return Draw(view_, width, height); }
  Image Draw(avcore::VideoView& view, int width, int height) {
    avcore::RenderTarget target(width, height);
    target.BindSelf(true);
    // A scissor over all of the target cuts nothing from a draw, but a copy must heed it too.
    if (scissored_) {
      glEnable(GL_SCISSOR_TEST);
      glScissor(0, 0, width, height);
    }
    EXPECT_EQ(view.draw(width, height, 0), avcore::RenderResult::kDone);
    glDisable(GL_SCISSOR_TEST);
    Image drawn(width, height);
    target.ReadPixels(drawn.pixels.front().data());
    target.Restore();
    return drawn;
  }

  avcore::ShaderTable table_;
  avcore::VideoView view_{0, 0};
  bool scissored_ = false;
};

// A 64 x 48 picture drawn at 1.5 times its size, whole or cut to fill a view of another aspect, and
// either way up, is drawn from its RGBA picture at its own size where it is drawn from its planes
// when mirrored; whole, it is scaled in memory and copied in place, or blitted where a scissor is
// on. Both roads compute the same affine function of bilinear reads at the same places,
// so they differ by their roundings and by the chroma held at the picture's edges alone, which a
// shift of a pixel across a stripe's edge would exceed by far.
TEST_F(VideoViewTest, DrawsAPlanarPictureLargerThanItIsFromItsRgbaAsFromItsPlanes) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 48;
  const struct { int width, height; } views[] = {{96, 72}, {96, 54}, {72, 72}};
  // For red, green and blue, the sum of the chroma's coefficients in the larger of the two
  // programs' matrices. From the planes: each of the three reads at 8 bits is within half a level,
  // which the matrix weighs, and the result is rounded once more. From the RGBA picture: rounded
  // where it is made, then read at 8 bits. Where the chroma is held at an edge, a pixel converted
  // at its own size mixes in at most an eighth of the chroma's step, a level a sample.
  constexpr std::array<double, 3> kChromaWeights = {1.4022, 0.343 + 0.7145, 1.771};
  std::array<int, 3> bounds = {};
  for (int channel = 0; channel < 3; ++channel) {
    const double planes = 0.5 * (1 + kChromaWeights[channel]) + 0.5;
    const double picture = 0.5 + 0.5;
    const double held_edge = kChromaWeights[channel] / 8;
    bounds[channel] = static_cast<int>(planes + picture + held_edge);  // 2, 2 and 3.
  }
  for (const ImageFormat format : {kI420, kNv12}) {
    const auto frame = StripedFrame(kWidth, kHeight, format);
    for (const auto [width, height] : views) {
      for (const auto& [turned_over, scissored] : {std::pair(false, false), std::pair(true, false),
                                                   std::pair(false, true), std::pair(true, true)}) {
        SCOPED_TRACE(testing::Message()
                     << "format " << static_cast<int>(format) << ", " << width << "x" << height
                     << (turned_over ? ", turned over" : "") << (scissored ? ", scissored" : ""));
        scissored_ = scissored;
        if (turned_over) view_.toggleFlipY();
        // Mirrored, it is drawn from its planes; mirrored back, it matches the drawing unmirrored.
        view_.toggleFlipX();
        Show(frame);
        Image planes = Draw(width, height);
        view_.toggleFlipX();
        for (int y = 0; y < height; ++y) {
          std::reverse(planes.pixels.begin() + y * width, planes.pixels.begin() + (y + 1) * width);
        }
        // A draw tells the view how it is drawn, and the next frame comes converted for it.
        Draw(width, height);
        Show(frame);
        const Image picture = Draw(width, height);
        std::array<int, 3> worst = {};
        for (size_t i = 0; i < picture.pixels.size(); ++i) {
          for (int channel = 0; channel < 3; ++channel) {
            worst[channel] = std::max(
                worst[channel], std::abs(picture.pixels[i][channel] - planes.pixels[i][channel]));
          }
        }
        for (int channel = 0; channel < 3; ++channel) {
          EXPECT_LE(worst[channel], bounds[channel]) << "channel " << channel;
        }
        if (turned_over) view_.toggleFlipY();
      }
    }
  }
}

// A frame that comes turned into RGBA for the draw before it keeps its planes out of GL: the view
// holds the frame, which its sender has let go, until a draw reads the planes (here once it is
// mirrored) and then lets it go; a frame whose planes no draw read goes with the next frame. The
// planes drawn late are the held frame's, exactly as a view that uploaded them at once draws them,
// and not the earlier frame's that the textures held.
TEST_F(VideoViewTest, KeepsAFramesPlanesOutOfGlUntilADrawReadsThem) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 48;
  constexpr int kViewWidth = 96;
  constexpr int kViewHeight = 72;
  for (const ImageFormat format : {kI420, kNv12}) {
    SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(format));
    avcore::VideoView view(0, 0);
    view.setShaderTable(&table_);
    avcore::VideoView fresh(0, 0);
    fresh.setShaderTable(&table_);
    fresh.toggleFlipX();
    const Image chart = Chart(kWidth, kHeight);
    Show(fresh, MakeFrame(chart, format));
    const Image expected = Draw(fresh, kViewWidth, kViewHeight);

    Show(view, MakeFrame(Image(kWidth, kHeight, kBlue), format));
    Draw(view, kViewWidth, kViewHeight);
    std::shared_ptr<wend::VideoFrame> frame = MakeFrame(chart, format);
    const std::weak_ptr<wend::VideoFrame> held = frame;
    Show(view, std::move(frame));
    ASSERT_FALSE(held.expired()) << "the planes went into GL as the frame came";
    const Image from_rgba = Draw(view, kViewWidth, kViewHeight);
    EXPECT_FALSE(held.expired()) << "a draw from the RGBA picture read the planes";
    std::string upright = Quarters(from_rgba);
    std::swap(upright[0], upright[1]);
    std::swap(upright[2], upright[3]);
    EXPECT_EQ(upright, Quarters(expected));

    view.toggleFlipX();
    const Image from_planes = Draw(view, kViewWidth, kViewHeight);
    EXPECT_TRUE(held.expired()) << "the view still holds a frame whose planes it uploaded";
    EXPECT_TRUE(from_planes.pixels == expected.pixels);
    view.toggleFlipX();

    // Drawn from RGBA once more, a frame whose planes no draw read goes with the next frame.
    Draw(view, kViewWidth, kViewHeight);
    frame = MakeFrame(chart, format);
    const std::weak_ptr<wend::VideoFrame> unread = frame;
    Show(view, std::move(frame));
    Draw(view, kViewWidth, kViewHeight);
    ASSERT_FALSE(unread.expired());
    Show(view, MakeFrame(Image(kWidth, kHeight, kBlue), format));
    EXPECT_TRUE(unread.expired());
  }
}

}  // namespace
}  // namespace nexo::test
