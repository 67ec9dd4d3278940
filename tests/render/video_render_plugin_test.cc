/*
 * Feeds pictures of known colours through the render plugin and checks what reaches the encoder,
 * the preview and the snapshot, mostly by the colours of their quarters and, where drawing is
 * avoided, sample by sample. The tests share the rig's manual clock, which Feed moves on, so what
 * depends on the frame rate comes out the same in every run. Filter callbacks run GL on the
 * plugin's task queue, and the textures and targets they make are released there too, before the
 * test ends. The canvas plugin, the frame pacer and the render statistics are then tested without
 * the rig.
 */
#include "render/video_render_plugin.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>

#include "core/event_codes.h"
#include "media/frame_pacer.h"
#include "platform/gl/egl_context.h"
#include "platform/yuv_range.h"
#include "render/gl/glxx_target.h"
#include "render/render_rig.h"
#include "render/render_statistics.h"
#include "render/video_canvas_plugin.h"
#include "support/log_capture.h"

namespace nexo::test {
namespace {

using avcore::ImageFormat;
using avcore::kOk;
using testing::IsEmpty;
using testing::SizeIs;
using enum avcore::ImageFormat;

TEST_F(RenderTest, ShowsEveryFormatUprightAtEveryRotation) {
  // The letters go top left, top right, bottom left, bottom right. The chart is RG over BY; a
  // clockwise quarter turn brings the bottom left to the top left, which gives BR over YG.
  const struct {
    int rotation;
    const char* quarters;
  } turns[] = {{0, "RGBY"}, {90, "BRYG"}, {180, "YBGR"}, {270, "GYRB"}};
  for (const auto [rotation, quarters] : turns) {
    SCOPED_TRACE(rotation);
    // The sideways chart is 64 x 36, so that once turned it has the output's 9:16 shape and
    // nothing is cropped.
    const Image chart = rotation % 180 == 0 ? Chart(36, 64) : Chart(64, 36);
    // One after the other in the same view, at the same size, with and without wide padding.
    for (ImageFormat format : {kI420, kNv12, kRgb, kNv21, kBgr, kJ420, kJ420sp, kI444, kJ444}) {
      for (int padding : {0, 60}) {
        EXPECT_EQ(Everywhere(Draw(MakeFrame(chart, format, rotation, padding))), quarters)
            << "format " << static_cast<int>(format) << ", padding " << padding;
      }
    }
    for (ImageFormat format : {kBgra, kNv12}) {
      EXPECT_EQ(Everywhere(Draw(MakePixelBufferFrame(chart, format, rotation))), quarters);
    }
  }
}

TEST_F(RenderTest, Takes32BitFramesInMemoryBottomRowFirst) {
  // The order covers a format that repeats as well as changes between formats, with all frames
  // going into the same view.
  for (ImageFormat format : {kRgba, kRgba, kBgra, kI420, kBgra}) {
    EXPECT_EQ(Everywhere(Draw(MakeFrame(Chart(kWidth, kHeight), format, 0, 8))), "RGBY");
  }
}

TEST_F(RenderTest, CropsAWidePictureAboutItsMiddle) {
  Image wide(256, 128, kWhite);
  // A 72-wide output shows columns 92 to 163 of the 256. The blue band covers 90 to 165, so a crop
  // that is more than two columns off lets white in at one edge.
  for (int y = 0; y < wide.height; ++y) std::fill_n(&wide.at(90, y), 76, kBlue);
  const Image output = Draw(CameraFrame(wide)).output;
  EXPECT_EQ(Quarters(output, {0, 0, 0.05f, 1}), "BBBB");
  EXPECT_EQ(Quarters(output, {0.95f, 0, 0.05f, 1}), "BBBB");
}

// The snapshot follows the preview's mirror, not the output's. The calls are switches, so the
// round passes through output only, both, preview only and neither, and the last call leaves the
// next format an unmirrored start.
TEST_F(RenderTest, MirrorsOutputAndPreviewSeparatelyInBothOutputFormats) {
  for (ImageFormat format : {kI420, kBgra}) {
    plugin_->SetImageFormat(format);
    plugin_->SwitchOutputMirror();
    EXPECT_EQ(Everywhere(Draw(CameraFrame())), "output GRYB, preview RGBY, snapshot RGBY");
    plugin_->SwitchPreviewMirror();
    EXPECT_EQ(Everywhere(Draw(CameraFrame())), "GRYB");
    plugin_->SwitchOutputMirror();
    EXPECT_EQ(Everywhere(Draw(CameraFrame())), "output RGBY, preview GRYB, snapshot GRYB");
    plugin_->SwitchPreviewMirror();
  }
}

TEST_F(RenderTest, StaysUprightHoweverTheEncoderChangesItsFormat) {
  // Only the last change before a frame counts. The first and third entries switch away and back
  // again between two frames, which must leave the picture as it would be without the detour.
  const std::vector<ImageFormat> changes[] = {{kBgra, kI420}, {kBgra}, {kI420, kBgra}, {kI420}};
  for (const std::vector<ImageFormat>& between_frames : changes) {
    for (ImageFormat format : between_frames) {
      core_.SendMsg(plugin_->id(),
                    std::make_shared<avcore::ExEventMsg>(
                        avcore::kMsgEncoderChosen,
                        avcore::LivePusherCallbackData{0, static_cast<int>(format)}));
    }
    const Frames output = Feed(CameraFrame());
    ASSERT_THAT(output, SizeIs(1));
    EXPECT_EQ(output[0]->format(), between_frames.back());
    EXPECT_EQ(Quarters(ToImage(*output[0])), "RGBY");
  }
}

TEST_F(RenderTest, ConvertsColoursByTheMatrixOfTheFormatAndThenToLimitedRange) {
  // The same samples mean different colours in different formats, since each format has its own
  // matrix. These are the factors for V and U, applied to samples centred on 127.5.
  const struct {
    ImageFormat format;
    double red_v, green_u, green_v, blue_u;
  } matrices[] = {{kI420, 1.4022, 0.343, 0.7145, 1.771},
                  {kJ420, 1.57481, 0.18732, 0.46813, 1.8556},
                  {kNv21, 1.57481, 0.18732, 0.46813, 1.8556},
                  {kNv12, 1.4, 0.343, 0.711, 1.765},
                  {kI444, 1.4, 0.343, 0.711, 1.765}};
  for (const auto& m : matrices) {
    for (Rgba colour : {kRed, kGreen, kBlue, kWhite, kBlack, Rgba{128, 128, 128}}) {
      // The expected values start from these samples, so MakeFrame has to give the same ones for a
      // colour in every format tested here.
      const auto planar = MakeFrame(Image(2, 2, colour), kI420);
      const double y = *planar->plane(0);
      const double u = *planar->plane(1) - 127.5;
      const double v = *planar->plane(2) - 127.5;
      // The limits matter: RGB holds nothing outside 0 to 255, so what overshoots is lost before
      // the second conversion and cannot be left to cancel out there.
      const double r = std::clamp(y + m.red_v * v, 0.0, 255.0);
      const double g = std::clamp(y - m.green_u * u - m.green_v * v, 0.0, 255.0);
      const double b = std::clamp(y + m.blue_u * u, 0.0, 255.0);

      const auto output = Feed(MakeFrame(Image(16, 16, colour), m.format)).at(0);
      SCOPED_TRACE(static_cast<int>(m.format));
      // White comes to 16 + 0.8588 * 255 = 235, the top of limited range, and black to 16. The
      // chroma factors below each add up to 0, so that greys land on 128.
      EXPECT_NEAR(*output->plane(0), 16 + 0.2568 * r + 0.5041 * g + 0.0979 * b, 2);
      EXPECT_NEAR(*output->plane(1), 128 - 0.1482 * r - 0.2910 * g + 0.4392 * b, 2);
      EXPECT_NEAR(*output->plane(2), 128 + 0.4392 * r - 0.3678 * g - 0.0714 * b, 2);
    }
  }
}

TEST_F(RenderTest, SkipsFramesItCannotReadAndGoesOn) {
  const LogCapture log(rtc::LS_ERROR);
  // Makes a frame of the output's size whose byte count and strides need not fit its format.
  const auto frame_of = [](int length, avcore::PlaneStrides strides, ImageFormat format) {
    return std::make_shared<wend::VideoFrame>(avbase::AllocateBytes(length), length, kWidth,
                                              kHeight, strides, format, 0);
  };
  constexpr int kPixels = kWidth * kHeight;
  ASSERT_THAT(Feed(CameraFrame()), SizeIs(1));
  // An I420 frame of 72 x 128 needs 9216 * 3 / 2 = 13824 bytes, and this one is a byte short.
  EXPECT_THAT(Feed(frame_of(kPixels * 3 / 2 - 1, {kWidth, kWidth / 2, kWidth / 2}, kI420)),
              IsEmpty());
  EXPECT_THAT(Feed(frame_of(kPixels * 3 / 2, {kWidth}, kRgba)), IsEmpty());
  // The byte count is right here, but a luma stride of 36 cannot hold rows of 72 samples.
  EXPECT_THAT(Feed(frame_of(kPixels * 3 / 2, {kWidth / 2, kWidth}, kNv12)), IsEmpty());
  EXPECT_THAT(Feed(frame_of(kPixels * 4, {kWidth}, kPacked32)), IsEmpty());
  // The packed frame has its full 4 bytes for each pixel, so it is refused without adding to this
  // count.
  EXPECT_EQ(log.Count("too short"), 3);
  EXPECT_EQ(Everywhere(Draw(CameraFrame())), "RGBY");
}

TEST_F(RenderTest, DropsFramesWhileTheEncoderHoldsBothPixelBuffers) {
  plugin_->SetImageFormat(kBgra);
  // Holding these references is what keeps the two buffers from being used again.
  Frames held = {Feed(CameraFrame()).at(0), Feed(CameraFrame()).at(0)};
  // The encoder gets nothing, yet the frame is still drawn for the preview, and the buffers that
  // are held keep their old picture.
  EXPECT_THAT(Feed(CameraFrame(Image(16, 16, kWhite))), IsEmpty());
  EXPECT_EQ(Quarters(ToImage(*preview_)), "WWWW");
  EXPECT_EQ(Quarters(ToImage(*held[0])), "RGBY");
  // Letting go of one frame frees its buffer, and the next picture goes out again.
  held.pop_back();
  EXPECT_THAT(Feed(CameraFrame()), SizeIs(1));
}

TEST_F(RenderTest, FollowsChangesOfOutputAndScreenSize) {
  plugin_->SetImageFormat(kBgra);
  // Draws once at the first size, so that the change below meets buffers that already exist.
  Draw(CameraFrame());
  plugin_->SetOutputResolution(144, 256);
  Pictures pictures = Draw(CameraFrame());
  EXPECT_EQ(Everywhere(pictures), "RGBY");
  EXPECT_EQ(pictures.output.width, 144);
  EXPECT_EQ(pictures.snapshot.height, 256);

  preview_->Resize(100, 100);
  plugin_->ScreenSizeDoChange(100, 100);
  pictures = Draw(CameraFrame());
  EXPECT_EQ(Everywhere(pictures), "RGBY");
  EXPECT_EQ(pictures.preview.height, 100);
  // The snapshot takes the output's width and the preview's shape. For a 90 x 160 preview that
  // made 144 x 256; for a square one it makes 144 x 144.
  EXPECT_EQ(pictures.snapshot.height, 144);

  plugin_->SetDisplayMode(1);
  pictures = Draw(CameraFrame());
  for (const Image& letterboxed : {pictures.preview, pictures.snapshot}) {
    // A 9:16 picture fills 0.5625 of a square's width, from about 0.22 to 0.78. The strip up to
    // 0.2 is therefore all bar, and the half from 0.25 on is all picture.
    EXPECT_EQ(Quarters(letterboxed, {0, 0, 0.2f, 1}), "KKKK");
    EXPECT_EQ(Quarters(letterboxed, {0.25f, 0, 0.5f, 1}), "RGBY");
  }

  plugin_->SetImageFormat(kI420);
  // Both sides are odd, so neither halves evenly for the chroma planes.
  plugin_->SetOutputResolution(35, 63);
  EXPECT_EQ(Quarters(Draw(CameraFrame()).output), "RGBY");
}

TEST_F(RenderTest, GivesTheFilterAnUprightTextureAndDrawsWhatItReturns) {
  Image seen(kWidth, kHeight);
  std::unique_ptr<avcore::RenderTarget> own_target;
  filter_->process = [&](int texture, int width, int height) {
    // Leaves its own framebuffer bound, as a careless filter would.
    avcore::EnsureTarget(own_target, width, height).BindSelf(false);
    // Attaching the given texture to the filter's own framebuffer is how its pixels can be read.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    own_target->ReadPixels(seen.pixels.front().data());
    // The filter's own texture has to be attached again before the clear, which would otherwise
    // paint the plugin's texture white.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           own_target->texture(), 0);
    avcore::ClearColourAndDepth(1, 1, 1);
    return static_cast<int>(own_target->texture());
  };
  EXPECT_EQ(Everywhere(Draw(CameraFrame())), "WWWW");
  EXPECT_EQ(Quarters(seen), "RGBY");
  EXPECT_EQ(filter_->gl_context, gl_context_);
  // The target was made on the task queue, where the plugin's context is current, so it is
  // released there as well.
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [&] { own_target.reset(); });
}

// A frame that reaches the filter whole, upright and unmoved is turned into its texture in memory
// rather than drawn; the filter sees it within 2 levels of the drawing, which a frame turned by
// 180 degrees still gets: strong colours and sharp chroma edges, where rounding shows most. An
// NV12 frame gives what the I420 frame of the same samples gives within its program's rounder
// matrix, a level.
TEST_F(RenderTest, TurnsTheFiltersPictureIntoATextureInMemoryWithinTwoLevelsOfDrawingIt) {
  Image scene(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Blocks of 3 columns by 5 rows switch red and blue between extremes. As 3 does not divide
      // evenly into chroma samples of 2 columns, edges also fall inside a chroma sample.
      const bool stripe = (x / 3 + y / 5) % 2 == 0;
      scene.at(x, y) = {static_cast<uint8_t>(stripe ? 250 : 3 * x), static_cast<uint8_t>(2 * y),
                        static_cast<uint8_t>(stripe ? 10 : 255 - x), 255};
    }
  }
  Image seen(kWidth, kHeight);
  std::unique_ptr<avcore::RenderTarget> reader;
  filter_->process = [&](int texture, int width, int height) {
    avcore::EnsureTarget(reader, width, height).BindSelf(false);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    reader->ReadPixels(seen.pixels.front().data());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, reader->texture(),
                           0);
    // Puts back the framebuffer that was bound before, since this filter returns the plugin's own
    // texture and only looks at it.
    reader->Restore();
    return texture;
  };
  // Holds what the I420 round saw, for the NV12 round to compare with, so I420 has to come first.
  std::optional<Image> planar_seen;
  for (const ImageFormat format : {kI420, kNv12}) {
    SCOPED_TRACE(static_cast<int>(format));
    // The same planes turned over whole, so that the drawing samples each pixel's chroma alike;
    // NV12's pairs of U and V stay in their order.
    const auto upright = MakeFrame(scene, format);
    std::vector<uint8_t> planes(upright->data(), upright->data() + upright->length());
    const int luma = kWidth * kHeight;
    // Reading a plane backwards turns it by 180 degrees, as rows and columns both change ends. The
    // offsets here hold for planes packed without padding: luma ends at 9216 and U at 11520.
    std::reverse(planes.begin(), planes.begin() + luma);
    if (format == kNv12) {
      // Turning the interleaved plane over also makes each UV pair a VU pair, which the swaps
      // below put right.
      std::reverse(planes.begin() + luma, planes.end());
      for (size_t pair = luma; pair < planes.size(); pair += 2) {
        std::swap(planes[pair], planes[pair + 1]);
      }
    } else {
      std::reverse(planes.begin() + luma, planes.begin() + luma * 5 / 4);
      std::reverse(planes.begin() + luma * 5 / 4, planes.end());
    }
    // The rotation of 180 undoes the turned planes, so the filter sees the same upright scene by
    // the other path.
    const auto turned =
        std::make_shared<wend::VideoFrame>(avbase::DuplicateBytes(planes), upright->length(),
                                           kWidth, kHeight, upright->strides(), format, 0, 180);
    Feed(turned);
    const Image drawn = seen;
    for (int i = 0; i < 3; ++i) Feed(MakeFrame(scene, format));
    int worst = 0;
    for (size_t i = 0; i < seen.pixels.size(); ++i) {
      for (int channel = 0; channel < 3; ++channel) {
        worst = std::max(worst, std::abs(seen.pixels[i][channel] - drawn.pixels[i][channel]));
      }
    }
    EXPECT_LE(worst, 2);
    EXPECT_EQ(Quarters(seen), Quarters(drawn));
    if (planar_seen) {
      int unlike = 0;
      for (size_t i = 0; i < seen.pixels.size(); ++i) {
        for (int channel = 0; channel < 3; ++channel) {
          unlike =
              std::max(unlike, std::abs(seen.pixels[i][channel] - planar_seen->pixels[i][channel]));
        }
      }
      EXPECT_LE(unlike, 1);
    }
    planar_seen = seen;
  }
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [&] { reader.reset(); });
}

