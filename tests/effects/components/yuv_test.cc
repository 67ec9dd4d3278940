#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "effects/components/yuv_components.h"
#include "gl_fixture.h"
#include "platform/pixel_buffer.h"

namespace bellis {
namespace {

using test::Picture;

constexpr int kWidth = 32;
constexpr int kHeight = 16;

// BT.601 video range, the closed formula.
std::array<double, 3> ToRgb(int y, int u, int v) {
  const double c = 1.164383 * (y - 16), d = u - 128, e = v - 128;
  auto clamp = [](double x) { return std::clamp(x, 0.0, 255.0); };
  return {clamp(c + 1.596027 * e), clamp(c - 0.391762 * d - 0.812968 * e), clamp(c + 2.017232 * d)};
}

// A smooth picture in NV12 with padded rows.
platform::PixelBufferRef MakeNv12() {
  auto buffer =
      platform::PixelBuffer::Create(platform::PixelFormat::kNv12VideoRange, kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) buffer->data(0)[y * buffer->stride(0) + x] = 40 + x * 5;
  for (int y = 0; y < kHeight / 2; ++y)
    for (int x = 0; x < kWidth / 2; ++x) {
      buffer->data(1)[y * buffer->stride(1) + 2 * x] = static_cast<uint8_t>(100 + y * 6);
      buffer->data(1)[y * buffer->stride(1) + 2 * x + 1] = static_cast<uint8_t>(150 - y * 3);
    }
  return buffer;
}

class YuvTest : public test::GlTest {};

TEST_F(YuvTest, ConvertsBothWaysByBt601) {
  auto nv12 = MakeNv12();
  // The same picture as I420 handed in plane by plane.
  std::vector<uint8_t> u(kWidth / 2 * kHeight / 2), v(u.size());
  for (int y = 0; y < kHeight / 2; ++y)
    for (int x = 0; x < kWidth / 2; ++x) {
      u[y * kWidth / 2 + x] = nv12->data(1)[y * nv12->stride(1) + 2 * x];
      v[y * kWidth / 2 + x] = nv12->data(1)[y * nv12->stride(1) + 2 * x + 1];
    }
  YuvFrame i420{PixelFormat::kI420,
                {kWidth, kHeight},
                {nv12->data(0), u.data(), v.data()},
                {nv12->stride(0), kWidth / 2, kWidth / 2}};

  for (const bool planar : {false, true}) {
    SCOPED_TRACE(planar ? "I420" : "NV12");
    auto to_rgb = MakeRef<YUV2RGBComponent>(&engine_);
    ASSERT_TRUE(planar ? to_rgb->SetYuvBuffer(i420, 0, 0) : to_rgb->SetPixelBuffer(nv12));
    auto target = Target(kWidth, kHeight);
    ASSERT_TRUE(to_rgb->RenderStep(nullptr, *target));
    const Picture rgb = Read(*target);
    int worst = 0;
    // Along a row only Y changes (5 levels a pixel), so neighbouring greens differ by the
    // formula's luma gain; chroma is checked exactly on flat colours below.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 1; x < kWidth; ++x) {
        const double step = 1.164383 * 5;
        const int d = rgb.at(x, y)[1] - rgb.at(x - 1, y)[1];
        if (rgb.at(x, y)[1] > 0 && rgb.at(x, y)[1] < 255 && rgb.at(x - 1, y)[1] > 0)
          worst = std::max(worst, static_cast<int>(std::lround(std::abs(d - step))));
      }
    EXPECT_LE(worst, 2);

    // Back to NV12: luma within 1 level everywhere (well above 38 dB).
    auto to_yuv = MakeRef<RGB2YUVComponent>(&engine_);
    EXPECT_TRUE(to_yuv->IsConvertEnabled());
    EXPECT_FALSE(to_yuv->IsDrawThrough());
    auto out =
        platform::PixelBuffer::Create(platform::PixelFormat::kNv12VideoRange, kWidth, kHeight);
    to_yuv->SetOutputPixelBuffer(out);
    auto pass = Target(kWidth, kHeight);
    EXPECT_FALSE(to_yuv->RenderStep(target->GetTexture(), *pass));  // Not drawn through.
    ASSERT_TRUE(to_yuv->HasConverted());
    double squares = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const int a = out->data(0)[y * out->stride(0) + x];
        const int b = nv12->data(0)[y * nv12->stride(0) + x];
        squares += (a - b) * (a - b);
      }
    const double mse = squares / (kWidth * kHeight);
    EXPECT_GT(10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9)), 38.0);
  }
}

