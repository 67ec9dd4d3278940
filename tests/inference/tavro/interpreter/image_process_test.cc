/*
 * Checks Matrix arithmetic and then ImageProcess, mainly against a slow conversion written out
 * pixel by pixel. For each table case, makeImage fills a source with seeded bytes and reference
 * maps every destination pixel back to a source position. There pixelAt decodes RGBA,
 * destinationBytes reorders it for the destination format, and float cases are normalised last.
 * ImageProcess gets the same matrix, so both sides map from destination to source. The last tests
 * cover refused calls, which return 10, the agreement of NV12 with NV21, and the tensor layouts.
 */
#include "inference/tavro/interpreter/image_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/image_matrix.h"

namespace Tavro::CV {
namespace {

TEST(ImageMatrix, KindFlagsAndInversion) {
  Matrix m;
  m.setScale(1, 1);
  EXPECT_EQ(m.kind(), 0x10);
  m.setScale(2, 1);
  // Only the horizontal scale differs from 1 here, and that alone adds the bit 0x02 to the 0x10
  // seen above.
  EXPECT_EQ(m.kind(), 0x12);

  m.setAll(0, 1, 0, 1, 0, 0, 0, 0, 1);  // a 90-degree swap, flags computed on first use
  EXPECT_EQ(m.kind(), 0x16);
  m.setAll(1, 0, -0.0f, 0, 1, 0, 0, 0, 1);  // -0 counts as 0
  EXPECT_EQ(m.kind(), 0x10);

  // The mapping is x' = 2x + 6 and y' = 4y + 8, so the inverse is x = 0.5x' - 3 and y = 0.25y' -
  // 2, all exact in float.
  m.setAll(2, 0, 6, 0, 4, 8, 0, 0, 1);
  Matrix inverse;
  ASSERT_TRUE(m.invert(&inverse));
  EXPECT_EQ(inverse.get(0), 0.5f);
  EXPECT_EQ(inverse.get(4), 0.25f);
  EXPECT_EQ(inverse.get(2), -3.0f);
  EXPECT_EQ(inverse.get(5), -2.0f);

  Matrix untouched;
  untouched.setScale(3, 3);
  // The first column is all zero, so the determinant is 0 and no inverse exists. A failed invert
  // must leave its output argument alone, which the scale of 3 set beforehand reveals.
  m.setAll(0, 0, 1, 0, 2, 0, 0, 0, 1);
  EXPECT_FALSE(m.invert(&untouched));
  EXPECT_EQ(untouched.get(0), 3.0f);

  // Affine and perspective inverses undo the mapping.
  const float affine[9] = {1.5f, 0.5f, 3, -0.25f, 2, -1, 0, 0, 1};
  const float perspective[9] = {1, 0.2f, 3, 0.1f, 1, -2, 0.001f, 0.002f, 1};
  for (const float* v : {affine, perspective}) {
    m.setAll(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    ASSERT_TRUE(m.invert(&inverse));
    // With the affine values, (10, 20) goes to (15 + 10 + 3, -2.5 + 40 - 1) = (28, 36.5), and the
    // inverse has to bring it back.
    const Point p = m.mapXY(10, 20);
    const Point back = inverse.mapXY(p.x, p.y);
    EXPECT_NEAR(back.x, 10, 1e-3);
    EXPECT_NEAR(back.y, 20, 1e-3);
    Point many[2] = {{10, 20}, {-3, 7}};
    // Source and destination are the same array, so mapPoints must read both coordinates of a
    // point before overwriting them. Its results must equal those of mapXY exactly.
    m.mapPoints(many, many, 2);
    EXPECT_EQ(many[0].x, p.x);
    EXPECT_EQ(many[0].y, p.y);
  }
  // Inverting into itself.
  m.setAll(affine[0], affine[1], affine[2], affine[3], affine[4], affine[5], 0, 0, 1);
  // The forward mapping is kept aside because invert overwrites m. It sends (4, 5) to (11.5, 8),
  // which the inverted m must send back to x = 4.
  Matrix copy = m;
  ASSERT_TRUE(m.invert(&m));
  const Point p = copy.mapXY(4, 5);
  EXPECT_NEAR(m.mapXY(p.x, p.y).x, 4, 1e-4);

  // A perspective row that sends w to 0 maps to the origin.
  m.setAll(1, 0, 0, 0, 1, 0, 1, 0, 0);
  // The last row is (1, 0, 0), so w equals x, here 0. Without a special case the division by w
  // would give a NaN for x and an infinity for y.
  const Point zero = m.mapXY(0, 3);
  EXPECT_EQ(zero.x, 0.0f);
  EXPECT_EQ(zero.y, 0.0f);
}

// A naive reference of the conversion, pixel by pixel, from the format definitions.
struct Rgb {
  int r, g, b, a;
};

// The stride counts bytes per row and may exceed the pixel data. In YUV images the chroma starts
// right after stride * height luma bytes, and its rows use the same stride.
struct SourceImage {
  int format;
  int width, height, stride;
  std::vector<uint8_t> bytes;
};

int clampByte(int v) { return std::clamp(v, 0, 255); }

SourceImage makeImage(int format, int width, int height, int stride, uint32_t seed) {
  std::mt19937 random(seed);
  SourceImage image{format, width, height, stride, {}};
  // Rounded up so that the last luma row of an odd height still has chroma: 9 rows of luma need 5
  // rows of chroma.
  const int ch = (height + 1) / 2;
  if (format == YUV_NV21 || format == YUV_NV12) {
    image.bytes.resize(static_cast<size_t>(stride) * height + static_cast<size_t>(stride) * ch);
  } else if (format == YUV_I420) {
    // The U and V planes each take ch rows of the full stride, although only half of a row is
    // used. For height 9 and stride 20 that makes 180 + 2 * 100 = 380 bytes.
    image.bytes.resize(static_cast<size_t>(stride) * height + 2 * static_cast<size_t>(stride) * ch);
  } else {
    image.bytes.resize(static_cast<size_t>(stride) * height);
  }
  // A fixed seed gives the same sequence on each run, so a mismatch can be reproduced. Only the
  // low byte of each 32-bit draw is kept.
  for (auto& b : image.bytes) b = static_cast<uint8_t>(random());
  return image;
}

// The colour of source pixel (x, y), in RGBA.
Rgb pixelAt(const SourceImage& image, int x, int y) {
  const uint8_t* row = image.bytes.data() + static_cast<size_t>(y) * image.stride;
  // Formats without an alpha channel decode as opaque, with alpha 255, which shows up when the
  // destination has four channels.
  switch (image.format) {
    case RGBA:
      return {row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]};
    case BGRA:
      return {row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]};
    case RGB:
      return {row[3 * x], row[3 * x + 1], row[3 * x + 2], 255};
    case BGR:
      return {row[3 * x + 2], row[3 * x + 1], row[3 * x], 255};
    case GRAY:
      return {row[x], row[x], row[x], 255};
    default:
      break;
  }
  const int luma = row[x];
  const uint8_t* chroma = image.bytes.data() + static_cast<size_t>(image.stride) * image.height;
  int u, v;
  if (image.format == YUV_I420) {
    const int ch = (image.height + 1) / 2;
    // Each 2x2 block of pixels shares one chroma sample: (4, 2) and (5, 3) both read row 1, column
    // 2. The V plane begins ch rows after the U plane.
    u = chroma[(y / 2) * image.stride + x / 2];
    v = chroma[static_cast<size_t>(ch) * image.stride + (y / 2) * image.stride + x / 2];
  } else {
    // Halving and doubling x rounds it down to the start of a pair, so x = 4 and x = 5 both use
    // bytes 4 and 5. NV21 stores V first, NV12 stores U first.
    const uint8_t* pair = chroma + (y / 2) * image.stride + 2 * (x / 2);
    v = image.format == YUV_NV21 ? pair[0] : pair[1];
    u = image.format == YUV_NV21 ? pair[1] : pair[0];
  }
  // Fixed-point arithmetic with 6 fractional bits. The constants cancel neutral chroma, as 73 *
  // 128 = 9344, (37 + 25) * 128 = 7936 and 130 * 128 = 16640, so u = v = 128 yields a gray equal
  // to the luma. Other chroma can leave the byte range, hence the clamping.
  const int c = 64 * luma;
  return {clampByte((c + 73 * v - 9344) >> 6), clampByte((c - 37 * v - 25 * u + 7936) >> 6),
          clampByte((c + 130 * u - 16640) >> 6), 255};
}

// Depends on the numbering of the constants: the YUV formats must come at or after YUV_NV21 and
// the others before it.
bool isYuvFormat(int f) { return f >= YUV_NV21; }

// The bytes a pixel of the destination format holds.
std::vector<int> destinationBytes(const SourceImage& image, Rgb p, int destFormat) {
  // The weights 19, 38 and 7 add up to 64, which the shift by 6 divides out, so white stays at 255
  // and no clamp is needed.
  const int gray = (p.r * 19 + p.g * 38 + p.b * 7) >> 6;
  switch (destFormat) {
    case RGBA:
      return {p.r, p.g, p.b, p.a};
    case BGRA:
      return {p.b, p.g, p.r, p.a};
    case RGB:
      return {p.r, p.g, p.b};
    case BGR:
      return {p.b, p.g, p.r};
    case GRAY:
      if (image.format == GRAY) return {p.r};
      // No byte can be -1, so it serves as a marker. Callers must test bytes[0] for it and put in
      // the luma, since this function does not know the pixel position.
      if (isYuvFormat(image.format)) return {-1};  // the luma byte, filled by the caller
      return {gray};
  }
  return {};
}

// The mapping of destination to source position x' = m0 x + m1 y + m2, y' = m3 x + m4 y + m5.
std::array<float, 9> affine(float m0, float m1, float m2, float m3, float m4, float m5) {
  // The last row 0, 0, 1 keeps w at 1, which lets the reference use the first six values without a
  // perspective division.
  return {m0, m1, m2, m3, m4, m5, 0, 0, 1};
}

// One row of the comparison table. The stride is in bytes, while outputBpp counts the values per
// destination pixel, bytes or floats according to floatOutput. A wrap of 1 pads positions outside
// the source; the other rows clamp them to the edge.
struct Case {
  const char* name;
  int sourceFormat, destFormat, filter, wrap;
  int iw, ih, stride;
  int ow, oh;
  std::array<float, 9> m;
  bool floatOutput;
  int outputBpp;
};

// The reference value of every destination byte or float.
std::vector<float> reference(const Case& c, const SourceImage& image, const float* mean,
                             const float* normal) {
  int destFormat = c.destFormat;
  // Byte output with four values per pixel widens the format, so a gray v asked for as RGB becomes
  // v, v, v, 255. Float output keeps its channel count and leaves the fourth lane at 0.
  if (!c.floatOutput && c.outputBpp == 4) {
    if (destFormat == RGB || destFormat == GRAY) destFormat = RGBA;
    if (destFormat == BGR) destFormat = BGRA;
  }
  const int channels = destFormat == GRAY ? 1 : (destFormat == RGB || destFormat == BGR) ? 3 : 4;
  const int bpp = c.outputBpp;
  // Lanes that no channel fills stay 0, the value expected in the fourth lane when one or three
  // channels go into four-float pixels.
  std::vector<float> out(static_cast<size_t>(c.ow) * c.oh * bpp, 0.0f);
  for (int y = 0; y < c.oh; ++y) {
    for (int x = 0; x < c.ow; ++x) {
      const float sx = c.m[0] * x + c.m[1] * y + c.m[2];
      const float sy = c.m[3] * x + c.m[4] * y + c.m[5];
      std::vector<int> bytes;
      // The test uses the position before rounding: in a source 12 wide, 11.2 already lies outside
      // and is padded, although it would round to pixel 11.
      const bool outside = sx < 0 || sy < 0 || sx > c.iw - 1 || sy > c.ih - 1;
      if (c.wrap == 1 && outside) {
        if (isYuvFormat(c.sourceFormat)) {
          // Luma 0 and chroma 128 before the colour conversion.
          const int r = clampByte((73 * 128 - 9344) >> 6);
          const int g = clampByte((-37 * 128 - 25 * 128 + 7936) >> 6);
          const int b = clampByte((130 * 128 - 16640) >> 6);
          bytes = destinationBytes(image, {r, g, b, 255}, destFormat);
          if (bytes[0] == -1) bytes = {0};
        } else {
          // Every source byte is the padding value 0, then converted.
          bytes = destinationBytes(
              image,
              {0, 0, 0,
               c.sourceFormat == RGB || c.sourceFormat == BGR || c.sourceFormat == GRAY ? 255 : 0},
              destFormat);
        }
      } else if (c.filter == BILINEAR && !isYuvFormat(c.sourceFormat)) {
        // Clamping first keeps all four neighbours inside the image. For sx = 0.875 the columns
        // are 0 and 1 with fx = 0.875; on a whole position both columns coincide and fx is 0, so
        // the pixel counts once. YUV sources skip this branch and take the nearest pixel even when
        // bilinear is asked for.
        const double cx = std::clamp<double>(sx, 0, c.iw - 1);
        const double cy = std::clamp<double>(sy, 0, c.ih - 1);
        const int x0 = static_cast<int>(std::floor(cx)), x1 = static_cast<int>(std::ceil(cx));
        const int y0 = static_cast<int>(std::floor(cy)), y1 = static_cast<int>(std::ceil(cy));
        const double fx = cx - x0, fy = cy - y0;
        const Rgb p[4] = {pixelAt(image, x0, y0), pixelAt(image, x1, y0), pixelAt(image, x0, y1),
                          pixelAt(image, x1, y1)};
        // Takes a pointer to a member of Rgb so that one formula serves all four channels. The sum
        // is truncated to an integer, not rounded, and this happens before any reordering or gray
        // conversion.
        auto mix = [&](int Rgb::*field) {
          const double v = p[0].*field * (1 - fx) * (1 - fy) + p[1].*field * fx * (1 - fy) +
                           p[2].*field * (1 - fx) * fy + p[3].*field * fx * fy;
          return static_cast<int>(std::clamp(v, 0.0, 255.0));
        };
        bytes = destinationBytes(image, {mix(&Rgb::r), mix(&Rgb::g), mix(&Rgb::b), mix(&Rgb::a)},
                                 destFormat);
      } else {
        // std::round sends halves away from zero, so 0.5 picks pixel 1. Clamping beforehand keeps
        // the index between 0 and the last pixel.
        const int px = static_cast<int>(std::round(std::clamp<float>(sx, 0, c.iw - 1)));
        const int py = static_cast<int>(std::round(std::clamp<float>(sy, 0, c.ih - 1)));
        bytes = destinationBytes(image, pixelAt(image, px, py), destFormat);
        // YUV to gray takes the luma byte as stored, without passing through RGB and the gray
        // weights.
        if (bytes[0] == -1) bytes = {image.bytes[static_cast<size_t>(py) * image.stride + px]};
      }
      float* o = out.data() + (static_cast<size_t>(y) * c.ow + x) * bpp;
      for (int k = 0; k < channels; ++k) {
        // Mean and normal are indexed by destination channel, after reordering. In channel 0, a
        // byte of 255 gives (255 - 127.5) / 127.5 = 1.
        o[k] = c.floatOutput ? (bytes[k] - mean[k]) * normal[k] : static_cast<float>(bytes[k]);
      }
    }
  }
  return out;
}

TEST(ImageProcess, MatchesANaiveConversion) {
  // Several strides exceed the packed row, such as 64 bytes for 20 RGB pixels, so code that
  // ignores the stride reads wrong pixels. The odd 13 by 9 YUV sizes exercise chroma samples
  // shared by fewer than four pixels.
  const Case cases[] = {
      {"rgba identity", RGBA, RGBA, NEAREST, 0, 40, 9, 160, 40, 9, affine(1, 0, 0, 0, 1, 0), false,
       4},
      {"bgr to rgb, two blocks", BGR, RGB, NEAREST, 0, 301, 3, 903, 300, 3,
       affine(1, 0, 0, 0, 1, 0), false, 3},
      {"rgba to gray, downscale", RGBA, GRAY, NEAREST, 0, 64, 64, 256, 32, 32,
       affine(2, 0, 0, 0, 2, 0), false, 1},
      {"rgb bilinear float", RGB, RGB, BILINEAR, 0, 20, 16, 64, 31, 21,
       affine(0.625f, 0, 0.25f, 0, 0.75f, 0.5f), true, 3},
      {"rgb float into four lanes", RGB, RGB, NEAREST, 0, 20, 16, 60, 10, 8,
       affine(2, 0, 0, 0, 2, 0), true, 4},
      {"gray widened to rgba", GRAY, RGB, NEAREST, 0, 17, 5, 20, 17, 5, affine(1, 0, 0, 0, 1, 0),
       false, 4},
      {"gray float four lanes", GRAY, GRAY, BILINEAR, 0, 17, 5, 17, 9, 5,
       affine(1.5f, 0, 0, 0, 1, 0), true, 4},
      {"gray float in two-float pixels", GRAY, GRAY, NEAREST, 0, 9, 7, 9, 6, 5,
       affine(1, 0, 1, 0, 1, 0.5f), true, 2},
      {"bgra swap, clamped edge", BGRA, RGBA, NEAREST, 0, 12, 12, 48, 20, 20,
       affine(1, 0, -4, 0, 1, -4), false, 4},
      {"padding outside", RGBA, BGR, NEAREST, 1, 12, 12, 48, 20, 20, affine(1, 0, -4, 0, 1, -4),
       false, 3},
      {"rotated past a corner", RGB, RGB, BILINEAR, 1, 30, 30, 90, 40, 40,
       affine(0.5f, -0.5f, 10, 0.5f, 0.5f, -8), true, 3},
      {"nv21 identity, stride", YUV_NV21, RGB, NEAREST, 0, 13, 9, 16, 13, 9,
       affine(1, 0, 0, 0, 1, 0), false, 3},
      {"nv12 moved, bilinear asked", YUV_NV12, BGRA, BILINEAR, 0, 14, 10, 16, 12, 8,
       affine(1, 0, 2, 0, 1, 2), false, 4},
      {"i420 identity, stride", YUV_I420, RGBA, NEAREST, 0, 13, 9, 20, 11, 7,
       affine(1, 0, 0, 0, 1, 0), true, 4},
      {"i420 moved", YUV_I420, GRAY, NEAREST, 0, 14, 10, 14, 12, 8, affine(1, 0, 2, 0, 1, 2), false,
       1},
      {"nv21 padding outside", YUV_NV21, RGB, NEAREST, 1, 14, 10, 14, 16, 12,
       affine(1, 0, -2, 0, 1, -2), false, 3},
  };
  // The values differ from channel to channel, so normalising with the wrong channel's numbers
  // changes the result.
  const float mean[4] = {127.5f, 100, 50, 10};
  const float normal[4] = {1 / 127.5f, 0.5f, 2, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceImage image = makeImage(c.sourceFormat, c.iw, c.ih, c.stride, 11);
    ImageProcess::Config config;
    config.filter = c.filter;
    config.sourceFormat = c.sourceFormat;
    config.destFormat = c.destFormat;
    config.wrap = c.wrap;
    std::copy(mean, mean + 4, config.mean);
    std::copy(normal, normal + 4, config.normal);
    std::unique_ptr<ImageProcess> process(ImageProcess::create(config));
    Matrix m;
    m.setAll(c.m[0], c.m[1], c.m[2], c.m[3], c.m[4], c.m[5], c.m[6], c.m[7], c.m[8]);
    process->setMatrix(m);
    const std::vector<float> expected = reference(c, image, mean, normal);
    if (c.floatOutput) {
      // The fill value marks lanes that the conversion must not touch; a zero fill could not be
      // told from a written zero.
      std::vector<float> out(expected.size(), -99.0f);
      ASSERT_EQ(process->convertToBuffer(image.bytes.data(), c.iw, c.ih, c.stride, out.data(), c.ow,
                                         c.oh, c.outputBpp, 0, ElementType::of<float>()),
                0);
      // The normaliser writes the format's channels, or four floats into four-float pixels; the
      // rest of a wider pixel is left as it was.
      const int formatChannels = c.destFormat == GRAY                           ? 1
                                 : (c.destFormat == RGB || c.destFormat == BGR) ? 3
                                                                                : 4;
      const int written = c.outputBpp == 4 ? 4 : formatChannels;
      // Bilinear sums may truncate one step apart from the double-precision reference.
      for (size_t i = 0; i < out.size(); ++i) {
        // The index runs over interleaved values, so the remainder is the lane within a pixel.
        // With gray in two-float pixels only lane 0 is written and lane 1 must still hold -99.
        const int channel = static_cast<int>(i % c.outputBpp);
        if (channel >= written) {
          ASSERT_EQ(out[i], -99.0f) << i;
          continue;
        }
        // A difference of one in the byte before normalising grows by the channel's factor: with a
        // normal of 2 the bilinear tolerance is about 2.02. Nearest sampling gets only 1e-5 for
        // float rounding.
        const double step = channel < 4 ? std::fabs(normal[channel]) : 0.0;
        const double tolerance = (c.filter == BILINEAR ? 1.01 * step : 0.0) + 1e-5;
        ASSERT_NEAR(out[i], expected[i], tolerance) << i;
      }
    } else {
      std::vector<uint8_t> out(expected.size(), 0xee);
      ASSERT_EQ(process->convertToBuffer(image.bytes.data(), c.iw, c.ih, c.stride, out.data(), c.ow,
                                         c.oh, c.outputBpp, 0, ElementType::of<uint8_t>()),
                0);
      // Byte output is compared without tolerance, which works because no byte case interpolates:
      // the one that asks for bilinear has a YUV source.
      for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i]) << i;
    }
  }
}