// With no preview to show, the encoder reads the filter's texture where it lies when it has the
// picture's size, rather than a copy of it drawn into the frame buffer: the same pixels, upright,
// in both output formats. A texture of another size is still drawn, stretched over the picture.
TEST_F(RenderTest, ReadsTheFiltersTextureWhereItLiesWhenOnlyTheEncoderSeesIt) {
  // Every row and column differs from its neighbours, so that a turned or shifted picture shows.
  const auto texture_of = [](int width, int height) {
    // The ranges stay within 8 bits without wrapping: red runs from 20 to 233, green from 240 down
    // to 113, and blue from 30 to 229.
    Image picture(width, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        picture.at(x, y) = {static_cast<uint8_t>(20 + 3 * x), static_cast<uint8_t>(240 - y),
                            static_cast<uint8_t>((7 * x + 5 * y) % 200 + 30), 255};
      }
    }
    return picture;
  };
  // The second texture is 36 x 42, which is neither the picture's size nor its shape.
  const struct { int width, height; } sizes[] = {{kWidth, kHeight}, {kWidth / 2, kHeight / 3}};
  for (const auto [width, height] : sizes) {
    const Image picture = texture_of(width, height);
    avcore::GlTexture texture;
    filter_->process = [&](int, int, int) {
      // Its first row is the top of the picture, as the filter's input has it.
      if (!texture) {
        // Made at the first call, because the plugin's context is current here and not on the
        // test's thread. Nearest sampling makes a drawing at equal size copy texels exactly, which
        // the comparison below relies on.
        texture = avcore::CreateTexture({picture.bytes(), GL_RGBA, width, height},
                                        avcore::kTextureNearest);
      }
      return static_cast<int>(texture.name());
    };
    for (ImageFormat format : {kI420, kBgra}) {
      SCOPED_TRACE(testing::Message()
                   << width << "x" << height << ", format " << static_cast<int>(format));
      plugin_->SetImageFormat(format);
      // The window decides the path: with it the frame goes through the frame buffer, and once it
      // is destroyed the encoder is the only one left to serve.
      ASSERT_EQ(plugin_->SetDisplayWindow(preview_, 0), kOk);
      const Frames drawn = Feed(CameraFrame());
      plugin_->DestroyDisplayWindow();
      const Frames read = Feed(CameraFrame());
      ASSERT_THAT(drawn, SizeIs(1));
      ASSERT_THAT(read, SizeIs(1));
      const Image through_frame_buffer = ToImage(*drawn[0]);
      const Image where_it_lies = ToImage(*read[0]);
      EXPECT_EQ(where_it_lies.pixels, through_frame_buffer.pixels);
      // Only this case can match the source exactly, since I420 loses colour detail and the
      // smaller texture is stretched.
      if (width == kWidth && height == kHeight && format == kBgra) {
        EXPECT_EQ(where_it_lies.pixels, picture.pixels);
      }
    }
    plugin_->SetImageFormat(kI420);
    // The filter's lambda refers to this texture, so the next size starts by setting a new filter
    // before it feeds a frame.
    plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [&] { texture = {}; });
  }
}

