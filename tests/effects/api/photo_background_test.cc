// The background of a photograph through the public class and the real person-segmentation
// network, in every pixel-buffer form and by both of its roads: a background picture set after the
// background type (the order the interface documents), and the background type switched on after
// the picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "nexo/effects/bellis_engine.h"
#include "support/files.h"
#include "support/i420_picture.h"
#include "support/photographs.h"
#include "support/picture_boxes.h"
#include "support/public_networks.h"

namespace bellis {
namespace {

using nexo::test::DetailBox;
using nexo::test::kPortraitBackground;
using nexo::test::kPortraitPerson;

// Background process types of setSegmentBackgroundProcessType.
constexpr int64_t kBackgroundPicture = 0;
constexpr int64_t kBackgroundBlur = 1;

// BT.601 into video-range Y, U and V.
void RgbToVideoRange(const uint8_t* rgb, uint8_t& y, uint8_t& u, uint8_t& v) {
  const double r = rgb[0], g = rgb[1], b = rgb[2];
  y = nexo::test::ClampByte(16 + 0.256788 * r + 0.504129 * g + 0.097906 * b);
  u = nexo::test::ClampByte(128 - 0.148223 * r - 0.290993 * g + 0.439216 * b);
  v = nexo::test::ClampByte(128 + 0.439216 * r - 0.367788 * g - 0.071427 * b);
}

// A buffer of `format` holding the RGB picture; the chroma of each 2 x 2 block is its top left
// pixel's.
BXPixelBufferRef Fill(uint32_t format, const nexo::test::Photograph& photo) {
  BXPixelBufferRef buffer = BXPixelBuffer::create(format, photo.width, photo.height);
  for (int row = 0; row < photo.height; ++row) {
    for (int x = 0; x < photo.width; ++x) {
      const uint8_t* rgb = &photo.rgb[(static_cast<size_t>(row) * photo.width + x) * 3];
      if (format == BXPixelFormatBGRA) {
        uint8_t* out = buffer->data() + static_cast<size_t>(row) * buffer->stride() + x * 4;
        out[0] = rgb[2];
        out[1] = rgb[1];
        out[2] = rgb[0];
        out[3] = 255;
        continue;
      }
      uint8_t y, u, v;
      RgbToVideoRange(rgb, y, u, v);
      buffer->data(0)[row * buffer->stride(0) + x] = y;
      if (row % 2 != 0 || x % 2 != 0) continue;
      if (format == BXPixelFormatI420) {
        buffer->data(1)[row / 2 * buffer->stride(1) + x / 2] = u;
        buffer->data(2)[row / 2 * buffer->stride(2) + x / 2] = v;
      } else {
        buffer->data(1)[row / 2 * buffer->stride(1) + x] = u;
        buffer->data(1)[row / 2 * buffer->stride(1) + x + 1] = v;
      }
    }
  }
  return buffer;
}

// The buffer as RGBA rows, YUV forms converted with the nearest chroma.
std::vector<uint8_t> Rgba(const BXPixelBuffer& buffer) {
  const int width = buffer.width();
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * buffer.height() * 4, 255);
  for (int row = 0; row < buffer.height(); ++row) {
    for (int x = 0; x < width; ++x) {
      uint8_t* out = &rgba[(static_cast<size_t>(row) * width + x) * 4];
      if (buffer.pixelFormat() == BXPixelFormatBGRA) {
        const uint8_t* in = buffer.data() + static_cast<size_t>(row) * buffer.stride() + x * 4;
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        continue;
      }
      const int y = buffer.data(0)[row * buffer.stride(0) + x];
      const bool planar = buffer.pixelFormat() == BXPixelFormatI420;
      const int chroma_row = row / 2;
      const int u = planar ? buffer.data(1)[chroma_row * buffer.stride(1) + x / 2]
                           : buffer.data(1)[chroma_row * buffer.stride(1) + x / 2 * 2];
      const int v = planar ? buffer.data(2)[chroma_row * buffer.stride(2) + x / 2]
                           : buffer.data(1)[chroma_row * buffer.stride(1) + x / 2 * 2 + 1];
      nexo::test::VideoRangeToRgb(y, u, v, out);
    }
  }
  return rgba;
}

class PhotoBackground : public ::testing::Test {
 protected:
  void SetUp() override {
    if (nexo::testing::publicNetworkSource("selfie_segmentation").empty()) {
      // A missing network has failed the test (or skipped it, with the fetch switched off).
      if (!IsSkipped()) FAIL() << "the person-segmentation network is missing";
      return;
    }
    portrait_ = nexo::test::ReadPhotograph("astronaut.png");
    ASSERT_GT(portrait_.width, 0);
    backdrop_ = nexo::test::Backdrop(portrait_.width, portrait_.height);
    ASSERT_TRUE(WritePng(BackdropPath(), backdrop_.data(), portrait_.width, portrait_.height));
  }
  std::string BackdropPath() const { return dir_.File("backdrop.png"); }