TEST(ImageProcess, RefusesWhatItCannotWriteAndWritesNothing) {
  const SourceImage rgb = makeImage(RGB, 8, 8, 24, 5);
  std::vector<uint8_t> out(8 * 8 * 4, 0xab);
  // Holds out by reference, so each call looks at the buffer as it is then. It runs after groups
  // of refused calls, and one written byte other than 0xab makes it false.
  auto unchanged = [&] {
    return std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xab; });
  };
  // Null pointers with counts of 0 leave out the mean and normal values. Creation succeeds even
  // for the unsupported formats used further down; the refusal comes from convertToBuffer.
  std::unique_ptr<ImageProcess> process(ImageProcess::create(RGB, RGB, nullptr, 0, nullptr, 0));
  // An RGB source has no blitter into the widened RGBA.
  EXPECT_EQ(process->convertToBuffer(rgb.bytes.data(), 8, 8, 0, out.data(), 8, 8, 4, 0,
                                     ElementType::of<uint8_t>()),
            10);
  // Fewer values per pixel than the conversion writes.
  EXPECT_EQ(process->convertToBuffer(rgb.bytes.data(), 8, 8, 0, out.data(), 8, 8, 2, 0,
                                     ElementType::of<uint8_t>()),
            10);
  // The limit holds for float output too: RGB needs three values per pixel and only one is
  // offered.
  EXPECT_EQ(process->convertToBuffer(rgb.bytes.data(), 8, 8, 0, out.data(), 8, 8, 1, 0,
                                     ElementType::of<float>()),
            10);
  EXPECT_EQ(process->convertToBuffer(nullptr, 8, 8, 0, out.data(), 8, 8, 3, 0,
                                     ElementType::of<uint8_t>()),
            10);
  EXPECT_TRUE(unchanged());
  std::unique_ptr<ImageProcess> yuvOut(ImageProcess::create(RGB, YUV_NV21, nullptr, 0, nullptr, 0));
  EXPECT_EQ(yuvOut->convertToBuffer(rgb.bytes.data(), 8, 8, 0, out.data(), 8, 8, 0, 0,
                                    ElementType::of<uint8_t>()),
            10);
  std::unique_ptr<ImageProcess> unknown(ImageProcess::create(7, RGB, nullptr, 0, nullptr, 0));
  EXPECT_EQ(unknown->convertToBuffer(rgb.bytes.data(), 8, 8, 24, out.data(), 8, 8, 3, 0,
                                     ElementType::of<uint8_t>()),
            10);
  EXPECT_TRUE(unchanged());
}