// The sample of a 4:2:0 frame in memory in its luma, U or V plane, whether U and V lie apart or in
// pairs.
int SampleOf(const wend::VideoFrame& picture, int plane, int row, int column) {
  // In pairs, U and V share plane 1 and take two bytes a column. Column 3 has its U at byte 2 * 3
  // + 0 = 6 and its V at byte 7.
  const bool paired = picture.format() == kNv12 && plane > 0;
  const uint8_t* const row_start =
      picture.plane(paired ? 1 : plane) + row * picture.strides()[paired ? 1 : plane];
  return paired ? row_start[2 * column + plane - 1] : row_start[column];
}

// With no preview to show, a picture that no pass changes is not drawn: the encoder gets the frame
// itself, in limited range, which is what drawing gives within two levels. An NV12 camera's
// picture comes out as the I420 camera's of the same samples.
TEST_F(RenderTest, SendsAPictureThatNoPassChangesWithoutDrawingIt) {
  // Smooth and within what RGB holds, as a camera's pictures are.
  Image scene(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      scene.at(x, y) = {static_cast<uint8_t>(40 + 2 * x), static_cast<uint8_t>(60 + y),
                        static_cast<uint8_t>(200 - x - y / 2), 255};
    }
  }
  // The NV12 rounds are compared with the last I420 frame sent, so I420 has to come first. In the
  // I420 rounds the comparison is of a frame with itself.
  std::vector<std::shared_ptr<wend::VideoFrame>> planar_sent;
  for (const ImageFormat format : {kI420, kNv12}) {
    for (int padding : {0, 10}) {
      SCOPED_TRACE(testing::Message()
                   << "format " << static_cast<int>(format) << ", padding " << padding);
      const auto frame = MakeFrame(scene, format, 0, padding);
      ASSERT_EQ(plugin_->SetDisplayWindow(preview_, 0), kOk);
      const Frames drawn = Feed(frame);
      plugin_->DestroyDisplayWindow();
      const Frames sent = Feed(frame);
      ASSERT_THAT(drawn, SizeIs(1));
      ASSERT_THAT(sent, SizeIs(1));
      EXPECT_EQ(sent[0]->format(), kI420);
      // Feed stamps the frame anew each time, so this compares with the stamp of the second feed,
      // the one that was sent.
      EXPECT_EQ(sent[0]->pts(), frame->pts());
      EXPECT_EQ(sent[0]->capture_time_ms(), frame->capture_time_ms());
      if (format == kI420) planar_sent.push_back(sent[0]);
      for (int plane = 0; plane < 3; ++plane) {
        const int columns = plane == 0 ? kWidth : kWidth / 2;
        const int rows = plane == 0 ? kHeight : kHeight / 2;
        int worst = 0;
        int undrawn = 0;
        int unlike_planar = 0;
        for (int row = 0; row < rows; ++row) {
          for (int column = 0; column < columns; ++column) {
            const auto at = [&](const wend::VideoFrame& picture) {
              return SampleOf(picture, plane, row, column);
            };
            worst = std::max(worst, std::abs(at(*sent[0]) - at(*drawn[0])));
            unlike_planar += at(*sent[0]) != at(*planar_sent.back());
            // The expected sample is the camera's own, compressed to limited range by itself. The
            // luma and the chroma go through different arguments, and the unused pair stays empty.
            std::array<uint8_t, 1> given = {static_cast<uint8_t>(at(*frame))};
            std::array<uint8_t, 1> limited = {};
            if (plane == 0) {
              platform::CompressToVideoRange(given, {}, limited, {});
            } else {
              platform::CompressToVideoRange({}, given, {}, limited);
            }
            // Counts samples that differ at all from the compressed original. Zero shows that the
            // picture did not take the way through RGB, whose rounding the check against the drawn
            // frame allows for.
            undrawn += at(*sent[0]) != limited[0];
          }
        }
        EXPECT_LE(worst, 2) << "plane " << plane;
        EXPECT_EQ(undrawn, 0) << "plane " << plane;
        EXPECT_EQ(unlike_planar, 0) << "plane " << plane;
      }
    }
  }
}