  // `picture` in `format` through a new engine that `settings` sets up, as RGBA; two frames, so
  // that a mask that arrives a frame late shows too. `frame_settings` may set the frame's angles.
  template <class Settings, class Frame = void (*)(BXPixelBufferData&)>
  std::vector<uint8_t> Through(
      uint32_t format, const nexo::test::Photograph& picture, Settings settings,
      Frame frame_settings = [](BXPixelBufferData&) {}) {
    std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
    settings(*engine);
    BXPixelBufferRef in = Fill(format, picture);
    BXPixelBufferRef out = BXPixelBuffer::create(format, picture.width, picture.height);
    BXPixelBufferData frame;
    frame.bufferIn = in;
    frame.bufferOut = out;
    frame_settings(frame);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
    engine->destroyEngine();
    return Rgba(*out);
  }
  // The same road with an identity lookup alone: the judge of the form's own conversions.
  std::vector<uint8_t> Plain(uint32_t format, const nexo::test::Photograph& picture) {
    return Through(format, picture, [](BellisEngine& engine) {
      engine.setBellisBeautyType(BellisBeautyTypeLut, true);
      engine.setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
    });
  }
  nexo::test::Photograph Backdrop() const {
    nexo::test::Photograph photo{portrait_.width, portrait_.height, {}};
    for (size_t i = 0; i < backdrop_.size(); ++i) {
      if (i % 4 != 3) photo.rgb.push_back(backdrop_[i]);
    }
    return photo;
  }