TEST_F(YuvTest, ChromaMatchesTheFormulaOnFlatColours) {
  // Flat planes: no interpolation, so every pixel is the closed formula.
  std::vector<uint8_t> y(kWidth * kHeight, 120), uv(kWidth * kHeight / 2);
  for (size_t i = 0; i < uv.size(); i += 2) {
    uv[i] = 90;
    uv[i + 1] = 170;
  }
  const auto expected = ToRgb(120, 90, 170);
  for (const PixelFormat format : {PixelFormat::kNv12, PixelFormat::kNv21}) {
    auto to_rgb = MakeRef<YUV2RGBComponent>(&engine_);
    ASSERT_TRUE(to_rgb->SetYuvBuffer(
        YuvFrame{format, {kWidth, kHeight}, {y.data(), uv.data(), nullptr}, {kWidth, kWidth, 0}}, 0,
        0));
    auto target = Target(kWidth, kHeight);
    ASSERT_TRUE(to_rgb->RenderStep(nullptr, *target));
    const Picture rgb = Read(*target);
    const auto want = format == PixelFormat::kNv12 ? expected : ToRgb(120, 170, 90);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb.at(5, 5)[c], want[c], 1.5);
  }
}

// BT.601 full range ("420f"), the closed formula: luma and chroma use all 256 levels.
std::array<double, 3> FullRangeToRgb(int y, int u, int v) {
  const double d = u - 128, e = v - 128;
  auto clamp = [](double x) { return std::clamp(x, 0.0, 255.0); };
  return {clamp(y + 1.402 * e), clamp(y - 0.344136 * d - 0.714136 * e), clamp(y + 1.772 * d)};
}

// Each NV12 buffer is read and written in the range its format names.
TEST_F(YuvTest, Nv12BuffersKeepTheRangeTheirFormatNames) {
  constexpr int kY = 120, kU = 90, kV = 170;  // No channel clips in either range.
  const struct {
    platform::PixelFormat format;
    std::array<double, 3> rgb;
  } cases[] = {
      {platform::PixelFormat::kNv12VideoRange, ToRgb(kY, kU, kV)},
      {platform::PixelFormat::kNv12FullRange, FullRangeToRgb(kY, kU, kV)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format == platform::PixelFormat::kNv12FullRange ? "full range" : "video range");
    auto in = platform::PixelBuffer::Create(c.format, kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) std::memset(in->data(0) + y * in->stride(0), kY, kWidth);
    for (int y = 0; y < kHeight / 2; ++y)
      for (int x = 0; x < kWidth / 2; ++x) {
        in->data(1)[y * in->stride(1) + 2 * x] = kU;
        in->data(1)[y * in->stride(1) + 2 * x + 1] = kV;
      }
    auto to_rgb = MakeRef<YUV2RGBComponent>(&engine_);
    ASSERT_TRUE(to_rgb->SetPixelBuffer(in));
    auto target = Target(kWidth, kHeight);
    ASSERT_TRUE(to_rgb->RenderStep(nullptr, *target));
    const Picture rgb = Read(*target);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(rgb.at(5, 5)[channel], c.rgb[channel], 1.5) << "channel " << channel;
    }

    // Written back into a buffer of the same format, the levels come back.
    auto to_yuv = MakeRef<RGB2YUVComponent>(&engine_);
    auto out = platform::PixelBuffer::Create(c.format, kWidth, kHeight);
    to_yuv->SetOutputPixelBuffer(out);
    auto pass = Target(kWidth, kHeight);
    to_yuv->RenderStep(target->GetTexture(), *pass);
    ASSERT_TRUE(to_yuv->HasConverted());
    EXPECT_NEAR(out->data(0)[5 * out->stride(0) + 5], kY, 1);
    EXPECT_NEAR(out->data(1)[2 * out->stride(1) + 4], kU, 1);
    EXPECT_NEAR(out->data(1)[2 * out->stride(1) + 5], kV, 1);
  }
}