// Each of these changes the picture, or what the encoder takes, and so it is drawn, preview or not.
TEST_F(RenderTest, DrawsEveryPassThatChangesThePictureEvenWithoutAPreview) {
  plugin_->DestroyDisplayWindow();
  std::unique_ptr<avcore::RenderTarget> white;
  const auto watermark = std::make_shared<avcore::RenderAddWatermarkByBufferReq>();
  // Over the top right quarter.
  watermark->pixels = ToPixels(Image(kWidth / 2, kHeight / 2, kWhite));
  // A watermark's rectangle is given by its centre: 0.75, 0.25 with sides of 0.5 covers x from 0.5
  // to 1 and y from 0 to 0.5. MixFlowPosChange takes the top left corner instead.
  watermark->rect = {0.75f, 0.25f, 0.5f, 0.5f};
  const std::function<void()> nothing = [] {};
  // Each entry makes its change, feeds its frame, looks at `area` of the output, and undoes the
  // change so that the next entry starts from a plain picture.
  const struct {
    const char* change;
    std::function<void()> make, undo;
    std::shared_ptr<wend::VideoFrame> frame;
    avcore::NormalizedRect area;
    const char* quarters;
  } changes[] = {
      {"output mirror",
       [&] { plugin_->SwitchOutputMirror(); },
       [&] { plugin_->SwitchOutputMirror(); },
       CameraFrame(),
       {0, 0, 1, 1},
       "GRYB"},
      {"camera mirror",
       [&] { plugin_->MixFlowMirror(0); },
       [&] { plugin_->MixFlowMirror(0); },
       CameraFrame(),
       {0, 0, 1, 1},
       "GRYB"},
      {"camera moved",
       [&] { plugin_->MixFlowPosChange(0, 0.5f, 0, 0.5f, 0.5f); },
       [&] { plugin_->MixFlowPosChange(0, 0, 0, 1, 1); },
       CameraFrame(),
       {0, 0, 0.5f, 1},
       "KKKK"},
      {"watermark",
       [&] { plugin_->AddWatermarkByBuffer(watermark); },
       [&] { plugin_->SetWaterMarkVisible(false); },
       CameraFrame(),
       {0, 0, 1, 1},
       "RWBY"},
      {"filter that draws",
       [&] {
         // Ignores the texture it is given and returns a white one of its own. It restores the
         // framebuffer itself before it returns.
         filter_->process = [&](int, int width, int height) {
           avcore::EnsureTarget(white, width, height).BindSelf(false);
           avcore::ClearColourAndDepth(1, 1, 1);
           white->Restore();
           return static_cast<int>(white->texture());
         };
       },
       [&] { filter_->process = nullptr; },
       CameraFrame(),
       {0, 0, 1, 1},
       "WWWW"},
      {"turned frame",
       nothing,
       nothing,
       MakeFrame(Chart(kHeight, kWidth), kI420, 90),
       {0, 0, 1, 1},
       "BRYG"},
      {"smaller frame",
       nothing,
       nothing,
       CameraFrame(Chart(kWidth / 2, kHeight / 2)),
       {0, 0, 1, 1},
       "RGBY"},
      {"NV12 frame",
       nothing,
       nothing,
       MakeFrame(Chart(kWidth, kHeight), kNv12),
       {0, 0, 1, 1},
       "RGBY"},
      {"pixel buffers for the encoder",
       [&] { plugin_->SetImageFormat(kBgra); },
       [&] { plugin_->SetImageFormat(kI420); },
       CameraFrame(),
       {0, 0, 1, 1},
       "RGBY"},
  };
  for (const auto& [change, make, undo, frame, area, quarters] : changes) {
    SCOPED_TRACE(change);
    make();
    const Frames output = Feed(frame);
    ASSERT_THAT(output, SizeIs(1));
    EXPECT_EQ(Quarters(ToImage(*output[0]), area), quarters);
    undo();
    // A change that leaked past its undo would show here, under its own name, and not in the entry
    // after it.
    EXPECT_EQ(Quarters(ToImage(*Feed(CameraFrame()).at(0))), "RGBY") << "once undone";
  }
  // A snapshot is drawn after the output from the same frame buffer, with watermarks of its own: a
  // half-transparent one, over the bottom left quarter, is blended into each picture once.
  const auto veil = std::make_shared<avcore::RenderAddWatermarkByBufferReq>();
  veil->pixels = ToPixels(Image(kWidth / 2, kHeight / 2, Rgba{128, 128, 128, 128}));
  veil->rect = {0.25f, 0.75f, 0.5f, 0.5f};
  plugin_->AddWatermarkByBuffer(veil);
  // The watermark entry above was undone by hiding, not by removing, so showing watermarks again
  // brings back the white one too. That is the W in the expected quarters.
  plugin_->SetWaterMarkVisible(true);
  plugin_->Snapshot(1, 0);
  const Image output = ToImage(*Feed(CameraFrame()).at(0));
  const Image snapshot = ToImage(*snapshots_->Take().at(0));
  EXPECT_EQ(Quarters(output), "RW?Y");
  EXPECT_EQ(Quarters(snapshot), "RW?Y");
  for (int channel = 0; channel < 3; ++channel) {
    // The middle of the veiled quarter, at column 18 and row 96. A second blend in either picture
    // would pull its blue further towards grey than 3 levels.
    EXPECT_NEAR(output.at(kWidth / 4, 3 * kHeight / 4)[channel],
                snapshot.at(kWidth / 4, 3 * kHeight / 4)[channel], 3);
  }
  plugin_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [&] { white.reset(); });
}

