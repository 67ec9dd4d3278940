// Pixel-buffer frames through the public class, on the real clip: every buffer form, in place and
// with padded rows, and an identity lookup as the judge.

#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "effects/base/log.h"
#include "effects/media/beauty_media_engine.h"
#include "engine_fixture.h"
#include "nexo/effects/bellis_engine.h"
#include "platform/gl/egl_context.h"
#include "support/files.h"
#include "support/i420_picture.h"
#include "support/tools.h"

namespace bellis {
namespace {

using Clip = nexo::test::I420Picture;

const Clip& FirstPicture() { return nexo::test::RealClipFirstPicture(); }

// BT.601 from video-range YUV, into B, G, R, A rows of `stride` bytes.
void FillBgra(const Clip& clip, BXPixelBuffer& buffer) {
  for (int row = 0; row < clip.height; ++row) {
    uint8_t* out = buffer.data() + static_cast<size_t>(row) * buffer.stride();
    for (int x = 0; x < clip.width; ++x) {
      const int chroma = (row / 2) * (clip.width / 2) + x / 2;
      uint8_t rgb[3];
      nexo::test::VideoRangeToRgb(clip.y()[row * clip.width + x], clip.u()[chroma],
                                  clip.v()[chroma], rgb);
      out[x * 4 + 0] = rgb[2];
      out[x * 4 + 1] = rgb[1];
      out[x * 4 + 2] = rgb[0];
      out[x * 4 + 3] = 255;
    }
  }
}

// The clip's top left corner of the buffer's size, which may be odd.
void FillYuv(const Clip& clip, BXPixelBuffer& buffer) {
  for (int row = 0; row < buffer.height(); ++row) {
    std::memcpy(buffer.data(0) + static_cast<size_t>(row) * buffer.stride(0),
                clip.y() + row * clip.width, buffer.width());
  }
  const int cw = clip.width / 2;
  for (int row = 0; row < (buffer.height() + 1) / 2; ++row) {
    const int samples = (buffer.width() + 1) / 2;
    if (buffer.pixelFormat() == BXPixelFormatI420) {
      std::memcpy(buffer.data(1) + row * buffer.stride(1), clip.u() + row * cw, samples);
      std::memcpy(buffer.data(2) + row * buffer.stride(2), clip.v() + row * cw, samples);
    } else {
      uint8_t* uv = buffer.data(1) + row * buffer.stride(1);
      for (int x = 0; x < samples; ++x) {
        uv[2 * x] = clip.u()[row * cw + x];
        uv[2 * x + 1] = clip.v()[row * cw + x];
      }
    }
  }
}

// The largest difference of two YUV buffers of one size, over all planes; the planes may be
// interleaved in one and separate in the other.
int MaxYuvDifference(const BXPixelBuffer& a, const BXPixelBuffer& b) {
  const auto sample = [](const BXPixelBuffer& buffer, int plane, int x, int row) {
    if (plane == 0) return buffer.data(0)[row * buffer.stride(0) + x];
    if (buffer.pixelFormat() == BXPixelFormatI420) {
      return buffer.data(plane)[row * buffer.stride(plane) + x];
    }
    return buffer.data(1)[row * buffer.stride(1) + 2 * x + plane - 1];
  };
  int worst = 0;
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? a.width() : (a.width() + 1) / 2;
    const int height = plane == 0 ? a.height() : (a.height() + 1) / 2;
    for (int row = 0; row < height; ++row) {
      for (int x = 0; x < width; ++x) {
        worst = std::max(worst, std::abs(sample(a, plane, x, row) - sample(b, plane, x, row)));
      }
    }
  }
  return worst;
}

// The largest and the mean colour difference of two BGRA buffers of one size.
struct BgraDifference {
  int largest = 0;
  double mean = 0;
};
BgraDifference CompareBgra(const BXPixelBuffer& a, const BXPixelBuffer& b) {
  BgraDifference difference;
  double sum = 0;
  for (int row = 0; row < a.height(); ++row) {
    const uint8_t* pa = a.data() + static_cast<size_t>(row) * a.stride();
    const uint8_t* pb = b.data() + static_cast<size_t>(row) * b.stride();
    for (int i = 0; i < a.width() * 4; ++i) {
      if (i % 4 == 3) continue;
      const int d = std::abs(pa[i] - pb[i]);
      difference.largest = std::max(difference.largest, d);
      sum += d;
    }
  }
  difference.mean = sum / (3.0 * a.width() * a.height());
  return difference;
}
int MaxBgraDifference(const BXPixelBuffer& a, const BXPixelBuffer& b) {
  return CompareBgra(a, b).largest;
}

double LumaPsnr(const BXPixelBuffer& a, const BXPixelBuffer& b) {
  double squares = 0;
  for (int row = 0; row < a.height(); ++row) {
    for (int x = 0; x < a.width(); ++x) {
      const double d = a.data(0)[row * a.stride(0) + x] - b.data(0)[row * b.stride(0) + x];
      squares += d * d;
    }
  }
  const double mse = squares / (static_cast<double>(a.width()) * a.height());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A copy of `from`, padded rows and all.
BXPixelBufferRef Copy(const BXPixelBuffer& from) {
  BXPixelBufferRef to = BXPixelBuffer::create(from.pixelFormat(), from.width(), from.height());
  for (int plane = 0; plane < from.planeCount(); ++plane) {
    for (int row = 0; row < from.rowCount(plane); ++row) {
      std::memcpy(to->data(plane) + static_cast<size_t>(row) * to->stride(plane),
                  from.data(plane) + static_cast<size_t>(row) * from.stride(plane),
                  from.rowBytes(plane));
    }
  }
  return to;
}

// A BGRA buffer whose rows are 64 bytes longer than the picture.
BXPixelBufferRef PaddedBgra(int width, int height, std::vector<uint8_t>& memory) {
  const int stride = width * 4 + 64;
  memory.assign(static_cast<size_t>(stride) * height, 0);
  const BXPixelBuffer::Plane plane{memory.data(), stride};
  return BXPixelBuffer::wrap(BXPixelFormatBGRA, width, height, std::span(&plane, 1));
}

class PixelFrames : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = BellisEngine::initWithConfigInfo(test::Config());
    ASSERT_GT(clip_.width, 0);
  }
  void TearDown() override { engine_->destroyEngine(); }