// The closed formula of BT.601 video range from RGB levels: Y, U and V.
std::array<double, 3> ToYuv(const std::array<double, 3>& rgb) {
  const auto [r, g, b] = rgb;
  return {16 + 0.256788 * r + 0.504129 * g + 0.097906 * b,
          128 - 0.148223 * r - 0.290993 * g + 0.439216 * b,
          128 + 0.439216 * r - 0.367788 * g - 0.071427 * b};
}

// The picture's colour at (x, y) in pixels, filtered linearly with its edges repeated, as a
// chroma pixel reads the block it covers.
std::array<double, 3> Bilinear(const Picture& picture, double x, double y) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0, fy = y - y0;
  auto at = [&](int px, int py, int c) -> double {
    return picture.at(std::clamp(px, 0, picture.width - 1),
                      std::clamp(py, 0, picture.height - 1))[c];
  };
  std::array<double, 3> rgb{};
  for (int c = 0; c < 3; ++c) {
    rgb[c] = (1 - fy) * ((1 - fx) * at(x0, y0, c) + fx * at(x0 + 1, y0, c)) +
             fy * ((1 - fx) * at(x0, y0 + 1, c) + fx * at(x0 + 1, y0 + 1, c));
  }
  return rgb;
}

// Every byte of a YUV output against the closed formula: the luma of each pixel, the chroma of
// the block each chroma pixel covers. NV12 of whole texels a row takes one pass for both planes
// (read into planes adjoining or apart); other widths, and I420 without its source, a pass a plane.
TEST_F(YuvTest, OutputMatchesTheFormulaInEveryLayout) {
  const struct {
    const char* name;
    platform::PixelFormat format;
    int width, height;
    bool planes_apart;
  } cases[] = {
      {"NV12, planes adjoining", platform::PixelFormat::kNv12VideoRange, 32, 16, false},
      {"NV12, planes apart", platform::PixelFormat::kNv12VideoRange, 32, 16, true},
      {"NV12, odd height", platform::PixelFormat::kNv12VideoRange, 32, 15, false},
      {"NV12, width not whole texels", platform::PixelFormat::kNv12VideoRange, 30, 16, false},
      {"NV12, odd size", platform::PixelFormat::kNv12VideoRange, 31, 15, true},
      {"I420", platform::PixelFormat::kI420, 32, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture rgb{c.width, c.height,
                std::vector<uint8_t>(static_cast<size_t>(c.width) * c.height * 4)};
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        uint8_t* pixel = rgb.at(x, y);
        pixel[0] = static_cast<uint8_t>(x * 37 + y * 11);
        pixel[1] = static_cast<uint8_t>(x * 5 + y * 29 + 40);
        pixel[2] = static_cast<uint8_t>(x * 13 + y * 7 + 90);
        pixel[3] = 255;
      }
    const int chroma_width = (c.width + 1) / 2, chroma_height = (c.height + 1) / 2;
    const bool planar = c.format == platform::PixelFormat::kI420;
    platform::PixelBufferRef out;
    // Planes apart: two blocks of their own, rows padded past a whole texel.
    std::vector<uint8_t> luma_block, chroma_block;
    if (c.planes_apart) {
      const int luma_stride = c.width + 20 - c.width % 4, chroma_stride = luma_stride + 8;
      luma_block.assign(static_cast<size_t>(luma_stride) * c.height, 0);
      chroma_block.assign(static_cast<size_t>(chroma_stride) * chroma_height, 0);
      const platform::PixelBuffer::Plane planes[] = {{luma_block.data(), luma_stride},
                                                     {chroma_block.data(), chroma_stride}};
      out = platform::PixelBuffer::Wrap(c.format, c.width, c.height, planes, nullptr);
    } else {
      out = platform::PixelBuffer::Create(c.format, c.width, c.height);
    }
    ASSERT_TRUE(out);
    auto to_yuv = MakeRef<RGB2YUVComponent>(&engine_);
    to_yuv->SetOutputPixelBuffer(out);
    auto pass = Target(c.width, c.height);
    to_yuv->RenderStep(Upload(rgb), *pass);
    ASSERT_TRUE(to_yuv->HasConverted());

    double worst_luma = 0, worst_chroma = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const uint8_t* pixel = rgb.at(x, y);
        const double want = ToYuv({double(pixel[0]), double(pixel[1]), double(pixel[2])})[0];
        const int got = out->data(0)[y * out->stride(0) + x];
        worst_luma = std::max(worst_luma, std::abs(got - want));
      }
    for (int y = 0; y < chroma_height; ++y)
      for (int x = 0; x < chroma_width; ++x) {
        // The chroma pixel's centre, in the picture's pixels.
        const double px = (x + 0.5) * c.width / chroma_width - 0.5;
        const double py = (y + 0.5) * c.height / chroma_height - 0.5;
        const auto want = ToYuv(Bilinear(rgb, px, py));
        const int u = planar ? out->data(1)[y * out->stride(1) + x]
                             : out->data(1)[y * out->stride(1) + 2 * x];
        const int v = planar ? out->data(2)[y * out->stride(2) + x]
                             : out->data(1)[y * out->stride(1) + 2 * x + 1];
        worst_chroma = std::max({worst_chroma, std::abs(u - want[1]), std::abs(v - want[2])});
      }
    EXPECT_LE(worst_luma, 1.0);
    EXPECT_LE(worst_chroma, 1.0);
  }
}