  static constexpr uint32_t kFormats[] = {BXPixelFormatBGRA, BXPixelFormatNV12Video,
                                          BXPixelFormatI420};
  nexo::test::Photograph portrait_;
  std::vector<uint8_t> backdrop_;
  nexo::test::TempDir dir_;
};

TEST_F(PhotoBackground, BlurKeepsThePersonAndTakesTheBackgroundsDetail) {
  for (const uint32_t format : kFormats) {
    SCOPED_TRACE(format);
    const std::vector<uint8_t> plain = Plain(format, portrait_);
    const std::vector<uint8_t> blurred = Through(format, portrait_, [](BellisEngine& engine) {
      engine.setBellisBeautyType(BellisBeautyTypeBackground, true);
      engine.setSegmentBackgroundProcessType(kBackgroundBlur);
    });
    for (const DetailBox& box : kPortraitPerson) {
      EXPECT_LE(nexo::test::MaxDifference(blurred.data(), plain.data(), portrait_.width, 4, box), 4)
          << box.name;
    }
    for (const DetailBox& box : kPortraitBackground) {
      EXPECT_LE(nexo::test::FineDetail(blurred.data(), portrait_.width, portrait_.height, 4, box),
                nexo::test::FineDetail(plain.data(), portrait_.width, portrait_.height, 4, box) / 2)
          << box.name;
    }
  }
}

// A camera whose pictures come turned gives the frame's angle: the person is found on the
// picture turned upright, and the mask lies over her where she lies in the buffer. The portrait
// turned by a quarter, a half and three quarters, in every form, with the background blurred:
// her face and suit stay as the same frame unblurred has them, and the background loses its
// detail. Before, the upright mask was drawn on the frame as it lay: a half turn flipped it
// across her, keeping the rocket and blurring her helmet, and a quarter turn kept the flag.
TEST_F(PhotoBackground, TheMaskOfATurnedFrameLiesOverThePerson) {
  for (const int quarters : {1, 2, 3}) {
    nexo::test::Photograph turned = portrait_;
    for (int i = 0; i < quarters; ++i) turned = nexo::test::TurnedQuarter(turned);
    const auto with_angle = [quarters](BXPixelBufferData& frame) {
      frame.inputAngle = frame.outputAngle = static_cast<uint64_t>(90 * quarters);
    };
    for (const uint32_t format : kFormats) {
      SCOPED_TRACE(std::to_string(90 * quarters) + " degrees, format " + std::to_string(format));
      const std::vector<uint8_t> plain = Through(
          format, turned,
          [](BellisEngine& engine) {
            engine.setBellisBeautyType(BellisBeautyTypeLut, true);
            engine.setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
          },
          with_angle);
      const std::vector<uint8_t> blurred = Through(
          format, turned,
          [](BellisEngine& engine) {
            engine.setBellisBeautyType(BellisBeautyTypeBackground, true);
            engine.setSegmentBackgroundProcessType(kBackgroundBlur);
          },
          with_angle);
      for (const DetailBox& upright_box : kPortraitPerson) {
        const DetailBox box =
            nexo::test::TurnedBox(upright_box, portrait_.width, portrait_.height, quarters);
        EXPECT_LE(nexo::test::MaxDifference(blurred.data(), plain.data(), turned.width, 4, box), 4)
            << box.name;
      }
      for (const DetailBox& upright_box : kPortraitBackground) {
        const DetailBox box =
            nexo::test::TurnedBox(upright_box, portrait_.width, portrait_.height, quarters);
        EXPECT_LE(nexo::test::FineDetail(blurred.data(), turned.width, turned.height, 4, box),
                  nexo::test::FineDetail(plain.data(), turned.width, turned.height, 4, box) / 2)
            << box.name;
      }
    }
  }
}

// The picture behind the person lies behind her wherever the picture is mirrored: by the input
// flip, which mirrors the portrait as it is drawn, and by the picture's own flip across, which
// mirrors the picture alone. Her face and suit stay as the portrait mirrored the same way has
// them. Before, the mask stayed where she was before the input flip (the picture covered her
// face), and the picture's own flip mirrored the mask with it.
TEST_F(PhotoBackground, APictureBehindTheMirroredPortraitStaysBehindHer) {
  constexpr int kFlipX = 1, kFlipY = 2;
  const struct {
    int input_flip;
    bool picture_flip_x;
  } cases[] = {{kFlipX, false}, {kFlipY, false}, {0, true}, {kFlipX, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("input flip " + std::to_string(c.input_flip) + ", picture flipped across " +
                 std::to_string(c.picture_flip_x));
    const int width = portrait_.width, height = portrait_.height;
    const std::vector<uint8_t> plain =
        Through(BXPixelFormatBGRA, portrait_, [&](BellisEngine& engine) {
          engine.setInputFlip(c.input_flip);
          engine.setBellisBeautyType(BellisBeautyTypeLut, true);
          engine.setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
        });
    const std::vector<uint8_t> replaced =
        Through(BXPixelFormatBGRA, portrait_, [&](BellisEngine& engine) {
          engine.setInputFlip(c.input_flip);
          engine.setSegmentBackground(BackdropPath(), c.picture_flip_x, false);
        });
    for (const DetailBox& upright : kPortraitPerson) {
      DetailBox box = upright;
      if ((c.input_flip & kFlipX) != 0)
        box = {box.name, width - box.x1, box.y0, width - box.x0, box.y1};
      if ((c.input_flip & kFlipY) != 0)
        box = {box.name, box.x0, height - box.y1, box.x1, height - box.y0};
      EXPECT_LE(nexo::test::MaxDifference(replaced.data(), plain.data(), width, 4, box), 6)
          << box.name;
    }
  }
}

// The blur weighs what it gathers by the background mask, so that the dark hair does not spread a
// dark ring into the light wall beside it (a blur of the whole frame darkens it by 17 levels).
TEST_F(PhotoBackground, BlurKeepsTheBackgroundBesideTheHairInItsOwnColours) {
  const std::vector<uint8_t> plain = Plain(BXPixelFormatBGRA, portrait_);
  const std::vector<uint8_t> blurred = Through(BXPixelFormatBGRA, portrait_, [](BellisEngine& e) {
    e.setBellisBeautyType(BellisBeautyTypeBackground, true);
    e.setSegmentBackgroundProcessType(kBackgroundBlur);
  });
  for (const DetailBox& box : nexo::test::kPortraitBesideHair) {
    EXPECT_LE(std::abs(nexo::test::MeanLumaDifference(blurred.data(), plain.data(), portrait_.width,
                                                      4, box)),
              5)
        << box.name;
  }
}

TEST_F(PhotoBackground, APictureShowsBehindThePersonByEitherRoad) {
  const struct {
    const char* name;
    std::function<void(BellisEngine&, const std::string&)> settings;
  } roads[] = {
      {"the type, then the picture",
       [](BellisEngine& engine, const std::string& path) {
         engine.setBellisBeautyType(BellisBeautyTypeBackground, true);
         engine.setSegmentBackgroundProcessType(kBackgroundPicture);
         engine.setSegmentBackground(path, false, false);
       }},
      {"the picture, then the type",
       [](BellisEngine& engine, const std::string& path) {
         engine.setSegmentBackground(path, false, false);
         engine.setBellisBeautyType(BellisBeautyTypeBackground, true);
         engine.setSegmentBackgroundProcessType(kBackgroundPicture);
       }},
  };
  for (const uint32_t format : kFormats) {
    SCOPED_TRACE(format);
    const std::vector<uint8_t> plain = Plain(format, portrait_);
    const std::vector<uint8_t> plain_backdrop = Plain(format, Backdrop());
    for (const auto& road : roads) {
      SCOPED_TRACE(road.name);
      const std::vector<uint8_t> replaced = Through(
          format, portrait_, [&](BellisEngine& engine) { road.settings(engine, BackdropPath()); });
      for (const DetailBox& box : kPortraitPerson) {
        EXPECT_LE(nexo::test::MaxDifference(replaced.data(), plain.data(), portrait_.width, 4, box),
                  6)
            << box.name;
      }
      for (const DetailBox& box : kPortraitBackground) {
        EXPECT_LE(nexo::test::MaxDifference(replaced.data(), plain_backdrop.data(), portrait_.width,
                                            4, box),
                  12)
            << box.name;
      }
    }
  }
}

// A background picture that cannot be read, by the setter and by addSettings, with the
// background type switched on before it, after it or not at all: the frame comes through as it
// came (before, the person stood over black) and the background type says it drew nothing, and
// why, naming the picture.
TEST_F(PhotoBackground, APictureThatCannotBeReadDrawsNothingAndSaysWhy) {
  const std::string missing = dir_.File("missing.png");
  const std::string broken = dir_.File("broken.png");
  nexo::test::WriteText(broken, "no picture at all");
  const auto by_setter = [](BellisEngine& engine, const std::string& path) {
    engine.setSegmentBackground(path, false, false);
  };
  const auto by_action = [](BellisEngine& engine, const std::string& path) {
    EXPECT_TRUE(engine.addSettings(
        {{"action", int64_t{27}}, {"bgImgPath", path}, {"flipX", false}, {"flipY", false}}));
  };
  const auto type_on = [](BellisEngine& engine) {
    EXPECT_TRUE(engine.addSettings(
        {{"action", int64_t{0}}, {"type", BellisBeautyTypeBackground}, {"enable", true}}));
    engine.setSegmentBackgroundProcessType(kBackgroundPicture);
  };
  const struct {
    const char* name;
    std::function<void(BellisEngine&, const std::string&)> settings;
  } roads[] = {
      {"the type, then the picture by the setter",
       [&](BellisEngine& e, const std::string& path) { type_on(e), by_setter(e, path); }},
      {"the type, then the picture by addSettings",
       [&](BellisEngine& e, const std::string& path) { type_on(e), by_action(e, path); }},
      {"the picture, then the type",
       [&](BellisEngine& e, const std::string& path) { by_setter(e, path), type_on(e); }},
      {"a good picture, then one that cannot be read",
       [&](BellisEngine& e, const std::string& path) {
         type_on(e), by_setter(e, BackdropPath()), type_on(e), by_setter(e, path);
       }},
      {"the picture alone", by_setter},
  };
  const std::vector<uint8_t> plain = Plain(BXPixelFormatBGRA, portrait_);
  for (const std::string& path : {missing, broken}) {
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(road.name) + ": " + path);
      std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
      // The identity lookup of Plain, so that the frame is drawn whatever the background does.
      engine->setBellisBeautyType(BellisBeautyTypeLut, true);
      engine->setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
      road.settings(*engine, path);
      BXPixelBufferRef in = Fill(BXPixelFormatBGRA, portrait_);
      BXPixelBufferRef out =
          BXPixelBuffer::create(BXPixelFormatBGRA, portrait_.width, portrait_.height);
      BXPixelBufferData frame;
      frame.bufferIn = in;
      frame.bufferOut = out;
      for (int i = 0; i < 2; ++i) engine->processPixelBuffer(&frame);
      std::string why;
      EXPECT_FALSE(engine->getBellisBeautyDrawnState(BellisBeautyTypeBackground, &why));
      EXPECT_NE(why.find("its picture " + path + " cannot be read"), std::string::npos) << why;
      const std::vector<uint8_t> drawn = Rgba(*out);
      int most = 0;
      for (size_t i = 0; i < drawn.size(); ++i)
        most = std::max(most, std::abs(drawn[i] - plain[i]));
      EXPECT_LE(most, 6);
      engine->destroyEngine();
    }
  }
}