  void IdentityLookup() {
    engine_->setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
    engine_->setBellisBeautyType(BellisBeautyTypeLut, true);
    engine_->setBellisBeautyParams(BellisBeautyParamLutAlpha, 1.0f);
  }
  int64_t Frame(const BXPixelBufferRef& in, const BXPixelBufferRef& out) {
    BXPixelBufferData frame;
    frame.bufferIn = in;
    frame.bufferOut = out;
    return engine_->processPixelBuffer(&frame);
  }
  BXPixelBufferRef Bgra() {
    BXPixelBufferRef buffer = BXPixelBuffer::create(BXPixelFormatBGRA, clip_.width, clip_.height);
    FillBgra(clip_, *buffer);
    return buffer;
  }

  const Clip& clip_ = FirstPicture();
  std::shared_ptr<BellisEngine> engine_;
};

TEST_F(PixelFrames, NothingActiveLeavesTheOutputAlone) {
  BXPixelBufferRef in = Bgra();
  BXPixelBufferRef out = BXPixelBuffer::create(BXPixelFormatBGRA, clip_.width, clip_.height);
  for (int row = 0; row < out->height(); ++row) {
    std::memset(out->data() + static_cast<size_t>(row) * out->stride(), 7, out->rowBytes());
  }
  const BXPixelBufferRef before = Copy(*out);
  EXPECT_EQ(Frame(in, out), BellisProcessNothingRendered);
  EXPECT_EQ(MaxBgraDifference(*out, *before), 0);
}

// The identity lookup gives every value itself at every strength, so the packed road copies the
// picture: not a level moves, in two buffers, in place or padded (measured: 0 at the strengths
// 0.001, 0.1, 0.37, 0.5, 0.999 and 1; this allowed 2 while the lookup was drawn).
TEST_F(PixelFrames, BgraThroughAnIdentityLookup) {
  IdentityLookup();
  const BXPixelBufferRef source = Bgra();
  std::vector<uint8_t> padded_memory;
  const struct {
    const char* name;
    bool in_place;
    bool padded;
  } cases[] = {{"two buffers", false, false}, {"in place", true, false}, {"padded", false, true}};
  for (const float strength : {1.0f, 0.37f, 0.001f}) {
    engine_->setBellisBeautyParams(BellisBeautyParamLutAlpha, strength);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << strength);
      BXPixelBufferRef in =
          c.padded ? PaddedBgra(clip_.width, clip_.height, padded_memory) : Bgra();
      if (c.padded) FillBgra(clip_, *in);
      BXPixelBufferRef out =
          c.in_place ? in : BXPixelBuffer::create(BXPixelFormatBGRA, clip_.width, clip_.height);
      ASSERT_EQ(Frame(in, out), BellisProcessRendered);
      EXPECT_EQ(MaxBgraDifference(*out, *source), 0);
    }
  }
}

