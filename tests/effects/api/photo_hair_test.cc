// Hair colour on the portrait through the public class, with the public face networks finding her
// face: the hair network (a stand-in that keys on dark pixels) reads a region around the face, and
// a frame that comes turned is recoloured over the same part of her as the upright frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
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

using nexo::test::DetailBox;

// The portrait (512 x 512): the darker strands of her hair left and right of her face, inside the
// region the hair network reads around the face, and the dark visor of the helmet at the bottom
// right, outside it.
constexpr DetailBox kHair[] = {{"hair left of the face", 160, 70, 180, 110},
                               {"hair right of the face", 270, 70, 295, 120}};
constexpr DetailBox kOutsideTheRegion{"helmet", 440, 440, 512, 512};

// Tints stronger than this count as recoloured: the mask's soft edge and the colour conversions
// stay below it.
constexpr int kRecoloured = 12;

BXPixelBufferRef Fill(const nexo::test::Photograph& photo) {
  BXPixelBufferRef in = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width; ++x) {
      const uint8_t* rgb = &photo.rgb[(static_cast<size_t>(y) * photo.width + x) * 3];
      uint8_t* out = in->data() + static_cast<size_t>(y) * in->stride() + x * 4;
      out[0] = rgb[2], out[1] = rgb[1], out[2] = rgb[0], out[3] = 255;
    }
  }
  return in;
}

// The photograph through an engine, hair coloured red when `hair`, as RGBA rows; the frame's
// angles are `angle`. Two frames, so that a mask a frame late shows too; then, for each of
// `later`, that colour set and one frame more.
std::vector<uint8_t> Through(const nexo::test::Photograph& photo, bool hair, int angle,
                             const std::vector<std::array<float, 3>>& later = {}) {
  std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
  if (hair) {
    engine->setBellisBeautyType(BellisBeautyTypeHairRecolor, true);
    engine->setHairColorWithRed(1.0f, 0.0f, 0.0f);
  } else {
    engine->setBellisBeautyType(BellisBeautyTypeLut, true);
    engine->setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
  }
  BXPixelBufferData frame;
  frame.bufferIn = Fill(photo);
  frame.bufferOut = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
  frame.inputAngle = frame.outputAngle = static_cast<uint64_t>(angle);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  }
  for (const auto& [red, green, blue] : later) {
    engine->setHairColorWithRed(red, green, blue);
    EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  }
  engine->destroyEngine();
  const BXPixelBuffer& out = *frame.bufferOut;
  std::vector<uint8_t> rgba(static_cast<size_t>(photo.width) * photo.height * 4);
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width; ++x) {
      const uint8_t* in = out.data() + static_cast<size_t>(y) * out.stride() + x * 4;
      uint8_t* p = &rgba[(static_cast<size_t>(y) * photo.width + x) * 4];
      p[0] = in[2], p[1] = in[1], p[2] = in[0], p[3] = in[3];
    }
  }
  return rgba;
}

// Per pixel, whether the recoloured picture's red stands above the plain one's by more than
// kRecoloured.
std::vector<bool> Recoloured(const std::vector<uint8_t>& coloured,
                             const std::vector<uint8_t>& plain) {
  std::vector<bool> out(plain.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = coloured[4 * i] - plain[4 * i] > kRecoloured;
  }
  return out;
}

int Count(const std::vector<bool>& pixels, int width, const DetailBox& box) {
  int n = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) n += pixels[static_cast<size_t>(y) * width + x] ? 1 : 0;
  }
  return n;
}

// The portrait as taken and with noise of up to two levels on every byte.
class PhotoHair : public ::testing::TestWithParam<nexo::test::PhotoNoise> {
 protected:
  void SetUp() override {
    if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
    portrait_ =
        nexo::test::Noisy(nexo::test::ReadPhotograph("astronaut.png"), GetParam().levels, 44);
    ASSERT_GT(portrait_.width, 0);
  }
  nexo::test::Photograph portrait_;
};