// Given the YUV picture the RGB was drawn from, the output keeps the source's own samples where the
// colours stayed (exactly where the colour is the one the source gave, moved by the change where it
// is a level off) and converts what an effect painted, in both layouts of each YUV form. The
// source's chroma jumps between a colour of the gamut and one beyond it from block to block, which
// a conversion through RGB and back does not bring back.
TEST_F(YuvTest, KeepsTheSourcesSamplesWhereTheColoursStayed) {
  constexpr std::array<uint8_t, 4> kPaint{200, 60, 90, 255};
  const std::array<double, 3> paint_yuv = ToYuv({200, 60, 90});
  const struct {
    const char* name;
    platform::PixelFormat format;
    int width;
  } cases[] = {{"NV12 of whole texels", platform::PixelFormat::kNv12VideoRange, kWidth},
               {"NV12 of another width", platform::PixelFormat::kNv12VideoRange, kWidth - 2},
               {"I420", platform::PixelFormat::kI420, kWidth}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = platform::PixelBuffer::Create(c.format, c.width, kHeight);
    const bool planar = c.format == platform::PixelFormat::kI420;
    // The chroma sample (x, y), U or V.
    const auto chroma = [planar](platform::PixelBuffer& buffer, int x, int y, int uv) -> uint8_t& {
      return planar ? buffer.data(1 + uv)[y * buffer.stride(1 + uv) + x]
                    : buffer.data(1)[y * buffer.stride(1) + 2 * x + uv];
    };
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < c.width; ++x) in->data(0)[y * in->stride(0) + x] = 60 + x * 5;
    for (int y = 0; y < kHeight / 2; ++y)
      for (int x = 0; x < c.width / 2; ++x) {
        const bool beyond = (x + y) % 2 == 0;
        chroma(*in, x, y, 0) = beyond ? 235 : 120;
        chroma(*in, x, y, 1) = beyond ? 30 : 135;
      }
    auto to_rgb = MakeRef<YUV2RGBComponent>(&engine_);
    ASSERT_TRUE(to_rgb->SetPixelBuffer(in));
    auto drawn_target = Target(c.width, kHeight);
    ASSERT_TRUE(to_rgb->RenderStep(nullptr, *drawn_target));
    // Columns 0 to 7 a level redder, 16 to 23 painted over; the rest as the source gave it.
    Picture drawn = Read(*drawn_target);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < 8; ++x) drawn.at(x, y)[0] = std::min(255, drawn.at(x, y)[0] + 1);
    drawn.Fill(16, 0, 24, kHeight, kPaint);
    const SharedRef<RHITexture2D> picture = Upload(drawn);

    for (const bool keep : {true, false}) {
      SCOPED_TRACE(keep ? "kept" : "converted");
      auto to_yuv = MakeRef<RGB2YUVComponent>(&engine_);
      auto out = platform::PixelBuffer::Create(c.format, c.width, kHeight);
      to_yuv->SetOutputPixelBuffer(out);
      to_yuv->SetSourcePicture(keep ? to_rgb->GetYuvSource() : nullptr);
      auto pass = Target(c.width, kHeight);
      to_yuv->RenderStep(picture, *pass);
      ASSERT_TRUE(to_yuv->HasConverted());
      // The largest difference from the source over columns [x0, x1), luma and chroma.
      const auto off = [&](int x0, int x1) {
        int worst = 0;
        for (int y = 0; y < kHeight; ++y)
          for (int x = x0; x < x1; ++x) {
            worst = std::max(worst, std::abs(out->data(0)[y * out->stride(0) + x] -
                                             in->data(0)[y * in->stride(0) + x]));
            for (int uv = 0; uv < 2; ++uv) {
              worst = std::max(
                  worst, std::abs(chroma(*out, x / 2, y / 2, uv) - chroma(*in, x / 2, y / 2, uv)));
            }
          }
        return worst;
      };
      if (keep) {
        EXPECT_EQ(off(8, 16), 0);
        EXPECT_EQ(off(24, c.width), 0);
        EXPECT_LE(off(0, 8), 1);
      } else {
        EXPECT_GT(off(8, 16), 10);
      }
      // The painted columns hold the paint's own samples either way.
      for (int y = 0; y < kHeight; ++y) {
        EXPECT_NEAR(out->data(0)[y * out->stride(0) + 18], paint_yuv[0], 1);
        EXPECT_NEAR(chroma(*out, 9, y / 2, 0), paint_yuv[1], 1);
        EXPECT_NEAR(chroma(*out, 9, y / 2, 1), paint_yuv[2], 1);
      }
    }
  }
}