TEST_F(PixelFrames, EachEffectSaysWhetherItDrewAndWhyNot) {
  IdentityLookup();
  engine_->setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
  engine_->setBellisBeautyParams(BellisBeautyParamEyeBags, 0.8f);
  engine_->setBellisBeautyType(BellisBeautyTypeMosaic, true);
  engine_->setBellisBeautyParams(BellisBeautyParamMosaic, 0.1f);
  BXPixelBufferRef in = Bgra();
  BXPixelBufferRef out = BXPixelBuffer::create(BXPixelFormatBGRA, clip_.width, clip_.height);
  ASSERT_EQ(Frame(in, out), BellisProcessRendered);
  std::string why = "stale";
  // The identity changes no pixel of the picture (BgraThroughAnIdentityLookup): it is left out.
  EXPECT_FALSE(engine_->getBellisBeautyDrawnState(BellisBeautyTypeLut, &why));
  EXPECT_EQ(why, "it maps every colour to itself");
  EXPECT_FALSE(engine_->getBellisBeautyDrawnState(BellisBeautyTypeWhitening, &why));
  EXPECT_EQ(why, "it is off");
  // No face model ships: the retouching and the mosaic have no face to draw on.
  for (int64_t type : {BellisBeautyTypeFaceBuffing, BellisBeautyTypeMosaic}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(engine_->getBellisBeautyEnabledState(type));
    EXPECT_FALSE(engine_->getBellisBeautyDrawnState(type, &why));
    EXPECT_NE(why.find("face"), std::string::npos) << why;
  }

  // A lookup of another size draws nothing, and says so.
  nexo::test::TempDir dir;
  std::vector<uint8_t> small(16 * 16 * 4, 200);
  ASSERT_TRUE(WritePng(dir.File("small.png"), small.data(), 16, 16));
  engine_->setLutImagePath(dir.File("small.png"));
  ASSERT_EQ(Frame(in, out), BellisProcessRendered);
  EXPECT_FALSE(engine_->getBellisBeautyDrawnState(BellisBeautyTypeLut, &why));
  EXPECT_EQ(why, "the lookup " + dir.File("small.png") + " is 16 x 16, not 512 x 512");

  // One that cannot be read says why, as a sticker's picture does.
  nexo::test::WriteText(dir.File("cut.png"), std::string("\x89PNG\r\n\x1a\n", 8));
  const struct {
    std::string name;
    std::string reason;
  } unreadable[] = {
      {"absent.png", "there is no such file"},
      {"cut.png", "the file is cut short: it ends before the picture does"},
      {".", "not a regular file"},
  };
  for (const auto& [name, reason] : unreadable) {
    SCOPED_TRACE(name);
    engine_->setLutImagePath(dir.File(name));
    ASSERT_EQ(Frame(in, out), BellisProcessRendered);
    EXPECT_FALSE(engine_->getBellisBeautyDrawnState(BellisBeautyTypeLut, &why));
    EXPECT_EQ(why, "the lookup " + dir.File(name) + " cannot be read as a picture: " + reason);
  }

  // A lookup that changes colours draws; one cleared says so.
  test::WriteNegativeLookup(dir.File("negative.png"));
  engine_->setLutImagePath(dir.File("negative.png"));
  ASSERT_EQ(Frame(in, out), BellisProcessRendered);
  EXPECT_TRUE(engine_->getBellisBeautyDrawnState(BellisBeautyTypeLut, &why));
  EXPECT_EQ(why, "");
  engine_->setLutImagePath("");
  ASSERT_EQ(Frame(in, out), BellisProcessRendered);
  EXPECT_FALSE(engine_->getBellisBeautyDrawnState(BellisBeautyTypeLut, &why));
  EXPECT_EQ(why, "no lookup is set");
}