// The foreground padding widens the person's mask by one pixel a step before the picture is put
// behind her, by the setter and by addSettings alike: the backdrop shows on fewer pixels, none of
// them where it did not show without the padding, and a padding beyond the frame's sides, up to
// the largest int, keeps the whole frame as it came. Before, the padding was stored where the
// segmentation never read it: every padding gave the mask of padding 0.
TEST_F(PhotoBackground, TheForegroundPaddingWidensThePersonBeforeThePicture) {
  const std::vector<uint8_t> plain = Plain(BXPixelFormatBGRA, portrait_);
  const std::vector<uint8_t> plain_backdrop = Plain(BXPixelFormatBGRA, Backdrop());
  // The pixels of a replaced picture that are nearer the backdrop than the portrait.
  const auto backdrop_shown = [&](const std::vector<uint8_t>& replaced) {
    std::vector<bool> shown(replaced.size() / 4);
    for (size_t i = 0; i < shown.size(); ++i) {
      int to_backdrop = 0, to_portrait = 0;
      for (size_t c = 0; c < 3; ++c) {
        to_backdrop += std::abs(replaced[4 * i + c] - plain_backdrop[4 * i + c]);
        to_portrait += std::abs(replaced[4 * i + c] - plain[4 * i + c]);
      }
      shown[i] = to_backdrop < to_portrait;
    }
    return shown;
  };
  const auto with_padding = [&](int32_t padding, bool by_settings) {
    return backdrop_shown(Through(BXPixelFormatBGRA, portrait_, [&](BellisEngine& engine) {
      engine.setBellisBeautyType(BellisBeautyTypeBackground, true);
      engine.setSegmentBackgroundProcessType(kBackgroundPicture);
      engine.setSegmentBackground(BackdropPath(), false, false);
      if (by_settings) {
        EXPECT_TRUE(engine.addSettings({{"action", int64_t{13}}, {"foregroundPadding", padding}}));
      } else {
        engine.setAISegmentForegroundPadding(padding);
      }
    }));
  };
  const std::vector<bool> unpadded = with_padding(0, false);
  const auto count = [](const std::vector<bool>& shown) { return std::ranges::count(shown, true); };
  ASSERT_GT(count(unpadded), static_cast<long>(unpadded.size() / 4));
  for (const bool by_settings : {false, true}) {
    SCOPED_TRACE(by_settings ? "addSettings" : "the setter");
    const std::vector<bool> padded = with_padding(12, by_settings);
    // Twelve steps around an outline hundreds of pixels long.
    EXPECT_LT(count(padded) + 2000, count(unpadded));
    long newly_shown = 0;
    for (size_t i = 0; i < padded.size(); ++i) newly_shown += padded[i] && !unpadded[i];
    EXPECT_LE(newly_shown, 50);
    EXPECT_EQ(count(with_padding(std::numeric_limits<int32_t>::max(), by_settings)), 0);
  }
}