// A picture whose rows are whole texels of the packed targets has both planes drawn in one pass,
// eight pixels of two rows a texel, where another goes plane by plane. Given the YUV source the
// picture was drawn from, both ways give the same bytes: at odd heights, for a single row, in full
// range and within boxes (whose other bytes stay as they were). The source's chroma jumps beyond
// the gamut from block to block, and the drawn picture holds colours kept, moved a level, half
// kept and painted over.
TEST_F(YuvTest, OnePassOverBothPlanesGivesThePlaneByPlaneBytes) {
  using platform::PixelFormat;
  const struct {
    const char* name;
    PixelFormat format;
    int width, height;
    bool boxed;
  } cases[] = {
      {"NV12", PixelFormat::kNv12VideoRange, 32, 16, false},
      {"NV12, odd height", PixelFormat::kNv12VideoRange, 32, 15, false},
      {"NV12, one row", PixelFormat::kNv12VideoRange, 8, 1, false},
      {"NV12, in a box", PixelFormat::kNv12VideoRange, 32, 15, true},
      {"NV12 in full range", PixelFormat::kNv12FullRange, 36, 7, false},
      {"I420", PixelFormat::kI420, 32, 16, false},
      {"I420, odd height", PixelFormat::kI420, 36, 7, false},
      {"I420, one row", PixelFormat::kI420, 8, 1, false},
      {"I420, in a box", PixelFormat::kI420, 32, 15, true},
  };
  constexpr std::array<uint8_t, 4> kPaint{200, 60, 90, 255};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool planar = c.format == PixelFormat::kI420;
    auto in = platform::PixelBuffer::Create(c.format, c.width, c.height);
    ASSERT_TRUE(in);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        in->data(0)[y * in->stride(0) + x] = static_cast<uint8_t>(30 + (x * 7 + y * 13) % 190);
    for (int plane = 1; plane < in->plane_count(); ++plane)
      for (int y = 0; y < in->RowCount(plane); ++y)
        for (int x = 0; x < in->RowBytes(plane); ++x) {
          // U and V of one chroma pixel are (x, plane) apart for I420, neighbours for NV12.
          const int uv = planar ? plane - 1 : x % 2;
          const bool beyond = ((planar ? x : x / 2) + y) % 2 == 0;
          in->data(plane)[y * in->stride(plane) + x] =
              static_cast<uint8_t>(beyond ? (uv == 0 ? 235 : 30) : 110 + 9 * uv + y);
        }
    auto to_rgb = MakeRef<YUV2RGBComponent>(&engine_);
    ASSERT_TRUE(to_rgb->SetPixelBuffer(in));
    auto drawn_target = Target(c.width, c.height);
    ASSERT_TRUE(to_rgb->RenderStep(nullptr, *drawn_target));
    // Columns 0 to 3 a level redder, 8 to 11 four levels greener, 16 to 19 painted over.
    Picture drawn = Read(*drawn_target);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        uint8_t* pixel = drawn.at(x, y);
        if (x < 4) pixel[0] = static_cast<uint8_t>(std::min(255, pixel[0] + 1));
        if (x >= 8 && x < 12) pixel[1] = static_cast<uint8_t>(std::min(255, pixel[1] + 4));
      }
    drawn.Fill(std::min(16, c.width), 0, std::min(20, c.width), c.height, kPaint);
    const SharedRef<RHITexture2D> picture = Upload(drawn);

    // One output a way: the buffer's own rows of whole texels, or rows a byte longer than their
    // pixels, which the packed targets cannot take. Each starts as the source.
    std::vector<uint8_t> apart[3];
    platform::PixelBuffer::Plane planes[3];
    for (int plane = 0; plane < in->plane_count(); ++plane) {
      const int stride = in->RowBytes(plane) + 1;
      apart[plane].assign(static_cast<size_t>(stride) * in->RowCount(plane), 0);
      planes[plane] = {apart[plane].data(), stride};
    }
    const platform::PixelBufferRef outputs[] = {
        platform::PixelBuffer::Create(c.format, c.width, c.height),
        platform::PixelBuffer::Wrap(c.format, c.width, c.height,
                                    std::span(planes, in->plane_count()), nullptr)};
    for (const platform::PixelBufferRef& out : outputs) {
      ASSERT_TRUE(out);
      for (int plane = 0; plane < in->plane_count(); ++plane)
        for (int y = 0; y < in->RowCount(plane); ++y)
          std::memcpy(out->data(plane) + y * out->stride(plane),
                      in->data(plane) + y * in->stride(plane), in->RowBytes(plane));
      auto to_yuv = MakeRef<RGB2YUVComponent>(&engine_);
      to_yuv->SetOutputPixelBuffer(out);
      to_yuv->SetSourcePicture(to_rgb->GetYuvSource());
      // A box whose columns are whole texels, so that both ways convert the same pixels.
      const PixelBox box{4, 3, 20, 10};
      if (c.boxed) to_yuv->ConvertOnly(std::span(&box, 1));
      auto pass = Target(c.width, c.height);
      to_yuv->RenderStep(picture, *pass);
      ASSERT_TRUE(to_yuv->HasConverted());
    }
    for (int plane = 0; plane < in->plane_count(); ++plane)
      for (int y = 0; y < in->RowCount(plane); ++y)
        for (int x = 0; x < in->RowBytes(plane); ++x) {
          const int packed = outputs[0]->data(plane)[y * outputs[0]->stride(plane) + x];
          const int by_plane = outputs[1]->data(plane)[y * outputs[1]->stride(plane) + x];
          ASSERT_EQ(packed, by_plane) << "plane " << plane << " at (" << x << ", " << y << ")";
        }
    // The paint was converted.
    if (c.width > 16) {
      EXPECT_NE(outputs[0]->data(0)[3 * outputs[0]->stride(0) + 17],
                in->data(0)[3 * in->stride(0) + 17]);
    }
  }
}