TEST_F(PixelFrames, AnOutputOfAnotherSizeIsRefused) {
  IdentityLookup();
  BXPixelBufferRef in = Bgra();
  const struct {
    uint32_t format;
    int width;
    int height;
  } cases[] = {{BXPixelFormatBGRA, clip_.width / 2, clip_.height},
               {BXPixelFormatBGRA, clip_.width, clip_.height + 2},
               {BXPixelFormatNV12Video, clip_.width - 2, clip_.height - 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    BXPixelBufferRef out = BXPixelBuffer::create(c.format, c.width, c.height);
    EXPECT_EQ(Frame(in, out), BellisProcessInvalidInput);
  }
  // An output of the rectangle the caller set is the output's size.
  engine_->setOutputRectWithOriginX(0, 0, clip_.width / 2, clip_.height / 2);
  BXPixelBufferRef half =
      BXPixelBuffer::create(BXPixelFormatBGRA, clip_.width / 2, clip_.height / 2);
  EXPECT_EQ(Frame(in, half), BellisProcessRendered);
  BXPixelBufferRef whole = BXPixelBuffer::create(BXPixelFormatBGRA, clip_.width, clip_.height);
  EXPECT_EQ(Frame(in, whole), BellisProcessInvalidInput);
}

TEST_F(PixelFrames, NegativeLookupMatchesItsFormula) {
  nexo::test::TempDir dir;
  test::WriteNegativeLookup(dir.File("negative.png"));
  engine_->setLutImagePath(dir.File("negative.png"));
  engine_->setBellisBeautyType(BellisBeautyTypeLut, true);
  engine_->setBellisBeautyParams(BellisBeautyParamLutAlpha, 1.0f);
  BXPixelBufferRef in = Bgra();
  BXPixelBufferRef out = BXPixelBuffer::create(BXPixelFormatBGRA, clip_.width, clip_.height);
  ASSERT_EQ(Frame(in, out), BellisProcessRendered);
  int worst = 0;
  for (int row = 0; row < in->height(); ++row) {
    const uint8_t* a = in->data() + static_cast<size_t>(row) * in->stride();
    const uint8_t* b = out->data() + static_cast<size_t>(row) * out->stride();
    for (int i = 0; i < in->width() * 4; ++i) {
      if (i % 4 != 3) worst = std::max(worst, std::abs(b[i] - (255 - a[i])));
    }
  }
  EXPECT_LE(worst, 3);
}

// A lookup that maps each colour to itself leaves every sample of a YUV picture within 1 level, of
// either range, of even and odd sizes, in place too: the samples whose colours it kept go back
// as they came.
TEST_F(PixelFrames, YuvThroughAnIdentityLookup) {
  const struct {
    uint32_t format;
    int smaller;  // Pixels off the clip's width and height, for odd sizes.
    bool in_place;
  } cases[] = {{BXPixelFormatNV12Video, 0, false}, {BXPixelFormatNV12, 0, false},
               {BXPixelFormatI420, 0, false},      {BXPixelFormatNV12Video, 1, false},
               {BXPixelFormatI420, 1, false},      {BXPixelFormatNV12Video, 0, true},
               {BXPixelFormatI420, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " less " + std::to_string(c.smaller) +
                 (c.in_place ? " in place" : ""));
    TearDown();
    SetUp();
    IdentityLookup();
    const int width = clip_.width - c.smaller, height = clip_.height - c.smaller;
    BXPixelBufferRef in = BXPixelBuffer::create(c.format, width, height);
    FillYuv(clip_, *in);
    const BXPixelBufferRef source = Copy(*in);
    BXPixelBufferRef out = c.in_place ? in : BXPixelBuffer::create(c.format, width, height);
    ASSERT_EQ(Frame(in, out), BellisProcessRendered);
    EXPECT_LE(MaxYuvDifference(*out, *source), 1);
  }
}

// An output that the caller made over the input's luma plane but with chroma planes of its own is
// not the input: its chroma holds the picture's too. Before, the engine took the shared first
// plane for a buffer that is its own output and left the output's chroma as it found it.
TEST_F(PixelFrames, AnOutputSharingOnlyTheLumaPlaneGetsTheChromaToo) {
  for (const uint32_t format : {BXPixelFormatNV12Video, BXPixelFormatI420}) {
    SCOPED_TRACE(format);
    TearDown();
    SetUp();
    // Lipstick, which changes no pixel of a picture without a face.
    engine_->setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
    engine_->setBellisBeautyParams(BellisBeautyParamLipstick, 1);
    BXPixelBufferRef in = BXPixelBuffer::create(format, clip_.width, clip_.height);
    FillYuv(clip_, *in);
    const BXPixelBufferRef source = Copy(*in);
    // The output's planes: the input's luma, and chroma of its own that start at 0.
    BXPixelBufferRef chroma = BXPixelBuffer::create(format, clip_.width, clip_.height);
    std::vector<BXPixelBuffer::Plane> planes = {{in->data(0), in->stride(0)}};
    for (int plane = 1; plane < chroma->planeCount(); ++plane) {
      for (int row = 0; row < chroma->rowCount(plane); ++row) {
        std::memset(chroma->data(plane) + static_cast<size_t>(row) * chroma->stride(plane), 0,
                    chroma->rowBytes(plane));
      }
      planes.push_back({chroma->data(plane), chroma->stride(plane)});
    }
    BXPixelBufferRef out = BXPixelBuffer::wrap(format, clip_.width, clip_.height, planes);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(Frame(in, out), BellisProcessRendered);
    EXPECT_LE(MaxYuvDifference(*out, *source), 1);
  }
}

// The engine keeps no buffer past its frame: memory the caller lends is given back (its release
// runs) once the caller lets go of the buffers, whether the frame drew or not, in place or not.
// Before, the engine held the last output until the next frame or its own end.
TEST_F(PixelFrames, LentBuffersAreGivenBackAfterTheirFrame) {
  for (const uint32_t format : {BXPixelFormatBGRA, BXPixelFormatNV12Video, BXPixelFormatI420}) {
    for (const bool draws : {true, false}) {
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(std::to_string(format) + (draws ? " drawn" : " not drawn") +
                     (in_place ? " in place" : ""));
        TearDown();
        SetUp();
        if (draws) IdentityLookup();
        const BXPixelBufferRef memory_in = BXPixelBuffer::create(format, clip_.width, clip_.height);
        const BXPixelBufferRef memory_out =
            BXPixelBuffer::create(format, clip_.width, clip_.height);
        int lent = 0;
        int given_back = 0;
        const auto lend = [&](const BXPixelBuffer& memory) {
          std::vector<BXPixelBuffer::Plane> planes;
          for (int plane = 0; plane < memory.planeCount(); ++plane) {
            planes.push_back({memory.data(plane), memory.stride(plane)});
          }
          ++lent;
          return BXPixelBuffer::wrap(format, memory.width(), memory.height(), planes,
                                     [&given_back] { ++given_back; });
        };
        {
          BXPixelBufferRef in = lend(*memory_in);
          BXPixelBufferRef out = in_place ? in : lend(*memory_out);
          EXPECT_EQ(Frame(in, out), draws ? BellisProcessRendered : BellisProcessNothingRendered);
        }
        EXPECT_EQ(given_back, lent);
        // The engine goes before the counters do.
        TearDown();
        SetUp();
      }
    }
  }
}