TEST(ImageProcess, NV12GivesTheColoursOfTheSameNV21Image) {
  SourceImage nv21 = makeImage(YUV_NV21, 10, 6, 10, 9);
  SourceImage nv12 = nv21;
  nv12.format = YUV_NV12;
  // The chroma starts at byte 60, after 10 * 6 luma bytes, and fills the remaining 30. Swapping
  // the two bytes of each of its 15 pairs turns the V, U order into U, V while the colours stay
  // the same.
  for (size_t i = 60; i + 1 < nv12.bytes.size(); i += 2)
    std::swap(nv12.bytes[i], nv12.bytes[i + 1]);
  std::vector<uint8_t> a(10 * 6 * 3), b(10 * 6 * 3);
  std::unique_ptr<ImageProcess> p21(ImageProcess::create(YUV_NV21, RGB, nullptr, 0, nullptr, 0));
  std::unique_ptr<ImageProcess> p12(ImageProcess::create(YUV_NV12, RGB, nullptr, 0, nullptr, 0));
  Matrix half;
  // The matrix maps destination to source, so a scale of 0.5 enlarges: destination x from 0 to 9
  // reads source x from 0 to 4.5.
  half.setScale(0.5f, 0.5f);
  p21->setMatrix(half);
  p12->setMatrix(half);
  // A stride of 0 stands for rows without padding, here 10 bytes.
  ASSERT_EQ(p21->convertToBuffer(nv21.bytes.data(), 10, 6, 0, a.data(), 10, 6, 3, 0,
                                 ElementType::of<uint8_t>()),
            0);
  ASSERT_EQ(p12->convertToBuffer(nv12.bytes.data(), 10, 6, 0, b.data(), 10, 6, 3, 0,
                                 ElementType::of<uint8_t>()),
            0);
  EXPECT_EQ(a, b);
}