// An I420 buffer draws the RGB picture of the NV12 buffer of its samples, bit for bit, whatever
// its size and the padding of its rows.
TEST_F(YuvTest, AnI420BufferDrawsAsTheNv12OfItsSamples) {
  const struct {
    int width, height, padding;
  } cases[] = {{32, 16, 0}, {31, 15, 3}, {2, 1, 1}, {5, 6, 61}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " x " << c.height << ", rows padded by " << c.padding);
    const int chroma_width = (c.width + 1) / 2, chroma_height = (c.height + 1) / 2;
    std::vector<uint8_t> rows[3];
    platform::PixelBuffer::Plane planes[3];
    const int widths[3] = {c.width, chroma_width, chroma_width};
    const int heights[3] = {c.height, chroma_height, chroma_height};
    for (int plane = 0; plane < 3; ++plane) {
      const int stride = widths[plane] + c.padding;
      rows[plane].assign(static_cast<size_t>(stride) * heights[plane], 0);
      planes[plane] = {rows[plane].data(), stride};
    }
    auto i420 =
        platform::PixelBuffer::Wrap(platform::PixelFormat::kI420, c.width, c.height, planes, {});
    auto nv12 =
        platform::PixelBuffer::Create(platform::PixelFormat::kNv12VideoRange, c.width, c.height);
    ASSERT_TRUE(i420 && nv12);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const auto luma = static_cast<uint8_t>(20 + (x * 23 + y * 41) % 215);
        i420->data(0)[y * i420->stride(0) + x] = luma;
        nv12->data(0)[y * nv12->stride(0) + x] = luma;
      }
    for (int y = 0; y < chroma_height; ++y)
      for (int x = 0; x < chroma_width; ++x) {
        const auto u = static_cast<uint8_t>(16 + (x * 67 + y * 19) % 225);
        const auto v = static_cast<uint8_t>(240 - (x * 31 + y * 53) % 225);
        i420->data(1)[y * i420->stride(1) + x] = u;
        i420->data(2)[y * i420->stride(2) + x] = v;
        nv12->data(1)[y * nv12->stride(1) + 2 * x] = u;
        nv12->data(1)[y * nv12->stride(1) + 2 * x + 1] = v;
      }
    Picture drawn[2];
    const platform::PixelBufferRef buffers[2] = {i420, nv12};
    for (int i = 0; i < 2; ++i) {
      auto to_rgb = MakeRef<YUV2RGBComponent>(&engine_);
      ASSERT_TRUE(to_rgb->SetPixelBuffer(buffers[i]));
      auto target = Target(c.width, c.height);
      ASSERT_TRUE(to_rgb->RenderStep(nullptr, *target));
      drawn[i] = Read(*target);
    }
    EXPECT_EQ(drawn[0].rgba, drawn[1].rgba);
  }
}