// The portrait's face through the public class and the public face networks, in every
// pixel-buffer form: the face-detect delegate reports her face where it is, the mosaic pixelates
// it and leaves the rest within a level, and the face points drawn for debugging lie on it.
// Raw bytes of R, G and B whose rows are padded reach the person network as packed rows do: the
// next texture frame is drawn from their own mask. Here a frame of noise, which holds nobody,
// follows the portrait, and the blur takes all of it, the same whatever the padding. Before, the
// network refused padded rows and the portrait's mask stayed: her outline was drawn, sharp, on the
// noise.
TEST_F(PhotoBackground, PaddedRawRowsGiveTheirOwnMaskNotTheLastFrames) {
  if (portrait_.width == 0) return;
  constexpr int kSide = 512;
  ASSERT_EQ(portrait_.width, kSide);
  ASSERT_EQ(portrait_.height, kSide);
  std::vector<uint8_t> portrait_rgba(kSide * kSide * 4, 255), noise_rgba(kSide * kSide * 4, 255);
  uint32_t seed = 1;
  for (int i = 0; i < kSide * kSide; ++i) {
    for (int k = 0; k < 3; ++k) {
      portrait_rgba[4 * i + k] = portrait_.rgb[3 * i + k];
      seed = seed * 1103515245 + 12345;
      noise_rgba[4 * i + k] = static_cast<uint8_t>(60 + (seed >> 16) % 120);
    }
  }
  // The blurred noise through a new engine, its bytes given with `padding` bytes after each row.
  const auto blurred_noise = [&](int padding) {
    std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
    engine->beautyMediaEngine();  // Its context is now current.
    const GLuint portrait = test::MakeTexture(kSide, kSide, portrait_rgba);
    const GLuint noise = test::MakeTexture(kSide, kSide, noise_rgba);
    engine->setBellisBeautyType(BellisBeautyTypeBackground, true);
    engine->setSegmentBackgroundProcessType(kBackgroundBlur);
    BXTextureData first{portrait, 0, kSide, kSide};
    engine->processTexture(&first);
    engine->updateInputDataAndRunAlg(portrait_.rgb.data(), 0, kSide, kSide, kSide * 3, 0, 0, 0);
    BXTextureData second{portrait, 0, kSide, kSide};
    EXPECT_EQ(engine->processTexture(&second), BellisProcessRendered);
    const int stride = kSide * 3 + padding;
    std::vector<uint8_t> rows(static_cast<size_t>(stride) * kSide);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        std::copy_n(&noise_rgba[(static_cast<size_t>(y) * kSide + x) * 4], 3,
                    &rows[static_cast<size_t>(y) * stride + 3 * x]);
      }
    }
    engine->updateInputDataAndRunAlg(rows.data(), 0, kSide, kSide, stride, 0, 0, 0);
    BXTextureData third{noise, 0, kSide, kSide};
    EXPECT_EQ(engine->processTexture(&third), BellisProcessRendered);
    std::vector<uint8_t> out = test::ReadTexture(third.outputTextureID, kSide, kSide);
    engine->destroyEngine();
    return out;
  };
  const std::vector<uint8_t> packed = blurred_noise(0);
  const std::vector<uint8_t> padded = blurred_noise(16);
  EXPECT_LE(test::MaxColourDifference(packed, padded), 1);
  // Inside the portrait's face and far from her the noise is blurred alike: its mean change.
  const auto mean_change = [&](const std::vector<uint8_t>& out, const DetailBox& box) {
    double sum = 0;
    for (int y = box.y0; y < box.y1; ++y) {
      for (int x = box.x0; x < box.x1; ++x) {
        for (int k = 0; k < 3; ++k) {
          const size_t i = (static_cast<size_t>(y) * kSide + x) * 4 + k;
          sum += std::abs(out[i] - noise_rgba[i]);
        }
      }
    }
    return sum / (3.0 * (box.x1 - box.x0) * (box.y1 - box.y0));
  };
  for (const DetailBox& box :
       {DetailBox{"her face", 180, 90, 270, 180}, DetailBox{"the backdrop", 400, 10, 500, 100}}) {
    SCOPED_TRACE(box.name);
    EXPECT_GT(mean_change(padded, box), 10);
  }
}