// The output buffer may be of another format than the input, packed or YUV: the engine converts.
TEST_F(PixelFrames, AFrameMayChangeItsFormatOnTheWay) {
  const struct {
    uint32_t in;
    uint32_t out;
  } cases[] = {
      {BXPixelFormatBGRA, BXPixelFormatRGBA},      {BXPixelFormatRGBA, BXPixelFormatBGRA},
      {BXPixelFormatNV12Video, BXPixelFormatI420}, {BXPixelFormatI420, BXPixelFormatNV12Video},
      {BXPixelFormatBGRA, BXPixelFormatI420},      {BXPixelFormatNV12Video, BXPixelFormatBGRA}};
  const auto packed = [](uint32_t format) {
    return format == BXPixelFormatBGRA || format == BXPixelFormatRGBA;
  };
  // The clip in `format`: RGBA is BGRA with red and blue swapped.
  const auto picture = [&](uint32_t format) {
    BXPixelBufferRef buffer = BXPixelBuffer::create(format, clip_.width, clip_.height);
    if (!packed(format)) {
      FillYuv(clip_, *buffer);
      return buffer;
    }
    FillBgra(clip_, *buffer);
    for (int row = 0; format == BXPixelFormatRGBA && row < buffer->height(); ++row) {
      uint8_t* p = buffer->data() + static_cast<size_t>(row) * buffer->stride();
      for (int x = 0; x < buffer->width(); ++x) std::swap(p[4 * x], p[4 * x + 2]);
    }
    return buffer;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
    TearDown();
    SetUp();
    IdentityLookup();
    const BXPixelBufferRef out = BXPixelBuffer::create(c.out, clip_.width, clip_.height);
    ASSERT_EQ(Frame(picture(c.in), out), BellisProcessRendered);
    const BXPixelBufferRef expected = picture(c.out);
    if (packed(c.in) && packed(c.out)) {
      EXPECT_LE(MaxBgraDifference(*out, *expected), 2);
    } else if (packed(c.out)) {
      // The engine samples the chroma between its positions, the test at the nearest: they part
      // at colour edges only.
      EXPECT_LT(CompareBgra(*out, *expected).mean, 1.5);
    } else if (packed(c.in)) {
      EXPECT_GT(LumaPsnr(*out, *expected), 38.0);
    } else {
      EXPECT_LE(MaxYuvDifference(*out, *expected), 1);
    }
  }
}