TEST_F(YuvTest, RefusesBadFrames) {
  std::vector<uint8_t> plane(64 * 64);
  auto to_rgb = MakeRef<YUV2RGBComponent>(&engine_);
  const struct {
    const char* name;
    YuvFrame frame;
  } cases[] = {
      {"odd size, chroma rows of the half rounded down",
       {PixelFormat::kI420, {31, 16}, {plane.data(), plane.data(), plane.data()}, {32, 15, 15}}},
      {"odd size, interleaved chroma rows of the half rounded down",
       {PixelFormat::kNv12, {31, 16}, {plane.data(), plane.data(), nullptr}, {32, 30, 0}}},
      {"empty",
       {PixelFormat::kI420, {0, 0}, {plane.data(), plane.data(), plane.data()}, {32, 16, 16}}},
      {"format",
       {PixelFormat::kRgba8, {32, 16}, {plane.data(), plane.data(), plane.data()}, {128, 16, 16}}},
      {"missing plane",
       {PixelFormat::kI420, {32, 16}, {plane.data(), nullptr, plane.data()}, {32, 16, 16}}},
      {"short stride",
       {PixelFormat::kNv12, {32, 16}, {plane.data(), plane.data(), nullptr}, {32, 16, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(to_rgb->SetYuvBuffer(c.frame, 0, 0));
  }
  EXPECT_FALSE(to_rgb->SetYuvBuffer(cases[0].frame, 1, 0));
  EXPECT_TRUE(to_rgb->GetPictureSize().IsEmpty());
  EXPECT_FALSE(to_rgb->SetPixelBuffer(nullptr));
  // An odd size with chroma of the half rounded up is a picture like any other.
  const YuvFrame odd{
      PixelFormat::kI420, {31, 15}, {plane.data(), plane.data(), plane.data()}, {31, 16, 16}};
  EXPECT_TRUE(to_rgb->SetYuvBuffer(odd, 0, 0));
  EXPECT_EQ(to_rgb->GetPictureSize().width, 31);
  EXPECT_EQ(to_rgb->GetPlaneTexture(1)->GetSize().width, 16);
  EXPECT_EQ(to_rgb->GetPlaneTexture(1)->GetSize().height, 8);
}

}  // namespace
}  // namespace bellis