TEST_F(RenderTest, ThinsFramesToItsRateAndAccountsForEach) {
  int sent = 0;
  for (int i = 0; i < 40; ++i) sent += static_cast<int>(Feed(CameraFrame(), 30).size());
  EXPECT_EQ(sent, 24);  // 1.2 s at 20 a second.
  EXPECT_NEAR(plugin_->GetRenderStat(), 20, 1);
  // Takes what was counted since the last call, so each state can be asked for only once here.
  const auto reported = [&](avcore::ConsumeState state) {
    return plugin_->monitor().TakeConsumedDelta(avcore::TrafficClass::kVideo, state);
  };
  EXPECT_EQ(reported(avcore::ConsumeState::kConsumed), sent);
  // Every frame fed ends up in one of the two counts: 24 consumed and 16 dropped.
  EXPECT_EQ(reported(avcore::ConsumeState::kDropped), 40 - sent);
}

// The filter is told to give up work, and the log says how many pictures wait, as the budget
// counts them: none, where the counts were zeroed while the picture before was drawn (the queue
// cleared), so that its own consumption outnumbers what was posted since.
TEST_F(RenderTest, TellsAsManyPicturesWaitingAsTheBudgetCounts) {
  constexpr int kWaiting = 3;
  constexpr int kStepMs = 50;  // Every picture passes at 20 a second.
  constexpr int kPicturesASecond = 1000 / kStepMs;
  int drawn = 0;
  filter_->process = [&](int texture, int, int) {
    // Runs inside the drawing of the 20th picture, after it was posted and before it counts as
    // consumed. Afterwards there is one consumption with nothing posted against it.
    if (++drawn == kPicturesASecond) plugin_->monitor().Reset();
    return texture;
  };
  LogCapture log(rtc::LS_INFO);
  // Pictures that never come to be drawn: each picture of the first second finds them waiting.
  for (int i = 0; i < kWaiting; ++i) plugin_->monitor().CountPosted(avcore::TrafficClass::kVideo);
  // Runs one picture past the full second, 21 in all, so that the picture after the reset is drawn
  // as well.
  for (int i = 0; i <= kPicturesASecond; ++i) Feed(CameraFrame(), kStepMs);
  ASSERT_EQ(drawn, kPicturesASecond + 1);
  EXPECT_THAT(log.lines(), testing::Contains(testing::HasSubstr(
                               "the filter gives up work at level 1 (of 2): 0 pictures wait")));
}