TEST(PhotoFaces, TheDelegateTheMosaicAndThePointsFollowThePortraitsFace) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const nexo::test::Photograph portrait = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  const DetailBox face{"face", 160, 60, 295, 195};
  const auto through = [&](uint32_t format, const std::function<void(BellisEngine&)>& settings,
                           test::RecordingDelegate* delegate) {
    std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
    auto recorder = std::make_shared<test::RecordingDelegate>();
    engine->setDelegate(recorder);
    engine->setBellisBeautyType(BellisBeautyTypeLut, true);
    engine->setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
    settings(*engine);
    BXPixelBufferRef in = Fill(format, portrait);
    BXPixelBufferRef out = BXPixelBuffer::create(format, portrait.width, portrait.height);
    BXPixelBufferData frame;
    frame.bufferIn = in;
    frame.bufferOut = out;
    EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
    // The faces the frame posted are heard before the engine goes, which drops what is queued.
    test::DrainMainQueue();
    engine->destroyEngine();
    if (delegate != nullptr) delegate->faces = recorder->faces;
    return Rgba(*out);
  };
  const auto outside = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return nexo::test::MaxDifferenceOutside(a.data(), b.data(), portrait.width, portrait.height,
                                            face);
  };
  for (const uint32_t format : {BXPixelFormatBGRA, BXPixelFormatNV12Video, BXPixelFormatI420}) {
    SCOPED_TRACE(format);
    test::RecordingDelegate detected;
    const std::vector<uint8_t> plain = through(
        format, [](BellisEngine& e) { e.setBellisBeautyType(BellisBeautyTypeFaceDetect, true); },
        &detected);
    ASSERT_FALSE(detected.faces.empty());
    const BXFaceInfoData& faces = detected.faces.back();
    ASSERT_EQ(faces.faceCount, 1);
    ASSERT_TRUE(faces.faceInfoItems);
    const BXRect& r = faces.faceInfoItems->front().faceRect;
    EXPECT_NEAR(r.x + r.width / 2, 226, 10);
    EXPECT_NEAR(r.y + r.height / 2, 130, 12);
    EXPECT_NEAR(r.width, 95, 15);
    EXPECT_LT(std::abs(faces.faceInfoItems->front().faceYPR.yaw), 0.25);

    const std::vector<uint8_t> mosaic = through(
        format,
        [](BellisEngine& e) {
          e.setBellisBeautyType(BellisBeautyTypeMosaic, true);
          e.setBellisBeautyParams(24, 0.1f);
        },
        nullptr);
    EXPECT_GE(nexo::test::MaxDifference(mosaic.data(), plain.data(), portrait.width, 4, face), 20);
    EXPECT_LE(outside(mosaic, plain), 1);

    const std::vector<uint8_t> points = through(
        format,
        [](BellisEngine& e) {
          e.setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
          e.showFaceDetectPoint(true);
        },
        nullptr);
    EXPECT_GE(nexo::test::MaxDifference(points.data(), plain.data(), portrait.width, 4, face), 40);
    EXPECT_LE(outside(points, plain), 1);
  }
}

}  // namespace
}  // namespace bellis