// One engine takes packed frames of either order, in and out, turned, at odd sizes and with
// padded rows, one after another: each is the negative of its input in its own order, so that
// neither the targets kept from the last frame nor the order of their texels leaks into the next.
TEST_F(PixelFrames, PackedFramesOfEitherOrderAndSizeInTurnEachTakeTheLookup) {
  nexo::test::TempDir dir;
  test::WriteNegativeLookup(dir.File("negative.png"));
  engine_->setLutImagePath(dir.File("negative.png"));
  engine_->setBellisBeautyType(BellisBeautyTypeLut, true);
  engine_->setBellisBeautyParams(BellisBeautyParamLutAlpha, 1.0f);
  std::vector<uint8_t> padded_memory;
  // The clip's top left corner in `format` (RGBA is BGRA with red and blue swapped).
  const auto picture = [&](uint32_t format, int width, int height, bool padded) {
    BXPixelBufferRef full = Bgra();
    BXPixelBufferRef buffer;
    if (padded) {
      const int stride = width * 4 + 36;
      padded_memory.assign(static_cast<size_t>(stride) * height, 0);
      const BXPixelBuffer::Plane plane{padded_memory.data(), stride};
      buffer = BXPixelBuffer::wrap(format, width, height, std::span(&plane, 1));
    } else {
      buffer = BXPixelBuffer::create(format, width, height);
    }
    for (int row = 0; row < height; ++row) {
      uint8_t* p = buffer->data() + static_cast<size_t>(row) * buffer->stride();
      std::memcpy(p, full->data() + static_cast<size_t>(row) * full->stride(), width * 4);
      for (int x = 0; format == BXPixelFormatRGBA && x < width; ++x)
        std::swap(p[4 * x], p[4 * x + 2]);
    }
    return buffer;
  };
  const struct {
    uint32_t in, out;
    int width, height;
    bool padded;
    uint64_t angle;
  } frames[] = {{BXPixelFormatBGRA, BXPixelFormatBGRA, clip_.width, clip_.height, false, 0},
                {BXPixelFormatRGBA, BXPixelFormatRGBA, clip_.width, clip_.height, false, 0},
                {BXPixelFormatBGRA, BXPixelFormatBGRA, 33, 17, true, 90},
                {BXPixelFormatBGRA, BXPixelFormatRGBA, 33, 17, false, 0},
                {BXPixelFormatRGBA, BXPixelFormatBGRA, 31, 9, false, 270},
                {BXPixelFormatBGRA, BXPixelFormatBGRA, 1, 1, false, 180},
                {BXPixelFormatBGRA, BXPixelFormatBGRA, clip_.width, clip_.height, true, 0}};
  for (const auto& f : frames) {
    SCOPED_TRACE(testing::Message()
                 << f.in << " to " << f.out << ", " << f.width << " x " << f.height
                 << (f.padded ? " padded" : "") << " turned " << f.angle);
    const BXPixelBufferRef in = picture(f.in, f.width, f.height, f.padded);
    const BXPixelBufferRef before = Copy(*in);
    const BXPixelBufferRef out = BXPixelBuffer::create(f.out, f.width, f.height);
    BXPixelBufferData frame;
    frame.bufferIn = in;
    frame.bufferOut = out;
    frame.inputAngle = f.angle;
    ASSERT_EQ(engine_->processPixelBuffer(&frame), BellisProcessRendered);
    // Red of each texel at byte 0 of RGBA and byte 2 of BGRA.
    const auto red = [](uint32_t format) { return format == BXPixelFormatRGBA ? 0 : 2; };
    int worst = 0;
    for (int row = 0; row < f.height; ++row) {
      const uint8_t* a = before->data() + static_cast<size_t>(row) * before->stride();
      const uint8_t* b = out->data() + static_cast<size_t>(row) * out->stride();
      for (int x = 0; x < f.width; ++x) {
        const int ra = red(f.in), rb = red(f.out);
        const int channels_a[3] = {a[4 * x + ra], a[4 * x + 1], a[4 * x + 2 - ra]};
        const int channels_b[3] = {b[4 * x + rb], b[4 * x + 1], b[4 * x + 2 - rb]};
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, std::abs(channels_b[c] - (255 - channels_a[c])));
      }
    }
    EXPECT_LE(worst, 3);
  }
}

TEST_F(PixelFrames, EveryFrameReadsTheBufferAfresh) {
  IdentityLookup();
  BXPixelBufferRef in = Bgra();
  BXPixelBufferRef out = BXPixelBuffer::create(BXPixelFormatBGRA, clip_.width, clip_.height);
  ASSERT_EQ(Frame(in, out), BellisProcessRendered);
  const BXPixelBufferRef first = Copy(*out);
  // Same buffers, new pixels: a black band across the top.
  for (int row = 0; row < 100; ++row) {
    uint8_t* p = in->data() + static_cast<size_t>(row) * in->stride();
    for (int x = 0; x < in->width(); ++x) std::fill_n(p + x * 4, 3, 0);
  }
  ASSERT_EQ(Frame(in, out), BellisProcessRendered);
  EXPECT_GT(MaxBgraDifference(*out, *first), 100);
  EXPECT_LE(MaxBgraDifference(*out, *in), 2);
}

// A frame with a side above the limit is refused before anything of its size is made, and the
// application's log callback hears what the limit is; one at the limit is drawn.
TEST_F(PixelFrames, AFrameAboveTheSizeLimitIsRefused) {
  IdentityLookup();
  std::vector<std::pair<int32_t, std::string>> lines;
  const auto refusals = [&] {
    return std::ranges::count_if(lines, [](const auto& line) {
      return line.second.find("the engine takes at most 4096x4096") != std::string::npos;
    });
  };
  const BXPixelBufferRef wide =
      BXPixelBuffer::create(BXPixelFormatBGRA, BellisEngine::kMaxFrameSide + 1, 16);
  // Above the callback's level, the refusal is not handed over.
  BellisEngine::setLogCallback(
      [&](int32_t level, const std::string& line) { lines.emplace_back(level, line); }, 7);
  EXPECT_EQ(Frame(wide, wide), BellisProcessInvalidInput);
  EXPECT_EQ(refusals(), 0);
  BellisEngine::setLogCallback(
      [&](int32_t level, const std::string& line) { lines.emplace_back(level, line); });
  const struct {
    int width;
    int height;
    int64_t result;
  } cases[] = {{BellisEngine::kMaxFrameSide + 1, 16, BellisProcessInvalidInput},
               {16, BellisEngine::kMaxFrameSide + 1, BellisProcessInvalidInput},
               {BellisEngine::kMaxFrameSide, 16, BellisProcessRendered}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    BXPixelBufferRef buffer = BXPixelBuffer::create(BXPixelFormatBGRA, c.width, c.height);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(Frame(buffer, buffer), c.result);
  }
  BellisEngine::setLogCallback(nullptr);
  EXPECT_EQ(refusals(), 2);
  for (const auto& [level, line] : lines) EXPECT_GE(level, 5) << line;
  EXPECT_EQ(Frame(wide, wide), BellisProcessInvalidInput);
  EXPECT_EQ(refusals(), 2);
}