TEST_F(RenderTest, TakesEachSnapshotFromTheFirstFrameAtItsTimeEvenWithoutAPreview) {
  plugin_->DestroyDisplayWindow();
  const int64_t start_us = os::WallMicros();
  plugin_->Snapshot(3, 150);
  // Frames come at 60, 120, 180 ms and so on, while snapshots fall due at 0, 150 and 300. The
  // first frames at or after those times are at 60, 180 and 300. Steps of 60 ms are longer than
  // the 50 ms interval, so none is thinned out.
  for (int i = 0; i < 8; ++i) Feed(CameraFrame(), 60);

  std::vector<int64_t> times_ms;
  for (const auto& snapshot : snapshots_->Take()) {
    times_ms.push_back((snapshot->pts() - start_us) / 1000);
    EXPECT_EQ(Quarters(ToImage(*snapshot)), "RGBY");
  }
  EXPECT_THAT(times_ms, testing::ElementsAre(60, 180, 300));
}

TEST_F(RenderTest, RefusesWorkWhileDestroyedAndStartsAgain) {
  Feed(CameraFrame());
  Feed(CameraFrame());
  // Two frames were drawn but only the first is announced, once for each start.
  EXPECT_EQ(events_.Count(avcore::kEventFirstFrameRendered), 1);
  plugin_->UpdateTextureFrame(nullptr);

  plugin_->Destroy();
  EXPECT_EQ(events_.Count(avcore::kErrRenderEmptyFrame), 1);
  EXPECT_THAT(Feed(CameraFrame()), IsEmpty());
  int id = 0;
  EXPECT_EQ(plugin_->AddFrameView(false, true, &id), avcore::kErrNullMessage);
  EXPECT_EQ(plugin_->SwitchOutputMirror(), avcore::kErrNullMessage);
  EXPECT_EQ(plugin_->SetDisplayWindow(nullptr, 0), avcore::kErrNullMessage);
  // This call reports success even while the plugin is destroyed; the id of -1 is what tells the
  // caller that there is no view.
  EXPECT_EQ(plugin_->CreateRenderMixFlowView({}, &id), kOk);
  EXPECT_EQ(id, -1);
  // Both calls come after Destroy and must not destroy the filter a second time.
  plugin_->DestroyDisplayWindow();
  plugin_->DetachGLContext();
  EXPECT_EQ(filter_->destroy_count, 1);

  // Starts the same plugin with the same filter and preview again, which must draw as before and
  // announce a first frame once more.
  Start();
  EXPECT_EQ(Everywhere(Draw(CameraFrame())), "RGBY");
  EXPECT_EQ(events_.Count(avcore::kEventFirstFrameRendered), 2);
}

TEST_F(RenderTest, StreamsOnWhenTheWindowCannotBeDrawnTo) {
  // A surface over no window at all: setting it fails, and the encoder still gets its pictures.
  EXPECT_EQ(plugin_->SetDisplayWindow(std::make_shared<platform::NativeWindowSurface>(0), 0),
            avcore::kErrFailed);
  EXPECT_EQ(Quarters(ToImage(*Feed(CameraFrame()).at(0))), "RGBY");
}

TEST_F(RenderTest, MixesAStreamIntoItsRectangle) {
  const auto camera = CameraFrame(Image(16, 16, kWhite));
  // Half as wide as the output, and by its aspect a quarter as high.
  const avcore::NormalizedRect asked = {0.5f, 0.25f, 0.5f, 0.9f};
  // The stream's 36 x 32 shape at half the output's width is 36 x 32 pixels, and 32 of 128 rows is
  // 0.25. With keep_width the asked height of 0.9 is not used.
  const avcore::NormalizedRect area = {0.5f, 0.25f, 0.5f, 0.25f};
  int id = 0;
  plugin_->CreateRenderMixFlowView(
      {.source_width = 36, .source_height = 32, .rect = asked, .keep_width = true}, &id);
  const auto stream = MakeFrame(Chart(36, 32), kI420);
  stream->set_stream_id(id);
  // A stream that is not the master only leaves its picture for the next camera frame and sends
  // nothing out by itself. Until it is made visible it does not show in the mix either.
  EXPECT_THAT(Feed(stream), IsEmpty());
  EXPECT_EQ(Everywhere(Draw(camera), area), "WWWW");

  plugin_->MixFlowVisible({true, id, asked});
  EXPECT_EQ(Everywhere(Draw(camera), area), "YBGR");  // Mixed streams are turned half round.
  // The strip just below the stream is still camera, which shows that the asked height was not
  // applied.
  EXPECT_EQ(Everywhere(Draw(camera), {0.5f, 0.5f, 0.5f, 0.1f}), "WWWW");
  plugin_->MixFlowMirror(id);
  // A height of 0 is worked out from the width again, so the stream lands in the top left at 0.5
  // by 0.25.
  EXPECT_EQ(plugin_->MixFlowPosChange(id, 0, 0, 0.5f, 0), kOk);
  EXPECT_EQ(Everywhere(Draw(camera), {0, 0, 0.5f, 0.25f}), "BYRG");

  // Giving the window the stream's id makes the preview show that stream alone, while the output
  // and the snapshot keep the mix.
  plugin_->SetDisplayWindow(preview_, id);
  EXPECT_EQ(Everywhere(Draw(camera), {0, 0.3f, 1, 0.7f}),
            "output WWWW, preview BYRG, snapshot WWWW");
  // Destroying the view makes its id unknown to later calls and returns the preview to the mix.
  plugin_->DestroyRenderMixFlowView(id);
  EXPECT_EQ(plugin_->MixFlowPosChange(id, 0, 0, 1, 1), avcore::kErrFailed);
  EXPECT_EQ(Everywhere(Draw(camera), {0, 0, 0.5f, 0.25f}), "WWWW");
}

