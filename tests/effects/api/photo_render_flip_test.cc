// The render flip through the public class on photographs, effect by effect: textures whose rows
// run bottom-up get every effect where the person lies in them, and pixel buffers, which are both
// what the algorithms read and what is drawn, come out as they do without the flag.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "nexo/effects/bellis_engine.h"
#include "support/photographs.h"
#include "support/picture_boxes.h"
#include "support/public_networks.h"

namespace bellis {
namespace {

struct Effect {
  const char* name;
  const char* photograph;
  std::function<void(BellisEngine&)> settings;
};

const Effect kEffects[] = {
    {"hair colour", "astronaut.png",
     [](BellisEngine& engine) {
       engine.setBellisBeautyType(BellisBeautyTypeHairRecolor, true);
       engine.setHairColorWithRed(1.0f, 0.0f, 0.0f);
     }},
    {"face mosaic", "astronaut.png",
     [](BellisEngine& engine) {
       engine.setBellisBeautyType(BellisBeautyTypeMosaic, true);
       engine.setBellisBeautyParams(BellisBeautyParamMosaic, 0.1f);
     }},
    {"background blur", "astronaut.png",
     [](BellisEngine& engine) {
       engine.setBellisBeautyType(BellisBeautyTypeBackground, true);
       engine.setSegmentBackgroundProcessType(1);
     }},
    {"big eyes", "astronaut.png",
     [](BellisEngine& engine) {
       engine.setBellisBeautyType(BellisBeautyTypeFaceShape, true);
       engine.setFaceShape(8, 1.0f);  // Big eyes.
     }},
    {"lipstick", "astronaut.png",
     [](BellisEngine& engine) {
       engine.setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
       engine.setBellisBeautyParams(BellisBeautyParamLipstick, 1.0f);
     }},
    {"body shaping", "footballer.png",
     [](BellisEngine& engine) {
       engine.setBellisBeautyType(BellisBeautyTypeBodyShape, true);
       engine.setBodyShape(0, 1.0f);
     }},
};

constexpr int kFrames = 3;

std::vector<uint8_t> Rgba(const nexo::test::Photograph& photo) {
  std::vector<uint8_t> rgba(static_cast<size_t>(photo.width) * photo.height * 4, 255);
  for (size_t i = 0; i < static_cast<size_t>(photo.width) * photo.height; ++i) {
    std::copy_n(&photo.rgb[3 * i], 3, &rgba[4 * i]);
  }
  return rgba;
}

std::vector<uint8_t> RowsReversed(const std::vector<uint8_t>& rgba, int width, int height) {
  std::vector<uint8_t> reversed(rgba.size());
  const size_t row = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    std::copy_n(&rgba[y * row], row, &reversed[(height - 1 - y) * row]);
  }
  return reversed;
}

// `photo` as an RGBA buffer of `format` (BGRA or RGBA) through an engine set up by `effect`, the
// render flip as `flip`, as RGBA rows.
std::vector<uint8_t> ThroughBuffers(const Effect& effect, const nexo::test::Photograph& photo,
                                    uint32_t format, int angle, bool flip) {
  std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
  engine->setFaceRenderFlipY(flip, false);
  effect.settings(*engine);
  const std::vector<uint8_t> rgba = Rgba(photo);
  BXPixelBufferData frame;
  frame.bufferIn = BXPixelBuffer::create(format, photo.width, photo.height);
  frame.bufferOut = BXPixelBuffer::create(format, photo.width, photo.height);
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width; ++x) {
      const uint8_t* p = &rgba[(static_cast<size_t>(y) * photo.width + x) * 4];
      uint8_t* out = frame.bufferIn->data() + static_cast<size_t>(y) * frame.bufferIn->stride() +
                     static_cast<size_t>(x) * 4;
      const bool bgra = format == BXPixelFormatBGRA;
      out[0] = p[bgra ? 2 : 0], out[1] = p[1], out[2] = p[bgra ? 0 : 2], out[3] = 255;
    }
  }
  frame.inputAngle = frame.outputAngle = static_cast<uint64_t>(angle);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  }
  engine->destroyEngine();
  std::vector<uint8_t> out(rgba.size());
  const BXPixelBuffer& buffer = *frame.bufferOut;
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width; ++x) {
      const uint8_t* in = buffer.data() + static_cast<size_t>(y) * buffer.stride() + x * 4;
      uint8_t* p = &out[(static_cast<size_t>(y) * photo.width + x) * 4];
      const bool bgra = format == BXPixelFormatBGRA;
      p[0] = in[bgra ? 2 : 0], p[1] = in[1], p[2] = in[bgra ? 0 : 2], p[3] = in[3];
    }
  }
  return out;
}