TEST(PixelFrameEngines, RepeatedCreateProcessDestroy) {
  std::vector<uint8_t> memory;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto engine = BellisEngine::initWithConfigInfo(test::Config());
    engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
    engine->setBellisBeautyType(BellisBeautyTypeFaceDetect, round % 2 == 0);
    BXPixelBufferRef buffer = PaddedBgra(96, 64, memory);
    BXPixelBufferData frame;
    frame.bufferIn = frame.bufferOut = buffer;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
    engine->destroyEngine();
    // The object stays usable: the next frame makes a new media engine, without the old settings.
    EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessNothingRendered);
    engine->destroyEngine();
  }
}

// Two engines that take frames on one thread, each with a context of its own, draw each in its own
// context: before, every frame drew in whichever context was current, the last engine's made, so
// the first engine's whitening was lost from its second frame on, and its body shaping came back
// black. A context the application made current on the thread is current again after a frame.
TEST(PixelFrameEngines, TwoEnginesOnOneThreadEachDrawInTheirOwnContext) {
  const Clip& clip = FirstPicture();
  ASSERT_GT(clip.width, 0);
  BXPixelBufferRef in = BXPixelBuffer::create(BXPixelFormatBGRA, clip.width, clip.height);
  FillBgra(clip, *in);
  const auto whiten = [](BellisEngine& engine) {
    engine.setBellisBeautyType(BellisBeautyTypeWhitening, true);
    engine.setBellisBeautyParams(BellisBeautyParamWhitening, 0.8f);
  };
  const auto lookup = [](BellisEngine& engine) {
    engine.setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
    engine.setBellisBeautyType(BellisBeautyTypeLut, true);
  };
  const auto frame = [&in](BellisEngine& engine) {
    BXPixelBufferRef out = BXPixelBuffer::create(BXPixelFormatBGRA, in->width(), in->height());
    BXPixelBufferData data;
    data.bufferIn = in;
    data.bufferOut = out;
    EXPECT_EQ(engine.processPixelBuffer(&data), BellisProcessRendered);
    return out;
  };
  auto alone = BellisEngine::initWithConfigInfo(test::Config());
  whiten(*alone);
  const BXPixelBufferRef whitened = frame(*alone);
  alone->destroyEngine();
  ASSERT_GT(CompareBgra(*whitened, *in).mean, 4);

  auto first = BellisEngine::initWithConfigInfo(test::Config());
  auto second = BellisEngine::initWithConfigInfo(test::Config());
  whiten(*first);
  lookup(*second);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(MaxBgraDifference(*frame(*first), *whitened), 1);
    EXPECT_LE(MaxBgraDifference(*frame(*second), *in), 1);
  }
  const std::unique_ptr<platform::EglContext> own = platform::EglContext::Create();
  ASSERT_NE(own, nullptr);
  EXPECT_LE(MaxBgraDifference(*frame(*first), *whitened), 1);
  EXPECT_EQ(eglGetCurrentContext(), own->handle());
  first->destroyEngine();
  EXPECT_EQ(eglGetCurrentContext(), own->handle());
  EXPECT_LE(MaxBgraDifference(*frame(*second), *in), 1);
  second->destroyEngine();
}

// A frame on another thread than the one that made the media engine cannot take the engine's GL
// context: it draws nothing, and the log says why. Before, it answered "nothing rendered" alone,
// as though no effect were on. The frame thread's frames go on drawing.
TEST(PixelFrameEngines, AFrameOnAnotherThreadSaysWhyItDrewNothing) {
  auto engine = BellisEngine::initWithConfigInfo(test::Config());
  engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine->setBellisBeautyParams(BellisBeautyParamWhitening, 0.8f);
  BXPixelBufferRef buffer = BXPixelBuffer::create(BXPixelFormatBGRA, 64, 32);
  BXPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = buffer;
  ASSERT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);

  std::vector<std::pair<int32_t, std::string>> lines;
  BellisEngine::setLogCallback(
      [&](int32_t level, const std::string& line) { lines.emplace_back(level, line); });
  int64_t elsewhere = BellisProcessRendered;
  std::thread([&] { elsewhere = engine->processPixelBuffer(&frame); }).join();
  BellisEngine::setLogCallback(nullptr);
  EXPECT_EQ(elsewhere, BellisProcessNothingRendered);
  const auto said = std::ranges::count_if(lines, [](const auto& entry) {
    return entry.first == 5 &&
           entry.second.find("another thread than the frame thread") != std::string::npos;
  });
  EXPECT_EQ(said, 1);
  EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  engine->destroyEngine();
}