TEST_F(RenderTest, MovesAndMirrorsTheCameraWithoutLeavingATrail) {
  // Fills the frame buffer with a whole picture first, so that anything not cleared around the
  // smaller camera would show in the black check below.
  Draw(CameraFrame());
  plugin_->MixFlowPosChange(0, 0.5f, 0, 0.5f, 0.5f);
  plugin_->MixFlowMirror(0);
  const Pictures pictures = Draw(CameraFrame());
  EXPECT_EQ(Everywhere(pictures, {0.5f, 0, 0.5f, 0.5f}), "GRYB");
  EXPECT_EQ(Everywhere(pictures, {0, 0.5f, 1, 0.5f}), "KKKK");
}

TEST_F(RenderTest, LetsATextureStreamSetThePaceUntilItIsHidden) {
  uint32_t texture = 0;
  plugin_->CreateTexture(kTexture2d, &texture);
  // The texture belongs to the plugin's context. This one is made from it and used on the test's
  // thread, so that texture names are valid in both.
  const auto application = platform::EglContext::Create(gl_context_);
  ASSERT_NE(application, nullptr);
  avcore::UpdateTexture(texture, {Chart(kWidth, kHeight).bytes(), GL_RGBA, kWidth, kHeight});
  // The plugin reads the texture from another context, so the upload has to be complete before the
  // frame is sent.
  glFinish();

  int id = 0;
  // As master the stream sets the pace: from here on camera frames send nothing out, and each
  // frame of the stream does.
  plugin_->CreateRenderMixFlowView({.format = kTexture2d, .master = true}, &id);
  plugin_->MixFlowVisible({true, id, {0, 0, 1, 1}});
  const auto stream = std::make_shared<wend::VideoFrame>(texture, kWidth, kHeight, kTexture2d, 0);
  stream->set_is_texture_frame(true);
  stream->set_stream_id(id);
  EXPECT_THAT(Feed(CameraFrame()), IsEmpty());
  // GL takes the first row uploaded as the bottom one, which makes the chart BYRG, and the half
  // turn that mixed streams get makes that GRYB.
  EXPECT_EQ(Everywhere(Draw(stream)), "GRYB");

  // Hiding the master gives the pace back to the camera, so the two checks below are the reverse
  // of those above.
  plugin_->MixFlowVisible({false, id});
  EXPECT_THAT(Feed(stream), IsEmpty());
  EXPECT_EQ(Everywhere(Draw(CameraFrame())), "RGBY");
  plugin_->DestroyTexture(texture);
  EXPECT_FALSE(glIsTexture(texture));
}

TEST(VideoCanvasPlugin, TurnsScalesAndMirrorsExternalFrames) {
  avcore::MicroCoreHandler core;
  const auto encoder = std::make_shared<FrameSink>(&core);
  const auto canvas =
      std::make_shared<avcore::VideoCanvasPlugin>(&core, avcore::kVideoCanvasPluginId);
  canvas->CommonInit();
  core.LinkSourceDest(canvas, encoder);
  const auto feed = [&](std::shared_ptr<wend::VideoFrame> frame) {
    core.SendData(canvas, std::move(frame));
    canvas->GetTaskQueue()->Flush(true, true);
    return encoder->Take();
  };
  const auto sideways = MakeFrame(Chart(64, 36), kNv12, 90);
  sideways->set_pts(1234);
  // No context is attached yet, so the frame is dropped; the same holds after each DetachGLContext
  // below.
  EXPECT_THAT(feed(sideways), IsEmpty());

  for (ImageFormat format : {kI420, kBgra}) {
    ASSERT_NE(canvas->AttachGLContext(nullptr), nullptr);
    canvas->Initial(0, format, 72, 128);
    // The canvas skips a frame that is a texture and goes on with the next one.
    EXPECT_THAT(feed(std::make_shared<wend::VideoFrame>(7, 64, 36, kTexture2d, 0)), IsEmpty());
    for (int width : {72, 180}) {
      const auto output = feed(sideways).at(0);
      EXPECT_EQ(output->format(), format);
      EXPECT_EQ(output->width(), width);
      EXPECT_EQ(output->pts(), 1234);
      // The quarter turn makes the chart BRYG, and mirroring swaps left and right in each row,
      // which gives RBGY.
      EXPECT_EQ(Quarters(ToImage(*output)), "RBGY");
      // Takes effect in the next pass, which expects a width of 180. Initial sets 72 x 128 again
      // for the second format.
      canvas->SetOutputResolution(180, 320);
    }
    canvas->DetachGLContext();
    EXPECT_THAT(feed(sideways), IsEmpty());
  }
  canvas->CommonUninit();
}

bool PluginsFailWithoutEgl() {
  // The GL vendor library reads its list of drivers from this variable, so a path that does not
  // exist leaves EGL with none. It has to be set before the first EGL call of the process.
  setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent", 1);
  avcore::MicroCoreHandler core;
  const auto render = std::make_shared<avcore::VideoRenderPlugin>(&core, 6);
  const auto canvas = std::make_shared<avcore::VideoCanvasPlugin>(&core, 7);
  render->CreateGLContext();
  return render->AttachGLContext(nullptr) == nullptr &&
         canvas->AttachGLContext(nullptr) == nullptr &&
         render->Initial(std::make_shared<avcore::RenderInitReq>()) == avcore::kErrFailed;
}

// In a fresh process, because EGL looks for its drivers only once.
TEST(RenderDeathTest, ReportsAMachineWithoutEgl) {
  // This style runs the test binary anew for the child instead of only forking, so drivers loaded
  // by earlier tests are not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(PluginsFailWithoutEgl() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(FramePacer, PassesTheSetRateOrAllOfASlowerSource) {
  const struct {
    int source_fps, set_fps, passed_fps;
  } cases[] = {{30, 30, 30}, {30, 20, 20}, {60, 25, 25}, {60, 30, 30}, {20, 20, 20}, {15, 30, 15}};
  // Ten seconds of each source. At 60 to 25 that is 600 stamps, of which 250 pass, give or take
  // one.
  for (const auto [source_fps, set_fps, passed_fps] : cases) {
    avcore::FramePacer pacer;
    pacer.SetInterval(1'000'000 / set_fps);
    int passed = 0;
    for (int64_t i = 1; i <= 10 * source_fps; ++i) {
      passed += !pacer.DropByInterval(i * 1'000'000 / source_fps);
    }
    EXPECT_NEAR(passed, 10 * passed_fps, 1) << source_fps << " to " << set_fps;
    // The stamps before this one ran up to ten seconds. One far behind them has to pass, or the
    // pacer would drop everything until the clock caught up.
    EXPECT_FALSE(pacer.DropByInterval(5)) << "a clock that was set back";
  }
}