// `photo` through the texture road: its texture holds the rows bottom first when `flip`, as a
// picture drawn upright by GL does, while the algorithms read the photograph's bytes top row
// first, shrunk by `shrink` when above 1 (as a push reads its pictures back for them). The output
// texture's rows come back top row first.
std::vector<uint8_t> ThroughTextures(const Effect& effect, const nexo::test::Photograph& photo,
                                     bool flip, int shrink = 1) {
  std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
  engine->beautyMediaEngine();  // Its context is now current.
  engine->setFaceRenderFlipY(flip, false);
  effect.settings(*engine);
  const std::vector<uint8_t> rgba = Rgba(photo);
  const GLuint texture = test::MakeTexture(
      photo.width, photo.height, flip ? RowsReversed(rgba, photo.width, photo.height) : rgba);
  BXTextureData empty{texture, 0, 0, 0};
  engine->processTexture(&empty);
  BXTextureData frame{texture, 0, photo.width, photo.height};
  const nexo::test::Photograph read = shrink > 1 ? nexo::test::Shrunk(photo, shrink) : photo;
  const std::vector<uint8_t> bytes = shrink > 1 ? Rgba(read) : rgba;
  // A first frame sets the size that smaller bytes stand for.
  if (shrink > 1) {
    EXPECT_EQ(engine->processTexture(&frame), BellisProcessRendered);
  }
  for (int i = 0; i < kFrames; ++i) {
    engine->updateInputDataAndRunAlg(bytes.data(), BellisImageFormatRGBA, read.width, read.height,
                                     read.width * 4, 0, 0, 0);
    frame.outputTextureID = 0;
    EXPECT_EQ(engine->processTexture(&frame), BellisProcessRendered);
  }
  std::vector<uint8_t> out = test::ReadTexture(frame.outputTextureID, photo.width, photo.height);
  glDeleteTextures(1, &texture);
  engine->destroyEngine();
  return flip ? RowsReversed(out, photo.width, photo.height) : out;
}

// Pixels that differ by more than `levels` between two pictures.
int Moved(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int levels = 1) {
  int moved = 0;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
    for (int k = 0; k < 3; ++k) {
      if (std::abs(a[i + k] - b[i + k]) > levels) {
        ++moved;
        break;
      }
    }
  }
  return moved;
}

class PhotoRenderFlip : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* network : {"face_detection_short_range", "selfie_segmentation"}) {
      if (nexo::testing::publicNetworkSource(network).empty()) {
        if (!IsSkipped()) FAIL() << network << " is missing";
        return;
      }
    }
    ready_ = true;
  }
  bool ready_ = false;
};

// Each effect changes its photograph, and the flag moves none of its pixels on a pixel buffer, at
// every turn of the frame. Before, the hair's tint was drawn upside down (on the wall), the mosaic
// on her chest and the person's mask mirrored left to right (her face blurred, the wall sharp).
TEST_F(PhotoRenderFlip, PixelBuffersComeOutAsWithoutTheFlag) {
  if (!ready_) return;
  for (const Effect& effect : kEffects) {
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(effect.photograph);
    ASSERT_GT(photo.width, 0);
    for (const int angle : {0, 90, 180}) {
      const nexo::test::Photograph turned = angle == 0    ? photo
                                            : angle == 90 ? nexo::test::TurnedQuarter(photo)
                                                          : nexo::test::HalfTurned(photo);
      for (const uint32_t format : {BXPixelFormatBGRA, BXPixelFormatRGBA}) {
        SCOPED_TRACE(std::string(effect.name) + ", " + std::to_string(angle) + " degrees, format " +
                     std::to_string(format));
        const std::vector<uint8_t> plain = ThroughBuffers(effect, turned, format, angle, false);
        const std::vector<uint8_t> flipped = ThroughBuffers(effect, turned, format, angle, true);
        EXPECT_GT(Moved(plain, Rgba(turned)), 200) << "the effect drew nothing";
        EXPECT_EQ(Moved(flipped, plain), 0);
      }
    }
  }
}