TEST(ImageProcess, ConvertsIntoTensorsOfEachLayout) {
  const SourceImage image = makeImage(RGB, 6, 4, 18, 21);
  const float mean[3] = {1, 2, 3};
  const float normal[3] = {0.5f, 0.25f, 2};
  std::unique_ptr<ImageProcess> process(ImageProcess::create(RGB, BGR, mean, 3, normal, 3));
  // Channel c counts in BGR order, so mean[0] and normal[0] apply to blue although the source
  // stores red first. The exact comparisons below work because the factors 0.5, 0.25 and 2 are
  // powers of two.
  auto expect = [&](int x, int y, int c) {
    const Rgb p = pixelAt(image, x, y);
    const int bgr[3] = {p.b, p.g, p.r};
    return (bgr[c] - mean[c]) * normal[c];
  };
  std::unique_ptr<Tensor> nhwc(Tensor::create<float>({1, 4, 6, 3}, nullptr, Tensor::kChannelLast));
  ASSERT_EQ(process->convert(image.bytes.data(), 6, 4, 0, nhwc.get()), 0);
  std::unique_ptr<Tensor> nchw(Tensor::create<float>({1, 3, 4, 6}, nullptr, Tensor::kChannelFirst));
  ASSERT_EQ(process->convert(image.bytes.data(), 6, 4, 0, nchw.get()), 0);
  std::unique_ptr<Tensor> packed(
      Tensor::create<float>({1, 3, 4, 6}, nullptr, Tensor::kChannelPacked4));
  ASSERT_EQ(process->convert(image.bytes.data(), 6, 4, 0, packed.get()), 0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      for (int c = 0; c < 3; ++c) {
        // For x = 1, y = 1, c = 2 the three layouts place the value at index 23 (channels last),
        // 55 (planes of 24 values) and 30 (pixels of four lanes).
        EXPECT_EQ(nhwc->host<float>()[(y * 6 + x) * 3 + c], expect(x, y, c));
        EXPECT_EQ(nchw->host<float>()[(c * 4 + y) * 6 + x], expect(x, y, c));
        EXPECT_EQ(packed->host<float>()[(y * 6 + x) * 4 + c], expect(x, y, c));
      }
      // Three channels occupy one block of four lanes, and the unused lane must read 0.
      EXPECT_EQ(packed->host<float>()[(y * 6 + x) * 4 + 3], 0.0f);
    }
  }
  // This tensor has a dimension count and a layout but was given no extents or data, so convert
  // has to refuse it.
  Tensor empty(4, Tensor::kChannelLast);
  EXPECT_EQ(process->convert(image.bytes.data(), 6, 4, 0, &empty), 10);
  EXPECT_EQ(process->convert(nullptr, 6, 4, 0, nhwc.get()), 10);
}

}  // namespace
}  // namespace Tavro::CV