// Stamps on the exact schedule, rounded to microseconds, at every phase of the rounding: the first
// interval may come out at the whole interval and no more.
TEST(FramePacer, LosesNoFrameOfASourceAtTheSetRate) {
  for (const int fps : {15, 24, 30, 60}) {
    for (int64_t start = 1'000'000; start < 1'000'000 + 3; ++start) {
      for (int phase = 0; phase < 3; ++phase) {
        avcore::FramePacer pacer;
        pacer.SetInterval(1'000'000 / fps);
        int dropped = 0;
        for (int64_t i = phase; i < phase + 10 * fps; ++i) {
          // Adding half of the divisor rounds to the nearest microsecond. At 30 a second the
          // stamps are 33333, 66667 and 100000 past the start, so the gaps are 33333 or 33334
          // against an interval of 33333.
          dropped += pacer.DropByInterval(start + (i * 1'000'000 + fps / 2) / fps);
        }
        EXPECT_EQ(dropped, 0) << fps << " fps from " << start << ", phase " << phase;
      }
    }
  }
}

// The jitter of real stamps, the first of them the latest, as when a push starts on a busy machine:
// a camera whose first stamp is a microsecond late, and an application's pictures stamped as they
// arrive, up to a tenth of an interval early or late. A source at the set rate loses nothing; one
// at twice the rate still loses every second frame.
TEST(FramePacer, ToleratesTheJitterOfTheStamps) {
  enum class Jitter { kFirstLate, kArrival };
  for (const Jitter kind : {Jitter::kFirstLate, Jitter::kArrival}) {
    for (const int fps : {24, 30, 60}) {
      for (const int speed : {1, 2}) {
        const int64_t interval = 1'000'000 / fps;
        std::minstd_rand random(fps * speed);
        // At 30 a second this is up to 3333 microseconds to either side.
        std::uniform_int_distribution<int64_t> arrival(-interval / 10, interval / 10);
        avcore::FramePacer pacer;
        pacer.SetInterval(interval);
        const int sent = 10 * fps * speed;
        int passed = 0;
        for (int64_t i = 0; i < sent; ++i) {
          // The first stamp takes the largest delay of its kind, so the frame after it comes early
          // by comparison, which is the hardest case for the pacer.
          const int64_t latest = kind == Jitter::kArrival ? arrival.max() : 1;
          const int64_t jitter = i == 0 ? latest : kind == Jitter::kArrival ? arrival(random) : 0;
          passed += !pacer.DropByInterval(1'000'000 + i * 1'000'000 / (fps * speed) + jitter);
        }
        // The tolerance is 0 at the set rate, where not a frame may be lost, and 1 at twice the
        // rate.
        EXPECT_NEAR(passed, 10 * fps, speed - 1)
            << (kind == Jitter::kArrival ? "arrival" : "first late") << ", " << fps << " fps x"
            << speed;
      }
    }
  }
}

// A gap's stamps decided in one call pass as they would one by one, and leave the pacer as it: at
// rates above, at and below the set one, fresh or after frames passed, with spans that do not
// divide evenly and stamps that repeat.
TEST(FramePacer, CountsThePassingAmongAGapAsOneByOne) {
  constexpr int64_t kAfter = 1'000'000;
  const struct {
    int64_t span, count;
  } gaps[] = {{400'000, 7}, {1'000'000, 29}, {1'000'003, 31}, {1'000'000, 3}, {100, 500}};
  for (const int64_t interval : {0, 33'333, 50'000, 66'666, 200'000}) {
    for (const auto [span, count] : gaps) {
      for (const bool warm : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << interval << " over " << span << " by " << count << (warm ? ", warm" : ""));
        avcore::FramePacer at_once;
        avcore::FramePacer one_by_one;
        for (avcore::FramePacer* pacer : {&at_once, &one_by_one}) {
          pacer->SetInterval(interval);
          // Lets a frame in half an interval before the gap, so the pacer enters it with a history
          // and not fresh.
          if (warm) pacer->DropByInterval(kAfter - interval / 2);
          pacer->DropByInterval(kAfter);
        }
        int64_t passed = 0;
        for (int64_t k = 1; k <= count; ++k) {
          // The stamps divide the span evenly and leave out both ends: 7 over 400000 lie 50000
          // apart. For 500 stamps over 100 the division repeats values.
          passed += !one_by_one.DropByInterval(kAfter + span * k / (count + 1));
        }
        EXPECT_EQ(at_once.CountPassing(kAfter, kAfter + span, count), passed);
        // Matching counts could hide different states, so both pacers also decide the same stamps
        // over two further intervals. At interval 0 this loop does not run.
        for (int64_t later = kAfter + span; later < kAfter + span + 2 * interval; later += 7'001) {
          EXPECT_EQ(at_once.DropByInterval(later), one_by_one.DropByInterval(later)) << later;
        }
      }
    }
  }
}

TEST(RenderStatistics, AveragesOneCostOfEverySecond) {
  avcore::RenderStatistics statistics;
  int64_t now = 0;
  // Frames are 1001 ms apart, so each falls into a new second and its cost is one that is taken
  // into the average.
  const auto run = [&](int seconds, int64_t cost) {
    for (int i = 0; i < seconds; ++i, now += 1001)
      statistics.CountFrame(now + 1001 - cost, now + 1001);
  };
  // The first cost sets the average outright, with no slow climb from 0.
  run(1, 8);
  EXPECT_EQ(statistics.average_cost_ms(), 8);
  run(199, 8);
  run(200, 108);
  // 200 costs of 108 after a steady 8 cover about 63 of the 100 between them, which gives 71.
  EXPECT_NEAR(statistics.average_cost_ms(), 71, 1);  // 1 - 1/e of the way.
}

}  // namespace
}  // namespace nexo::test