// A push that is short of processor has the whitening left out: it fades out over a few frames
// and back in once the push has caught up, while the lookup, which is never left out, goes on,
// and the whitening's param keeps its value throughout.
TEST(PixelFrameEngines, SheddingFadesTheWhiteningOutAndBackIn) {
  const Clip& clip = FirstPicture();
  ASSERT_GT(clip.width, 0);
  BXPixelBufferRef in = BXPixelBuffer::create(BXPixelFormatBGRA, clip.width, clip.height);
  FillBgra(clip, *in);
  auto engine = BellisEngine::initWithConfigInfo(test::Config());
  engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine->setBellisBeautyParams(BellisBeautyParamWhitening, 0.8f);
  engine->setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
  engine->setBellisBeautyType(BellisBeautyTypeLut, true);
  const auto frame = [&] {
    BXPixelBufferRef out = BXPixelBuffer::create(BXPixelFormatBGRA, in->width(), in->height());
    BXPixelBufferData data;
    data.bufferIn = in;
    data.bufferOut = out;
    EXPECT_EQ(engine->processPixelBuffer(&data), BellisProcessRendered);
    return out;
  };
  const BXPixelBufferRef whitened = frame();
  const double whitening = CompareBgra(*whitened, *in).mean;
  ASSERT_GT(whitening, 4);

  constexpr int kFade = BeautyMediaEngine::kShedFadeFrames;
  engine->setShedding(1);
  for (int i = 1; i < kFade; ++i) {
    const double left = CompareBgra(*frame(), *in).mean;
    if (i == kFade / 2) {
      EXPECT_GT(left, whitening / 4) << "the whitening went at once";
      EXPECT_LT(left, whitening * 3 / 4) << "the whitening does not fade";
    }
  }
  EXPECT_LE(MaxBgraDifference(*frame(), *in), 1);
  EXPECT_FLOAT_EQ(engine->getBellisBeautyParams(BellisBeautyParamWhitening), 0.8f);
  // It says why it drew nothing: not that its strength is 0, which it is not.
  std::string why;
  EXPECT_FALSE(engine->getBellisBeautyDrawnState(BellisBeautyTypeWhitening, &why));
  EXPECT_EQ(why, "it is left out while the frames are short of processor (shedding level 1)");
  // Level 2 leaves the whitening out as well.
  engine->setShedding(2);
  EXPECT_LE(MaxBgraDifference(*frame(), *in), 1);

  engine->setShedding(0);
  for (int i = 1; i < kFade; ++i) frame();
  EXPECT_LE(MaxBgraDifference(*frame(), *whitened), 1);
  // Levels beyond either end are the end.
  engine->setShedding(std::numeric_limits<int32_t>::max());
  for (int i = 1; i < kFade; ++i) frame();
  EXPECT_LE(MaxBgraDifference(*frame(), *in), 1);
  EXPECT_FALSE(engine->getBellisBeautyDrawnState(BellisBeautyTypeWhitening, &why));
  EXPECT_EQ(why, "it is left out while the frames are short of processor (shedding level 2)");
  engine->setShedding(-1);
  for (int i = 1; i < kFade; ++i) frame();
  EXPECT_LE(MaxBgraDifference(*frame(), *whitened), 1);
  engine->destroyEngine();
}

// A sticker package added through the public class is loaded on the next frame and drawn.
TEST(PixelFrameEngines, StickerPackageLoadsAndDraws) {
  nexo::test::TempDir dir;
  const std::string package = dir.File("star");
  std::filesystem::create_directories(package);
  // An opaque red square of 16 x 16, as a PNG the engine decodes.
  std::vector<uint8_t> sticker(16 * 16 * 4);
  for (size_t i = 0; i < sticker.size(); i += 4) {
    sticker[i] = 255, sticker[i + 3] = 255;
  }
  ASSERT_TRUE(WritePng(package + "/star.png", sticker.data(), 16, 16));
  nexo::test::WriteText(package + "/material.json",
                        R"({"type":"sticker","modules":[{"module":"Sticker","id":"star",)"
                        R"("images":["star.png"]}]})");
  auto engine = BellisEngine::initWithConfigInfo(test::Config());
  engine->addMaterialWithPath(package);
  BXPixelBufferRef in = BXPixelBuffer::create(BXPixelFormatBGRA, 64, 64);
  BXPixelBufferRef out = BXPixelBuffer::create(BXPixelFormatBGRA, 64, 64);
  for (int row = 0; row < 64; ++row) std::memset(in->data() + row * in->stride(), 40, 64 * 4);
  BXPixelBufferData frame;
  frame.bufferIn = in;
  frame.bufferOut = out;
  EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  EXPECT_TRUE(engine->hasMaterialWithPath(package));
  int red = 0;
  for (int row = 0; row < 64; ++row) {
    for (int x = 0; x < 64; ++x) {
      const uint8_t* pixel = out->data() + row * out->stride() + x * 4;
      red += pixel[2] > 200 && pixel[1] < 60 && pixel[0] < 60;
    }
  }
  EXPECT_GT(red, 0) << "the sticker is not drawn";
  engine->destroyEngine();
}

}  // namespace
}  // namespace bellis
