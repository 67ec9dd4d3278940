// Hair colour on the portrait through the public class, with the public face networks finding her
// face: the hair network (a stand-in that keys on dark pixels) reads a region around the face, and
// a frame that comes turned is recoloured over the same part of her as the upright frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// How far the resampling of a turned region moves the line of the tint: about one cell of the
// network's output (56 across a region of some 400 pixels) and the pixel each end of the region
// may gain or lose.
constexpr int kResamplingReach = 9;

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
// angles are `angle`. Two frames, so that a mask a frame late shows too.
std::vector<uint8_t> Through(const nexo::test::Photograph& photo, bool hair, int angle) {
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

// The pixels set within `reach` of a set pixel, across and down (a square around each).
std::vector<bool> Widened(const std::vector<bool>& pixels, int width, int height, int reach) {
  // One direction at a time: `step` apart, `count` along each of `lines` lines `line_step` apart.
  const auto widen = [reach](const std::vector<bool>& in, int lines, int line_step, int count,
                             int step) {
    std::vector<bool> out(in.size());
    for (int line = 0; line < lines; ++line) {
      for (int i = 0; i < count; ++i) {
        for (int j = std::max(0, i - reach); j <= std::min(count - 1, i + reach); ++j) {
          if (in[static_cast<size_t>(line) * line_step + static_cast<size_t>(j) * step]) {
            out[static_cast<size_t>(line) * line_step + static_cast<size_t>(i) * step] = true;
            break;
          }
        }
      }
    }
    return out;
  };
  return widen(widen(pixels, height, width, width, 1), width, 1, height, width);
}

// The pixels set in `a` with none of `b`'s within `reach`.
int SetFarFrom(const std::vector<bool>& a, const std::vector<bool>& b, int width, int height,
               int reach) {
  const std::vector<bool> near = Widened(b, width, height, reach);
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] && !near[i] ? 1 : 0;
  return n;
}

class PhotoHair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
    portrait_ = nexo::test::ReadPhotograph("astronaut.png");
    ASSERT_GT(portrait_.width, 0);
  }
  nexo::test::Photograph portrait_;
};

// The hair network reads the frame as it lies in the buffer, in a region around the face that the
// face finder found on the picture turned upright, measured above and below her head. The portrait
// turned by a quarter, a half and three quarters, given with its angle: the pixels recoloured are
// those of the upright frame, turned, to within the reach of the resampling. Before, the region
// of the face on the upright picture was taken for one on the buffer and widened along the
// buffer's axes: of the upright frame's 22,400 recoloured pixels 3,400 to 7,100 kept their colour
// and 3,100 to 9,800 others were recoloured, 9 pixels and more from any of the other frame's.
TEST_F(PhotoHair, ATurnedFrameIsRecolouredWhereTheUprightFrameIs) {
  if (portrait_.width == 0) return;
  const int width = portrait_.width;
  const int height = portrait_.height;
  const std::vector<bool> upright =
      Recoloured(Through(portrait_, true, 0), Through(portrait_, false, 0));
  for (const DetailBox& box : kHair) {
    EXPECT_GT(3 * Count(upright, width, box), 2 * (box.x1 - box.x0) * (box.y1 - box.y0))
        << box.name;
  }
  EXPECT_EQ(Count(upright, width, kOutsideTheRegion), 0) << kOutsideTheRegion.name;
  const int recoloured = Count(upright, width, {"frame", 0, 0, width, height});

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
    std::vector<bool> back(upright.size());
    for (size_t i = 0; i < back.size(); ++i) back[i] = turned_back[4 * i] != 0;
    // A dark strand that the nearest sampling of one region reads and of the other misses is
    // recoloured in one frame alone: a few pixels.
    EXPECT_LE(SetFarFrom(back, upright, width, height, kResamplingReach), recoloured / 200)
        << "recoloured where the upright frame is not, of " << recoloured;
    EXPECT_LE(SetFarFrom(upright, back, width, height, kResamplingReach), recoloured / 200)
        << "left where the upright frame is recoloured, of " << recoloured;
  }
}

}  // namespace
}  // namespace bellis