// The hair network reads the frame as it lies in the buffer, in a region around the face that the
// face finder found on the picture turned upright, measured above and below her head: it reads the
// pixels of her that it reads of the upright frame, turned. The stand-in keys on 4 x 4 blocks of
// its 224 x 224 input, onto which a quarter turn of the same pixels lays the same blocks: the
// portrait turned by a quarter, a half and three quarters, given with its angle, is recoloured on
// the upright frame's pixels, turned, every one. Before, the region itself was laid back and
// truncated to pixels on the buffer, a pixel off the upright crop turned (columns 58 to 421 of
// the upright picture against 57 to 420), which moved every sample: of the upright frame's 22,400
// recoloured pixels, 1,000 to 1,900 were recoloured in one frame alone, up to 44 of them on the
// photograph as taken and 118 with noise 9 pixels and more from any of the other's. Before that,
// the region of the face on the upright picture was taken for one on the buffer and widened along
// the buffer's axes: 3,400 to 7,100 kept their colour and 3,100 to 9,800 others were recoloured.
TEST_P(PhotoHair, ATurnedFrameIsRecolouredWhereTheUprightFrameIs) {
  if (portrait_.width == 0) return;
  const int width = portrait_.width;
  const std::vector<bool> upright =
      Recoloured(Through(portrait_, true, 0), Through(portrait_, false, 0));
  for (const DetailBox& box : kHair) {
    EXPECT_GT(3 * Count(upright, width, box), 2 * (box.x1 - box.x0) * (box.y1 - box.y0))
        << box.name;
  }
  EXPECT_EQ(Count(upright, width, kOutsideTheRegion), 0) << kOutsideTheRegion.name;

  for (const int quarters : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(90 * quarters) + " degrees");
    nexo::test::Photograph turned = portrait_;
    for (int i = 0; i < quarters; ++i) turned = nexo::test::TurnedQuarter(turned);
    const std::vector<bool> coloured =
        Recoloured(Through(turned, true, 90 * quarters), Through(turned, false, 90 * quarters));
    // The turned frame's recoloured pixels, turned back upright.
    std::vector<uint8_t> as_rgba(coloured.size() * 4);
    for (size_t i = 0; i < coloured.size(); ++i) as_rgba[4 * i] = coloured[i] ? 255 : 0;
    const std::vector<uint8_t> turned_back =
        nexo::test::TurnedRgba(as_rgba, turned.width, turned.height, 4 - quarters);
    int only_upright = 0, only_turned = 0;
    for (size_t i = 0; i < upright.size(); ++i) {
      const bool back = turned_back[4 * i] != 0;
      only_upright += upright[i] && !back ? 1 : 0;
      only_turned += back && !upright[i] ? 1 : 0;
    }
    EXPECT_EQ(only_turned, 0) << "recoloured where the upright frame is not";
    EXPECT_EQ(only_upright, 0) << "left where the upright frame is recoloured";
  }
}

// A colour that is no number keeps the one before: the hair stays red, the picture as it was.
TEST_P(PhotoHair, AColourThatIsNoNumberKeepsTheOneBefore) {
  if (portrait_.width == 0) return;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<uint8_t> red = Through(portrait_, true, 0);
  const std::vector<uint8_t> plain = Through(portrait_, false, 0);
  for (const std::array<float, 3>& colour :
       {std::array{nan, nan, nan}, std::array{inf, -inf, inf}, std::array{0.0f, nan, 1.0f}}) {
    SCOPED_TRACE(testing::Message() << colour[0] << "," << colour[1] << "," << colour[2]);
    const std::vector<uint8_t> after = Through(portrait_, true, 0, {colour});
    EXPECT_LE(test::MaxColourDifference(after, red), 1);
    EXPECT_EQ(Recoloured(after, plain), Recoloured(red, plain));
  }
}

INSTANTIATE_TEST_SUITE_P(Photographs, PhotoHair, ::testing::ValuesIn(nexo::test::kPhotoNoises),
                         [](const ::testing::TestParamInfo<nexo::test::PhotoNoise>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace bellis