// A texture whose rows run bottom-up, with the flag, gets the hair colour, the background blur,
// the lipstick, the big eyes and body shaping where the person lies in it: read the right way up,
// the same picture as the upright texture without the flag, but for pixels that the masks' and
// the meshes' sampling puts a row apart (under 8 levels but for those counted). Body shaping
// mirrors its points by whole rows, so its edges fall a row off the upright texture's. Before, the
// blur's mask was mirrored left to right (162859 pixels moved by more than a level), the
// lipstick was drawn on her nose, and body shaping moved bands of the crowd behind the footballer
// by a row (13672 pixels).
TEST_F(PhotoRenderFlip, BottomUpTexturesGetTheEffectsOnThePerson) {
  if (!ready_) return;
  const struct {
    const Effect& effect;
    int allowed;
  } cases[] = {{kEffects[0], 64},
               {kEffects[2], 64},
               {kEffects[3], 64},
               {kEffects[4], 64},
               {kEffects[5], 2000}};
  for (const auto& [effect, allowed] : cases) {
    SCOPED_TRACE(effect.name);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(effect.photograph);
    ASSERT_GT(photo.width, 0);
    const std::vector<uint8_t> plain = ThroughTextures(effect, photo, false);
    const std::vector<uint8_t> flipped = ThroughTextures(effect, photo, true);
    EXPECT_GT(Moved(plain, Rgba(photo)), 200) << "the effect drew nothing";
    EXPECT_LE(Moved(flipped, plain, 8), allowed);
  }
}

// Bytes for the algorithms smaller than the texture they stand for, as a push reads its pictures
// back at half their size for the networks: what is found on them is mapped up onto the texture,
// so each face effect changes its own part of her face (the boxes and the least change of the
// pixel-buffer tests of the face effects) and leaves the rest within a level, and body shaping
// moves the footballer and leaves the corner away from him. That corner is not left untouched:
// the whole body's grid spans the frame and reaches it by a fraction of a pixel, which on the
// smooth sky as taken changes no byte by more than the lookup's level, and with a camera's noise
// of three levels changes some by two; what holds is that no corner pixel moves by a quarter of a
// pixel (ChangeBeyondAQuarterPixel). Before, the points stood at half their places: the lipstick
// was drawn on her brow.
TEST_F(PhotoRenderFlip, BytesSmallerThanTheTextureGetTheEffectsOnThePerson) {
  if (!ready_) return;
  const struct {
    const Effect& effect;
    nexo::test::DetailBox region;
    int least_change;
  } cases[] = {{kEffects[1], {"face", 160, 60, 295, 195}, 40},
               {kEffects[3], {"upper face", 150, 50, 300, 145}, 20},
               {kEffects[4], {"lips", 190, 125, 260, 162}, 40},
               {kEffects[5], {"footballer", 60, 50, 470, 342}, 16}};
  for (const auto& [effect, region, least_change] : cases) {
    SCOPED_TRACE(effect.name);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(effect.photograph);
    ASSERT_GT(photo.width, 0);
    const std::vector<uint8_t> in = Rgba(photo);
    const std::vector<uint8_t> out = ThroughTextures(effect, photo, false, 2);
    EXPECT_GE(nexo::test::MaxDifference(out.data(), in.data(), photo.width, 4, region),
              least_change);
    if (effect.name == std::string("body shaping")) {
      EXPECT_LE(
          nexo::test::ChangeBeyondAQuarterPixel(out.data(), in.data(), photo.width, photo.height, 4,
                                                {"top right corner", 470, 0, 548, 120}),
          test::kLookupLevels);
    } else {
      EXPECT_LE(nexo::test::MaxDifferenceOutside(out.data(), in.data(), photo.width, photo.height,
                                                 region),
                1);
    }
  }
}

}  // namespace
}  // namespace bellis
