// Face effects on the portrait through the public class and the public face networks, in every
// buffer form: each changes its own part of her face and leaves the rest of the picture, byte for
// byte in the buffer's own planes, within 1 level of what went in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "effects/media/beauty_media_engine.h"
#include "effects/rhi/gl_object_count.h"
#include "engine_fixture.h"
#include "nexo/effects/bellis_engine.h"
#include "support/files.h"
#include "support/i420_picture.h"
#include "support/photographs.h"
#include "support/picture_boxes.h"
#include "support/public_networks.h"
#include "support/tools.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/alg_types.h"

namespace bellis {
namespace {

using nexo::test::DetailBox;

// The face shapes of setFaceShape that narrow the face and enlarge the eyes.
constexpr int64_t kThinFace = 2;
constexpr int64_t kBigEyes = 8;

struct Yuv {
  double y, u, v;
};

// BT.601 of RGB bytes, in video range (Y 16..235) or full range.
Yuv ToYuv(const uint8_t* rgb, bool full_range) {
  const double r = rgb[0], g = rgb[1], b = rgb[2];
  if (full_range) {
    return {0.299 * r + 0.587 * g + 0.114 * b, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
            128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
  }
  return {16 + 0.256788 * r + 0.504129 * g + 0.097906 * b,
          128 - 0.148223 * r - 0.290993 * g + 0.439216 * b,
          128 + 0.439216 * r - 0.367788 * g - 0.071427 * b};
}

// The photograph in `format`, as a camera gives it: the chroma of each 2 x 2 block is the mean of
// its four pixels'.
BXPixelBufferRef Fill(uint32_t format, const nexo::test::Photograph& photo) {
  BXPixelBufferRef buffer = BXPixelBuffer::create(format, photo.width, photo.height);
  const auto rgb = [&](int x, int y) {
    return &photo.rgb[(static_cast<size_t>(y) * photo.width + x) * 3];
  };
  if (format == BXPixelFormatBGRA) {
    for (int y = 0; y < photo.height; ++y) {
      uint8_t* row = buffer->data() + static_cast<size_t>(y) * buffer->stride();
      for (int x = 0; x < photo.width; ++x) {
        row[x * 4 + 0] = rgb(x, y)[2];
        row[x * 4 + 1] = rgb(x, y)[1];
        row[x * 4 + 2] = rgb(x, y)[0];
        row[x * 4 + 3] = 255;
      }
    }
    return buffer;
  }
  const bool full = format == BXPixelFormatNV12;
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width; ++x) {
      buffer->data(0)[y * buffer->stride(0) + x] = nexo::test::ClampByte(ToYuv(rgb(x, y), full).y);
    }
  }
  for (int cy = 0; cy < (photo.height + 1) / 2; ++cy) {
    for (int cx = 0; cx < (photo.width + 1) / 2; ++cx) {
      double u = 0, v = 0;
      for (int i = 0; i < 4; ++i) {
        const int x = std::min(2 * cx + i % 2, photo.width - 1);
        const int y = std::min(2 * cy + i / 2, photo.height - 1);
        const Yuv yuv = ToYuv(rgb(x, y), full);
        u += yuv.u / 4;
        v += yuv.v / 4;
      }
      if (format == BXPixelFormatI420) {
        buffer->data(1)[cy * buffer->stride(1) + cx] = nexo::test::ClampByte(u);
        buffer->data(2)[cy * buffer->stride(2) + cx] = nexo::test::ClampByte(v);
      } else {
        buffer->data(1)[cy * buffer->stride(1) + 2 * cx] = nexo::test::ClampByte(u);
        buffer->data(1)[cy * buffer->stride(1) + 2 * cx + 1] = nexo::test::ClampByte(v);
      }
    }
  }
  return buffer;
}

// How far two buffers of one form and size differ, plane by plane in the buffer's own bytes (the
// alpha of BGRA aside): inside `box` and outside it. A chroma sample is inside when its block
// touches the box.
struct Difference {
  int inside = 0;
  int outside = 0;
};
Difference Compare(const BXPixelBuffer& a, const BXPixelBuffer& b, const DetailBox& box) {
  Difference difference;
  for (int plane = 0; plane < a.planeCount(); ++plane) {
    // Pixels a sample of this plane covers, across and down, and bytes of one sample.
    const bool chroma = plane > 0;
    const int step = chroma ? 2 : 1;
    const int bytes =
        a.pixelFormat() == BXPixelFormatBGRA ? 4 : (chroma && a.planeCount() == 2 ? 2 : 1);
    for (int row = 0; row < a.rowCount(plane); ++row) {
      const uint8_t* pa = a.data(plane) + static_cast<size_t>(row) * a.stride(plane);
      const uint8_t* pb = b.data(plane) + static_cast<size_t>(row) * b.stride(plane);
      for (int i = 0; i < a.rowBytes(plane); ++i) {
        if (bytes == 4 && i % 4 == 3) continue;
        const int x = i / bytes * step, y = row * step;
        const bool in = x + step > box.x0 && x < box.x1 && y + step > box.y0 && y < box.y1;
        const int d = std::abs(pa[i] - pb[i]);
        int& worst = in ? difference.inside : difference.outside;
        worst = std::max(worst, d);
      }
    }
  }
  return difference;
}

class FaceEffectForms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
    portrait_ = nexo::test::ReadPhotograph("astronaut.png");
    ASSERT_GT(portrait_.width, 0);
  }
  bool HasNetworks() const { return portrait_.width > 0; }

  // The portrait in `format` through a new engine that `settings` sets up, into a buffer of its
  // own or into the input.
  BXPixelBufferRef Through(uint32_t format, const std::function<void(BellisEngine&)>& settings,
                           bool in_place) {
    std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
    settings(*engine);
    BXPixelBufferData frame;
    frame.bufferIn = Fill(format, portrait_);
    frame.bufferOut = in_place ? frame.bufferIn
                               : BXPixelBuffer::create(format, portrait_.width, portrait_.height);
    EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
    engine->destroyEngine();
    return frame.bufferOut;
  }

  // A new engine that tells `delegate` of the faces it finds and draws the mosaic over them.
  static std::shared_ptr<BellisEngine> FaceMosaicEngine(
      const std::shared_ptr<test::RecordingDelegate>& delegate) {
    std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
    engine->setDelegate(delegate);
    engine->setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
    engine->setBellisBeautyType(BellisBeautyTypeMosaic, true);
    engine->setBellisBeautyParams(BellisBeautyParamMosaic, 0.1f);
    return engine;
  }

  nexo::test::Photograph portrait_;
};

// Each effect changes its own part of her face by far (a box placed by hand round it) and leaves
// every other byte within 1 level of what went in, in BGRA as in each YUV form, in place too; a
// lookup that maps each colour to itself leaves every byte so. A YUV picture drawn as RGB and
// converted back moves by up to 15 levels where its colour is strong or changes sharply.
TEST_F(FaceEffectForms, EachEffectChangesItsOwnPartAndLeavesTheRestAsItCame) {
  if (!HasNetworks()) return;
  const struct {
    const char* name;
    std::function<void(BellisEngine&)> settings;
    DetailBox region;  // Empty: the effect changes no byte by more than 1.
    int least_change;
  } cases[] = {
      {"lipstick",
       [](BellisEngine& e) {
         e.setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
         e.setBellisBeautyParams(BellisBeautyParamLipstick, 1);
       },
       {"lips", 190, 125, 260, 162},
       40},
      {"mosaic",
       [](BellisEngine& e) {
         e.setBellisBeautyType(BellisBeautyTypeMosaic, true);
         e.setBellisBeautyParams(BellisBeautyParamMosaic, 0.1f);
       },
       {"face", 160, 60, 295, 195},
       40},
      {"big eyes",
       [](BellisEngine& e) {
         e.setBellisBeautyType(BellisBeautyTypeFaceShape, true);
         e.setFaceShape(kBigEyes, 1);
       },
       {"upper face", 150, 50, 300, 145},
       20},
      {"smoothing",
       [](BellisEngine& e) {
         e.setBellisBeautyType(BellisBeautyTypeSkinBuffing, true);
         e.setBellisBeautyParams(BellisBeautyParamSkinSmoothing, 0.6f);
       },
       {"face", 160, 60, 295, 195},
       10},
      {"identity lookup",
       [](BellisEngine& e) {
         e.setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
         e.setBellisBeautyType(BellisBeautyTypeLut, true);
         e.setBellisBeautyParams(BellisBeautyParamLutAlpha, 1.0f);
       },
       {"nothing", 0, 0, 0, 0},
       0},
  };
  const struct {
    const char* name;
    uint32_t format;
  } forms[] = {{"BGRA", BXPixelFormatBGRA},
               {"NV12", BXPixelFormatNV12Video},
               {"NV12 of full range", BXPixelFormatNV12},
               {"I420", BXPixelFormatI420}};
  for (const auto& form : forms) {
    const BXPixelBufferRef in = Fill(form.format, portrait_);
    for (const auto& c : cases) {
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " in " + form.name + (in_place ? ", in place" : ""));
        const BXPixelBufferRef out = Through(form.format, c.settings, in_place);
        const Difference d = Compare(*out, *in, c.region);
        if (c.least_change > 0) {
          EXPECT_GE(d.inside, c.least_change);
        }
        EXPECT_LE(d.outside, 1);
      }
    }
  }
}

// A camera whose pictures come turned says so with the frame's angle, the clockwise turn that
// brings them upright: the face is found on the picture so turned, and the mosaic and the
// face-detect delegate's rectangle land where the face lies in the buffer, in BGRA as in YUV. The
// portrait is cut to 512 x 400 so that a quarter turn exchanges unequal sides. Before, the
// points were turned back from an upright picture the finder had never seen: the mosaic went on
// the helmet or the shuttle.
TEST_F(FaceEffectForms, TurnedFramesAreDrawnWhereTheFaceLies) {
  if (!HasNetworks()) return;
  const nexo::test::Photograph upright = nexo::test::Cut(portrait_, 0, 0, 512, 400);
  const DetailBox face{"face", 160, 60, 295, 195};
  for (const int quarters : {1, 2, 3}) {
    nexo::test::Photograph turned = upright;
    for (int i = 0; i < quarters; ++i) turned = nexo::test::TurnedQuarter(turned);
    const DetailBox turned_face =
        nexo::test::TurnedBox(face, upright.width, upright.height, quarters);
    for (const uint32_t format : {BXPixelFormatBGRA, BXPixelFormatI420, BXPixelFormatNV12Video}) {
      SCOPED_TRACE(std::to_string(90 * quarters) + " degrees, format " + std::to_string(format));
      auto delegate = std::make_shared<test::RecordingDelegate>();
      std::shared_ptr<BellisEngine> engine = FaceMosaicEngine(delegate);
      const BXPixelBufferRef in = Fill(format, turned);
      BXPixelBufferData frame;
      frame.bufferIn = in;
      frame.bufferOut = BXPixelBuffer::create(format, turned.width, turned.height);
      frame.inputAngle = frame.outputAngle = 90 * quarters;
      EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
      // What the frame posted is heard before the engine goes, which drops what is still queued.
      test::DrainMainQueue();
      engine->destroyEngine();
      const Difference d = Compare(*frame.bufferOut, *in, turned_face);
      EXPECT_GE(d.inside, 40);
      EXPECT_LE(d.outside, 1);
      ASSERT_EQ(delegate->faces.size(), 1u);
      ASSERT_EQ(delegate->faces[0].faceCount, 1);
      const BXRect& rect = delegate->faces[0].faceInfoItems->at(0).faceRect;
      EXPECT_GE(rect.x, turned_face.x0);
      EXPECT_GE(rect.y, turned_face.y0);
      EXPECT_LE(rect.x + rect.width, turned_face.x1);
      EXPECT_LE(rect.y + rect.height, turned_face.y1);
    }
  }
}

// How much an effect changed each pixel of a photograph, through a new engine in BGRA: the
// largest change of the three colours.
std::vector<int> ChangeOf(const nexo::test::Photograph& photo,
                          const std::function<void(BellisEngine&)>& settings) {
  std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
  settings(*engine);
  BXPixelBufferData frame;
  frame.bufferIn = Fill(BXPixelFormatBGRA, photo);
  frame.bufferOut = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
  EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  engine->destroyEngine();
  std::vector<int> change(static_cast<size_t>(photo.width) * photo.height);
  for (int y = 0; y < photo.height; ++y) {
    const uint8_t* in = frame.bufferIn->data() + static_cast<size_t>(y) * frame.bufferIn->stride();
    const uint8_t* out =
        frame.bufferOut->data() + static_cast<size_t>(y) * frame.bufferOut->stride();
    for (int x = 0; x < photo.width; ++x) {
      int& c = change[static_cast<size_t>(y) * photo.width + x];
      for (int k = 0; k < 3; ++k) c = std::max(c, std::abs(out[4 * x + k] - in[4 * x + k]));
    }
  }
  return change;
}

// Whole-face makeup of one colour at a third of full strength, blended normally, on faces whose
// mesh folds in the picture where the face turns (over the nose, and along the seams of its
// parts): the mariachi's head turned far aside, and the portrait. Where the picture is bright
// enough to measure, each pixel keeps its green or loses a third of it (the colour has none),
// never more: it is blended once. Before, of the mariachi's 38,600 made-up pixels 3,600 were
// blended two to seven times (the portrait's 366 of 10,400), down the nose darkest.
TEST(MakeupOnPhotographs, IsBlendedOnceWhereTheFaceMeshFolds) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  constexpr int kStrength = 80;  // of 255
  nexo::test::TempDir dir;
  const std::string picture = dir.File("magenta.png");
  std::vector<uint8_t> magenta(16 * 16 * 4);
  for (size_t i = 0; i < magenta.size(); i += 4) {
    magenta[i] = magenta[i + 2] = 255;
    magenta[i + 3] = kStrength;
  }
  ASSERT_TRUE(WritePng(picture, magenta.data(), 16, 16));
  for (const char* name : {"mariachi.png", "astronaut.png"}) {
    SCOPED_TRACE(name);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(name);
    ASSERT_GT(photo.width, 0);
    std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
    engine->setBellisBeautyType(BellisBeautyTypeMakeup, true);
    engine->setMakeupWithType(0, std::vector<std::string>{picture}, 0);
    BXPixelBufferData frame;
    frame.bufferIn = Fill(BXPixelFormatBGRA, photo);
    frame.bufferOut = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
    EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
    engine->destroyEngine();
    int once = 0, more = 0;
    for (int y = 0; y < photo.height; ++y) {
      const uint8_t* in =
          frame.bufferIn->data() + static_cast<size_t>(y) * frame.bufferIn->stride();
      const uint8_t* out =
          frame.bufferOut->data() + static_cast<size_t>(y) * frame.bufferOut->stride();
      for (int x = 0; x < photo.width; ++x) {
        const int green = in[4 * x + 1];
        if (green < 60) continue;
        // The share of the green taken: 0, or the strength once (within the rounding).
        const double taken = 1.0 - static_cast<double>(out[4 * x + 1]) / green;
        if (taken < 0.02) continue;
        (std::abs(taken - kStrength / 255.0) < 0.03 ? once : more) += 1;
      }
    }
    EXPECT_GT(once, 5000);
    EXPECT_EQ(more, 0) << "of " << once + more << " made-up pixels";
  }
}

// Makeup whose picture cannot be read draws nothing on the portrait's face and says which picture,
// for a part of its own (the whole face), a part in a shared layer (a mouth of two frames) and a
// file that is there but is no picture. Before, each said "no part of it has a picture to show",
// as if none had been named.
TEST(MakeupOnPhotographs, NamesAPictureThatCannotBeRead) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  nexo::test::TempDir dir;
  const std::string readable = dir.File("grey.png");
  const std::vector<uint8_t> grey(16 * 16 * 4, 128);
  ASSERT_TRUE(WritePng(readable, grey.data(), 16, 16));
  const std::string broken = dir.File("broken.png");
  nexo::test::WriteText(broken, "\x89PNG\r\n\x1a\nnot really");
  const std::string missing = dir.File("missing.2.0.png");
  const struct {
    int64_t part;
    std::vector<std::string> pictures;
    std::string unreadable;  // empty: it draws
  } cases[] = {
      {0, {readable}, ""},
      {0, {broken}, broken},
      {0, {dir.File("missing.png")}, dir.File("missing.png")},
      {3, {missing, readable}, missing},
  };
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_GT(photo.width, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pictures.front());
    std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
    engine->setBellisBeautyType(BellisBeautyTypeMakeup, true);
    engine->setMakeupWithType(c.part, c.pictures, 0);
    BXPixelBufferData frame;
    frame.bufferIn = Fill(BXPixelFormatBGRA, photo);
    frame.bufferOut = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
    EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
    std::string why;
    EXPECT_EQ(engine->getBellisBeautyDrawnState(BellisBeautyTypeMakeup, &why), c.unreadable.empty())
        << why;
    if (!c.unreadable.empty()) {
      EXPECT_EQ(why, "its picture " + c.unreadable + " cannot be read");
    }
    engine->destroyEngine();
  }
}

// Makeup whose picture is wholly transparent changes no pixel of the portrait under any blend
// type, nor one wholly white multiplied or wholly black screened or added, and says so, whether
// the application names it (for a part of its own, the whole face, or for a part in a shared
// layer, a mouth of two frames) or a package does; the same pictures at an alpha of 80, or black
// multiplied, draw. Before, each said it drew.
TEST(MakeupOnPhotographs, APictureThatChangesNothingDrawsNothingAndSaysSo) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  nexo::test::TempDir dir;
  const auto picture = [&](const std::string& name, uint8_t rgb, uint8_t alpha) {
    std::vector<uint8_t> rgba(16 * 16 * 4, rgb);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = alpha;
    EXPECT_TRUE(WritePng(dir.File(name), rgba.data(), 16, 16));
    return dir.File(name);
  };
  const std::string clear = picture("clear.png", 255, 0);
  const std::string faint = picture("faint.png", 255, 80);
  const std::string clear_frames = picture("clear.2.0.png", 255, 0);
  const std::string white = picture("white.png", 255, 255);
  const std::string black = picture("black.png", 0, 200);
  // A package whose one module is the whole face's makeup of that picture.
  const auto package = [&](const std::string& name, const std::string& image) {
    const std::string folder = dir.File(name);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(image, folder + "/face.png");
    nexo::test::WriteText(folder + "/material.json",
                          R"({"type":"effect","modules":[{"module":"BeautyMakeup.0",)"
                          R"("images":["face.png"],"womanMakeupAlpha":1,"manMakeupAlpha":1}]})");
    return folder;
  };
  const std::string clear_package = package("clear_package", clear);
  const std::string faint_package = package("faint_package", faint);
  const std::string transparent = "its picture is wholly transparent";
  const std::string unchanging =
      "its picture leaves the frame as it was under its blend type (white multiplied, black "
      "screened or added)";
  const struct {
    const char* name;
    int64_t part;
    std::vector<std::string> pictures;
    int64_t blend;
    std::string package;
    std::string why;  // empty: it draws
  } cases[] = {
      {"the whole face, normal", 0, {clear}, 0, "", transparent},
      {"the whole face, multiplied", 0, {clear}, 1, "", transparent},
      {"the whole face, screened", 0, {clear}, 2, "", transparent},
      {"the whole face, added", 0, {clear}, 3, "", transparent},
      {"a mouth of two frames", 3, {clear_frames, clear}, 0, "", transparent},
      {"a package's", 0, {}, 0, clear_package, transparent},
      {"white, multiplied", 0, {white}, 1, "", unchanging},
      {"black, screened", 0, {black}, 2, "", unchanging},
      {"black, added", 0, {black}, 3, "", unchanging},
      {"the whole face at 80", 0, {faint}, 0, "", ""},
      {"a package's at 80", 0, {}, 0, faint_package, ""},
      {"black, multiplied", 0, {black}, 1, "", ""},
      {"white, screened", 0, {white}, 2, "", ""},
  };
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_GT(photo.width, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
    engine->setBellisBeautyType(BellisBeautyTypeMakeup, true);
    if (c.package.empty()) {
      engine->setMakeupWithType(c.part, c.pictures, c.blend);
    } else {
      engine->addMaterialWithPath(c.package);
    }
    BXPixelBufferData frame;
    frame.bufferIn = Fill(BXPixelFormatBGRA, photo);
    frame.bufferOut = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
    EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
    std::string why;
    EXPECT_EQ(engine->getBellisBeautyDrawnState(BellisBeautyTypeMakeup, &why), c.why.empty())
        << why;
    EXPECT_EQ(why, c.why);
    if (!c.package.empty()) {
      EXPECT_EQ(engine->getMaterialDrawnStateWithPath(c.package, &why), c.why.empty()) << why;
      EXPECT_EQ(why, c.why);
    }
    engine->destroyEngine();
    int changed = 0;
    for (int y = 0; y < photo.height; ++y) {
      const uint8_t* in =
          frame.bufferIn->data() + static_cast<size_t>(y) * frame.bufferIn->stride();
      const uint8_t* out =
          frame.bufferOut->data() + static_cast<size_t>(y) * frame.bufferOut->stride();
      for (int x = 0; x < photo.width * 4; ++x) changed += in[x] != out[x];
    }
    if (c.why.empty()) {
      EXPECT_GT(changed, 5000);
    } else {
      EXPECT_EQ(changed, 0);
    }
  }
}

// A param is stored as it came below 0 (the mosaic reads its sign), and drawn no further from 0
// than -1: the skin red, the saturation and contrast, the lipstick's colour, gloss and brightness
// and the mosaic draw at -50 and -1e30 exactly as at -1. Before, -50 turned the portrait's
// colours inside out (by up to 255 levels) and -1e30 painted the lips solid.
TEST_F(FaceEffectForms, ANegativeStrengthIsDrawnNoFurtherThanMinusOne) {
  if (!HasNetworks()) return;
  const struct {
    int64_t type;
    BellisBeautyParam param;
  } cases[] = {
      {BellisBeautyTypeWhitening, BellisBeautyParamSkinRed},
      {BellisBeautyTypeWhitening, BellisBeautyParamSaturation},
      {BellisBeautyTypeWhitening, BellisBeautyParamContrast},
      {BellisBeautyTypeFaceBuffing, BellisBeautyParamLipstickColor},
      {BellisBeautyTypeFaceBuffing, BellisBeautyParamLipstickGloss},
      {BellisBeautyTypeFaceBuffing, BellisBeautyParamLipstickBrightness},
      {BellisBeautyTypeMosaic, BellisBeautyParamMosaic},
  };
  const DetailBox everywhere{"everywhere", 0, 0, 0, 0};
  for (const auto& c : cases) {
    const auto drawn_at = [&](float value) {
      return Through(
          BXPixelFormatBGRA,
          [&](BellisEngine& e) {
            e.setBellisBeautyType(c.type, true);
            if (c.type == BellisBeautyTypeFaceBuffing) {
              e.setBellisBeautyParams(BellisBeautyParamLipstick, 1);
            }
            e.setBellisBeautyParams(c.param, value);
          },
          false);
    };
    const BXPixelBufferRef at_minus_one = drawn_at(-1);
    for (const float value : {-50.0f, -1e30f}) {
      SCOPED_TRACE("param " + std::to_string(c.param) + " at " + std::to_string(value));
      EXPECT_EQ(Compare(*at_minus_one, *drawn_at(value), everywhere).outside, 0);
    }
  }
  std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
  engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine->setBellisBeautyParams(BellisBeautyParamSaturation, -50);
  BXPixelBufferData frame;
  frame.bufferIn = Fill(BXPixelFormatBGRA, portrait_);
  frame.bufferOut = BXPixelBuffer::create(BXPixelFormatBGRA, portrait_.width, portrait_.height);
  ASSERT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  EXPECT_EQ(engine->getBellisBeautyParams(BellisBeautyParamSaturation), -50);
  engine->destroyEngine();
}

// Face retouching's masks turn with a tilted head: the portrait turned by 30 degrees one way and 25
// the other in a frame of 640 x 480 is coloured where the upright portrait's change lands once
// turned the same way (lipstick on the lips, blush on both cheeks, the eyes brightened). Before,
// the masks stayed upright in the face's bounding box: on the head tilted by 30 degrees the
// lipstick lay on a cheek (and on a head lying sideways it was a thin line across the face).
TEST_F(FaceEffectForms, RetouchingTurnsWithATiltedHead) {
  if (!HasNetworks()) return;
  const auto retouching = [](BellisEngine& e) {
    e.setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
    e.setBellisBeautyParams(BellisBeautyParamLipstick, 1);
    e.setBellisBeautyParams(BellisBeautyParamBlush, 1);
    e.setBellisBeautyParams(BellisBeautyParamBrightenEye, 1);
  };
  const std::vector<int> upright = ChangeOf(portrait_, retouching);
  constexpr int kWidth = 640, kHeight = 480;
  for (const float degrees : {30.0f, -25.0f}) {
    SCOPED_TRACE(std::to_string(degrees) + " degrees");
    const std::vector<int> turned =
        ChangeOf(nexo::test::TurnedOnGrey(portrait_, degrees, kWidth, kHeight), retouching);
    // The upright change that lands on each pixel of the frame, as TurnedOnGrey turns the picture;
    // of what it expects, the share found there.
    const double angle = degrees * 3.14159265358979 / 180.0, c = std::cos(angle),
                 s = std::sin(angle);
    double expected = 0, found = 0, stray = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double dx = x - (kWidth - 1) / 2.0, dy = y - (kHeight - 1) / 2.0;
        const int px = static_cast<int>(std::lround((portrait_.width - 1) / 2.0 + c * dx + s * dy));
        const int py =
            static_cast<int>(std::lround((portrait_.height - 1) / 2.0 - s * dx + c * dy));
        const bool inside = px >= 0 && py >= 0 && px < portrait_.width && py < portrait_.height;
        const int want = inside ? upright[static_cast<size_t>(py) * portrait_.width + px] : 0;
        const int got = turned[static_cast<size_t>(y) * kWidth + x];
        expected += want;
        found += std::min(want, got);
        stray += std::max(0, got - want);
      }
    }
    ASSERT_GT(expected, 0);
    EXPECT_GE(found / expected, 0.7);
    EXPECT_LE(stray / expected, 0.3);
  }
}

// Boxes placed by hand on the open mouths of two photographs: her smile's teeth and lips, and the
// laughing mariachi's teeth and mouth.
constexpr DetailBox kHerTeeth = {"her teeth", 214, 143, 230, 148};
constexpr DetailBox kHerLips = {"her lips", 190, 125, 260, 162};
constexpr DetailBox kHisTeeth = {"his teeth", 886, 387, 894, 396};
constexpr DetailBox kHisMouth = {"his mouth", 860, 370, 912, 412};

// How much face retouching's `param` at full strength changes each pixel of the photograph, as
// ChangeOf gives it.
std::vector<int> RetouchingChange(const nexo::test::Photograph& photo, int64_t param) {
  return ChangeOf(photo, [param](BellisEngine& e) {
    e.setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
    e.setBellisBeautyParams(param, 1);
  });
}

// The largest of `change` (a value a pixel, `width` a row) inside `box`.
int MostIn(const std::vector<int>& change, int width, const DetailBox& box) {
  int most = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      most = std::max(most, change[static_cast<size_t>(y) * width + x]);
    }
  }
  return most;
}

// Lipstick paints the lips and leaves the teeth of an open mouth as they were: her smile and the
// laughing mariachi's, each inside a box placed by hand on the teeth, change by a few levels at
// most while their lips change by far. Before, the mouth's ellipse painted the teeth too (hers from
// about (226, 200, 187) to (219, 165, 160)).
TEST(LipstickOnPhotographs, PaintsTheLipsAndLeavesTheTeethOfAnOpenMouth) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const struct {
    const char* photo;
    DetailBox teeth;
    DetailBox lips;
  } cases[] = {{"astronaut.png", kHerTeeth, kHerLips}, {"mariachi.png", kHisTeeth, kHisMouth}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photo);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(c.photo);
    ASSERT_GT(photo.width, 0);
    const std::vector<int> change = RetouchingChange(photo, BellisBeautyParamLipstick);
    EXPECT_LE(MostIn(change, photo.width, c.teeth), 6) << c.teeth.name;
    EXPECT_GE(MostIn(change, photo.width, c.lips), 40) << c.lips.name;
  }
}

// Teeth are whitened inside the lips' inner edge alone: the cameraman's shut mouth and the
// mariachis' beside the laughing one (outside a box placed by hand on his mouth) keep their
// colour, while her smile's teeth and his are whitened. Before, the bright, little-saturated part
// of the mouth's ellipse was taken for teeth: the grey cameraman's lips and chin (45 pixels by more
// than 8 levels, the mariachis' 54) and the pale lips of shut mouths were greyed.
TEST(TeethOnPhotographs, AreWhitenedInsideAnOpenMouthAlone) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const struct {
    const char* photo;
    DetailBox teeth;  // Empty for a picture of shut mouths alone.
    DetailBox mouth;  // Outside it, no pixel changes by more than a few levels.
  } cases[] = {
      {"camera.png", {}, {}},
      {"astronaut.png", kHerTeeth, kHerLips},
      {"mariachi.png", kHisTeeth, kHisMouth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photo);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(c.photo);
    ASSERT_GT(photo.width, 0);
    const std::vector<int> change = RetouchingChange(photo, BellisBeautyParamWhiteTeeth);
    int outside = 0;
    for (int y = 0; y < photo.height; ++y) {
      for (int x = 0; x < photo.width; ++x) {
        const bool in_mouth =
            x >= c.mouth.x0 && x < c.mouth.x1 && y >= c.mouth.y0 && y < c.mouth.y1;
        if (!in_mouth && change[static_cast<size_t>(y) * photo.width + x] > 8) ++outside;
      }
    }
    if (c.teeth.name != nullptr) {
      EXPECT_GE(MostIn(change, photo.width, c.teeth), 20) << c.teeth.name;
    }
    // The landmarks read some shut mouths' inner lips up to a pixel apart, which opens them by
    // up to half.
    EXPECT_LE(outside, 10);
  }
}

// Boxes placed by hand about the portrait's eyes: the middle of each opening, its iris and the
// whites either side; and round them the skin past each eye's outer corner, her upper lids below
// the creases, the skin just under each lower lid, her brow and the skin between her eyes.
constexpr DetailBox kHerEyes[] = {{"her right eye's inside", 199, 99, 208, 103},
                                  {"her left eye's inside", 242, 101, 251, 105}};
constexpr DetailBox kAboutHerEyes[] = {
    {"past her right eye's corner", 186, 98, 192, 104},
    {"past her left eye's corner", 258, 101, 264, 107},
    {"her right upper lid", 197, 93, 209, 96},
    {"her left upper lid", 240, 95, 252, 98},
    {"under her right eye", 198, 106, 210, 108},
    {"under her left eye", 241, 108, 251, 110},
    {"her right brow", 190, 86, 214, 93},
    {"between her eyes", 218, 96, 228, 106},
};

// The eyes are brightened inside their openings, which the landmarks outline: the middle of each
// of the portrait's eyes is lightened by more than 12 levels on average at full strength, while
// her lids, the skin past the eyes' corners and under them, her brow and the skin between her
// eyes change by 2 levels at most, as taken and with noise of 1 to 3 levels. Before, an ellipse
// placed by the face's box lightened her lids by up to 18 levels, the skin under her left eye
// by 15 and that past the corners by 10.
TEST(EyesOnPhotographs, AreBrightenedInsideTheirOpeningsAlone) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const nexo::test::Photograph portrait = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  const std::pair<int, uint32_t> noises[] = {{0, 0},    {1, 44}, {1, 7}, {2, 44},
                                             {2, 1001}, {3, 44}, {3, 7}};
  for (const auto& [levels, seed] : noises) {
    SCOPED_TRACE("noise " + std::to_string(levels) + ", seed " + std::to_string(seed));
    const nexo::test::Photograph photo =
        levels == 0 ? portrait : nexo::test::Noisy(portrait, levels, seed);
    const std::vector<int> change = RetouchingChange(photo, BellisBeautyParamBrightenEye);
    for (const DetailBox& box : kHerEyes) {
      double sum = 0;
      for (int y = box.y0; y < box.y1; ++y) {
        for (int x = box.x0; x < box.x1; ++x)
          sum += change[static_cast<size_t>(y) * photo.width + x];
      }
      EXPECT_GT(sum / ((box.x1 - box.x0) * (box.y1 - box.y0)), 12) << box.name;
    }
    for (const DetailBox& box : kAboutHerEyes) {
      EXPECT_LE(MostIn(change, photo.width, box), 2) << box.name;
    }
  }
}

// Lipstick and the mouth's makeup on the portrait's top 130 rows, her face found with its mouth
// below the frame's bottom edge, change no pixel and say so, as a sticker outside the picture
// does; beside whitening, whitening still draws. On her top 150 rows, which hold the top of her
// lips, both draw. Before, both said they drew on the 130 rows.
TEST(CutFaces, EffectsWhosePartsTheEdgeCutsOffSayTheyDrewNothing) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  nexo::test::TempDir dir;
  const std::string grey = dir.File("grey.png");
  const std::vector<uint8_t> rgba(16 * 16 * 4, 128);
  ASSERT_TRUE(WritePng(grey, rgba.data(), 16, 16));
  const auto lipstick = [](BellisEngine& e) {
    e.setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
    e.setBellisBeautyParams(BellisBeautyParamLipstick, 1);
  };
  const struct {
    const char* name;
    int64_t type;
    std::function<void(BellisEngine&)> settings;
    const char* why;
  } cases[] = {
      {"lipstick", BellisBeautyTypeFaceBuffing, lipstick,
       "the parts of the faces it changes lie outside the picture"},
      {"lipstick beside whitening", BellisBeautyTypeFaceBuffing,
       [&](BellisEngine& e) {
         lipstick(e);
         e.setBellisBeautyType(BellisBeautyTypeWhitening, true);
         e.setBellisBeautyParams(BellisBeautyParamWhitening, 0.5f);
       },
       "the parts of the faces it changes lie outside the picture"},
      {"the mouth's makeup", BellisBeautyTypeMakeup,
       [&](BellisEngine& e) {
         e.setBellisBeautyType(BellisBeautyTypeMakeup, true);
         e.setMakeupWithType(3, std::vector<std::string>{grey}, 0);
       },
       "the parts of the faces it shows lie outside the picture"},
  };
  const nexo::test::Photograph portrait = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  for (const auto& c : cases) {
    for (const int rows : {130, 150}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(rows) + " rows");
      nexo::test::Photograph top = portrait;
      top.height = rows;
      top.rgb.resize(static_cast<size_t>(top.width) * rows * 3);
      std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
      c.settings(*engine);
      BXPixelBufferData frame;
      frame.bufferIn = Fill(BXPixelFormatBGRA, top);
      frame.bufferOut = BXPixelBuffer::create(BXPixelFormatBGRA, top.width, rows);
      engine->processPixelBuffer(&frame);
      std::string why;
      const bool drawn = engine->getBellisBeautyDrawnState(c.type, &why);
      EXPECT_EQ(drawn, rows == 150) << why;
      if (rows == 130) {
        EXPECT_EQ(why, c.why);
      }
      int changed = 0;
      for (int y = 0; y < rows; ++y) {
        const uint8_t* in =
            frame.bufferIn->data() + static_cast<size_t>(y) * frame.bufferIn->stride();
        const uint8_t* out =
            frame.bufferOut->data() + static_cast<size_t>(y) * frame.bufferOut->stride();
        for (int x = 0; x < top.width * 4; ++x) changed += in[x] != out[x];
      }
      const bool whitened = c.name == std::string("lipstick beside whitening");
      if (whitened) {
        EXPECT_TRUE(engine->getBellisBeautyDrawnState(BellisBeautyTypeWhitening));
      }
      if (rows == 150 || whitened) {
        EXPECT_GT(changed, 0);
      } else {
        EXPECT_EQ(changed, 0);
      }
      engine->destroyEngine();
    }
  }
}

// The face effects draw over boxes round the face and leave every other byte as the whole-frame
// passes left it: beside whitening, smoothing and lipstick (each drawn with the whitening's colour
// stage in its own draw) give the bytes of whitening alone outside a box placed by hand round the
// face, and change the face.
TEST_F(FaceEffectForms, BesideWhiteningTheFaceEffectsLeaveTheRestByteForByte) {
  if (!HasNetworks()) return;
  const auto white = [](BellisEngine& e) {
    e.setBellisBeautyType(BellisBeautyTypeWhitening, true);
    e.setBellisBeautyParams(BellisBeautyParamWhitening, 0.5f);
  };
  const BXPixelBufferRef alone = Through(BXPixelFormatBGRA, white, false);
  const struct {
    const char* name;
    std::function<void(BellisEngine&)> settings;
  } cases[] = {
      {"smoothing",
       [](BellisEngine& e) {
         e.setBellisBeautyType(BellisBeautyTypeSkinBuffing, true);
         e.setBellisBeautyParams(BellisBeautyParamSkinSmoothing, 0.8f);
       }},
      {"lipstick",
       [](BellisEngine& e) {
         e.setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
         e.setBellisBeautyParams(BellisBeautyParamLipstick, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BXPixelBufferRef out = Through(
        BXPixelFormatBGRA,
        [&](BellisEngine& e) {
          white(e);
          c.settings(e);
        },
        false);
    const Difference d = Compare(*out, *alone, {"face", 160, 60, 295, 195});
    EXPECT_GE(d.inside, 10);
    EXPECT_EQ(d.outside, 0);
  }
}

// The picture of the first face found builds no GL program and makes no texture or framebuffer:
// while no face is found, smoothing and the face retouching build the programs that a face's
// draw takes, for that form of picture, and make its textures and framebuffers (the faces' mask,
// those that read a picture to copy or map it, the scratch picture of the retouching), so that
// its picture waits for none. A grey picture first (no face), then the portrait, clean and with
// noise, until its face is drawn and for two pictures after.
TEST_F(FaceEffectForms, ThePictureOfTheFirstFaceBuildsNoProgram) {
  if (!HasNetworks()) return;
  const auto smooth = [](BellisEngine& e) {
    e.setBellisBeautyType(BellisBeautyTypeSkinBuffing, true);
    e.setBellisBeautyParams(BellisBeautyParamSkinSmoothing, 0.6f);
  };
  const auto white = [](BellisEngine& e) {
    e.setBellisBeautyType(BellisBeautyTypeWhitening, true);
    e.setBellisBeautyParams(BellisBeautyParamWhitening, 0.3f);
  };
  const auto lipstick = [](BellisEngine& e) {
    e.setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
    e.setBellisBeautyParams(BellisBeautyParamLipstick, 0.6f);
  };
  const struct {
    const char* name;
    std::function<void(BellisEngine&)> settings;
  } cases[] = {
      {"smoothing", smooth},
      {"smoothing and whitening",
       [&](BellisEngine& e) {
         smooth(e);
         white(e);
       }},
      {"smoothing, whitening and lipstick",
       [&](BellisEngine& e) {
         smooth(e);
         white(e);
         lipstick(e);
       }},
      {"lipstick", lipstick},
  };
  nexo::test::Photograph grey = portrait_;
  std::fill(grey.rgb.begin(), grey.rgb.end(), 128);
  constexpr int kPatience = 10;
  for (const uint32_t format : {BXPixelFormatBGRA, BXPixelFormatI420}) {
    for (const auto& c : cases) {
      for (const int levels : {0, 1, 3}) {
        SCOPED_TRACE(std::string(c.name) + (format == BXPixelFormatBGRA ? ", BGRA" : ", I420") +
                     ", noise " + std::to_string(levels));
        const nexo::test::Photograph photo =
            levels == 0 ? portrait_ : nexo::test::Noisy(portrait_, levels, 51);
        std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
        c.settings(*engine);
        const algorithm::AlgEngine& algorithms = *engine->beautyMediaEngine()->GetAlgEngine();
        const auto draw = [&](const nexo::test::Photograph& picture) {
          BXPixelBufferData frame;
          frame.bufferIn = Fill(format, picture);
          frame.bufferOut = BXPixelBuffer::create(format, picture.width, picture.height);
          EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
        };
        draw(grey);
        ASSERT_FALSE(algorithms.first_face_handed_out);
        int face_pictures = 0;
        for (int i = 0; i < kPatience && face_pictures < 3; ++i) {
          const GLObjectCounts before = LiveGLObjects();
          draw(photo);
          if (!algorithms.first_face_handed_out) continue;
          ++face_pictures;
          const GLObjectCounts after = LiveGLObjects();
          EXPECT_EQ(after.programs, before.programs) << "face picture " << face_pictures;
          EXPECT_EQ(after.textures, before.textures) << "face picture " << face_pictures;
          EXPECT_EQ(after.framebuffers, before.framebuffers) << "face picture " << face_pictures;
        }
        EXPECT_EQ(face_pictures, 3);
        engine->destroyEngine();
      }
    }
  }
}

// `buffer` copied into memory of the test's own whose rows carry `padding` bytes more than the
// buffer's (lent to the engine through BXPixelBuffer::wrap).
BXPixelBufferRef WithPadding(const BXPixelBuffer& buffer, int padding) {
  auto memory = std::make_shared<std::vector<uint8_t>>();
  std::vector<size_t> offsets;
  for (int plane = 0; plane < buffer.planeCount(); ++plane) {
    offsets.push_back(memory->size());
    memory->resize(memory->size() + static_cast<size_t>(buffer.rowBytes(plane) + padding) *
                                        buffer.rowCount(plane),
                   0x5a);
  }
  std::vector<BXPixelBuffer::Plane> planes;
  for (int plane = 0; plane < buffer.planeCount(); ++plane) {
    const int stride = buffer.rowBytes(plane) + padding;
    for (int row = 0; row < buffer.rowCount(plane); ++row) {
      std::copy_n(buffer.data(plane) + static_cast<size_t>(row) * buffer.stride(plane),
                  buffer.rowBytes(plane),
                  memory->data() + offsets[plane] + static_cast<size_t>(row) * stride);
    }
    planes.push_back({memory->data() + offsets[plane], stride});
  }
  return BXPixelBuffer::wrap(buffer.pixelFormat(), buffer.width(), buffer.height(), planes,
                             [memory] {});
}

// One engine follows the portrait's face through frames that change size, form and padding from
// one run to the next: the face-detect delegate's rectangle lies where the face is on every frame
// of every run, and on a face cut by the picture's edge.
TEST_F(FaceEffectForms, TheFaceIsFollowedThroughChangesOfSizeFormAndPadding) {
  if (!HasNetworks()) return;
  // The portrait's face rectangle as the delegate gives it on the portrait alone.
  constexpr double kX = 179, kY = 86, kWidth = 93, kHeight = 91;
  const struct {
    const char* name;
    nexo::test::Photograph picture;
    uint32_t format;
    int padding;
    double dx, dy, scale;  // Where the portrait lies in the picture.
  } runs[] = {
      {"BGRA", portrait_, BXPixelFormatBGRA, 0, 0, 0, 1},
      {"BGRA, larger, padded", nexo::test::OnWhite(portrait_, 640, 480, 100, 20), BXPixelFormatBGRA,
       64, 100, 20, 1},
      {"NV12, smaller, padded", nexo::test::Shrunk(portrait_, 2), BXPixelFormatNV12Video, 30, 0, 0,
       0.5},
      {"I420, larger, padded", nexo::test::OnWhite(portrait_, 700, 600, 150, 50), BXPixelFormatI420,
       18, 150, 50, 1},
      {"BGRA, the face cut by the left edge", nexo::test::OnWhite(portrait_, 512, 512, -200, 0),
       BXPixelFormatBGRA, 4, -200, 0, 1},
  };
  auto delegate = std::make_shared<test::RecordingDelegate>();
  std::shared_ptr<BellisEngine> engine = FaceMosaicEngine(delegate);
  for (const auto& run : runs) {
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(std::string(run.name) + ", frame " + std::to_string(frame));
      BXPixelBufferData data;
      data.bufferIn = WithPadding(*Fill(run.format, run.picture), run.padding);
      data.bufferOut = data.bufferIn;
      ASSERT_EQ(engine->processPixelBuffer(&data), BellisProcessRendered);
      test::DrainMainQueue();
      ASSERT_FALSE(delegate->faces.empty());
      const BXFaceInfoData& faces = delegate->faces.back();
      ASSERT_EQ(faces.faceCount, 1);
      const BXRect& rect = faces.faceInfoItems->at(0).faceRect;
      // The right edge, bottom and height stand; a face cut by the edge loses its left part.
      const double tolerance = 4 * run.scale;
      EXPECT_NEAR(rect.x + rect.width, run.dx + (kX + kWidth) * run.scale, tolerance);
      EXPECT_NEAR(rect.y + rect.height, run.dy + (kY + kHeight) * run.scale, tolerance);
      EXPECT_NEAR(rect.height, kHeight * run.scale, tolerance);
      if (run.dx >= 0) {
        EXPECT_NEAR(rect.x, run.dx + kX * run.scale, tolerance);
      }
    }
  }
  engine->destroyEngine();
}

// The photograph `count` times side by side.
nexo::test::Photograph SideBySide(const nexo::test::Photograph& photo, int count) {
  nexo::test::Photograph row{photo.width * count, photo.height, {}};
  row.rgb.reserve(photo.rgb.size() * count);
  for (int y = 0; y < photo.height; ++y) {
    const auto line = photo.rgb.begin() + static_cast<ptrdiff_t>(y) * photo.width * 3;
    for (int i = 0; i < count; ++i) {
      row.rgb.insert(row.rgb.end(), line, line + static_cast<ptrdiff_t>(photo.width) * 3);
    }
  }
  return row;
}

// Pixels of `change` (a picture `width` pixels wide) inside `box` that moved by more than 2.
int ChangedPixels(const std::vector<int>& change, int width, const DetailBox& box) {
  int count = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) count += change[static_cast<size_t>(y) * width + x] > 2;
  }
  return count;
}

// Every face in view is shaped, each as it would be alone: the portrait twice side by side, with
// big eyes and with thin face, changes each copy's face about as much as the portrait alone
// (before, only the face shaped last changed: 0 pixels in the left half against 616 in the right
// for big eyes, 0 against 4,297 for thin face). Away from the faces every byte goes out as it came.
TEST_F(FaceEffectForms, EveryFaceInViewIsShaped) {
  if (!HasNetworks()) return;
  const nexo::test::Photograph pair = SideBySide(portrait_, 2);
  const struct {
    const char* name;
    int64_t shape;
    float value;
  } cases[] = {{"big eyes", kBigEyes, 1.0f}, {"thin face", kThinFace, 0.8f}};
  // Around her face and well beyond its reach, in the portrait's pixels.
  constexpr DetailBox kAroundFace{"around the face", 110, 10, 350, 260};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = [&](BellisEngine& e) {
      e.setBellisBeautyType(BellisBeautyTypeFaceShape, true);
      e.setFaceShape(c.shape, c.value);
    };
    const std::vector<int> alone = ChangeOf(portrait_, settings);
    const int lone = ChangedPixels(alone, portrait_.width, {"all", 0, 0, 512, 512});
    ASSERT_GT(lone, 300);
    const std::vector<int> both = ChangeOf(pair, settings);
    for (int copy = 0; copy < 2; ++copy) {
      SCOPED_TRACE(copy);
      const int left = copy * portrait_.width;
      const DetailBox half{"half", left, 0, left + portrait_.width, portrait_.height};
      const DetailBox face{"face", left + kAroundFace.x0, kAroundFace.y0, left + kAroundFace.x1,
                           kAroundFace.y1};
      const int changed = ChangedPixels(both, pair.width, half);
      EXPECT_GE(changed, 0.7 * lone);
      EXPECT_LE(changed, 1.3 * lone);
      EXPECT_EQ(ChangedPixels(both, pair.width, face), changed);
      int outside = 0;
      for (int y = 0; y < pair.height; ++y) {
        for (int x = half.x0; x < half.x1; ++x) {
          const bool in_face = x >= face.x0 && x < face.x1 && y >= face.y0 && y < face.y1;
          if (!in_face) outside = std::max(outside, both[static_cast<size_t>(y) * pair.width + x]);
        }
      }
      EXPECT_EQ(outside, 0);
    }
  }
}

// The automatic face shape through the public class on a real face: the stop-motion man looking at
// the camera. Its delegate hears 0 when it is switched on, 1 on the first frame and on every tenth
// after, each with the angles that the face-detect delegate gives his face, in radians, and 3 when
// it is switched off. The mesh reads his head as nodded about 10 degrees, beyond the gate's 3, so
// no strengths come (no 2): face shaping draws nothing and says why, and the picture goes out as
// it came.
TEST(AutoFaceShapeOnAPhotograph, ReportsItsStatusWithTheFacesAnglesAndShapesNothingUnchosen) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const nexo::test::Photograph man = nexo::test::ReadPhotograph("stop_motion/0.png");
  ASSERT_GT(man.width, 0);
  std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
  auto delegate = std::make_shared<test::RecordingDelegate>();
  engine->setDelegate(delegate);
  engine->setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
  engine->setBellisBeautyType(BellisBeautyTypeFaceShape, true);
  engine->setBellisBeautyType(BellisBeautyTypeAutoFaceShape, true);
  const BXPixelBufferRef in = Fill(BXPixelFormatBGRA, man);
  const BXPixelBufferRef out = BXPixelBuffer::create(BXPixelFormatBGRA, man.width, man.height);
  const auto frame = [&] {
    BXPixelBufferData data;
    data.bufferIn = in;
    data.bufferOut = out;
    return engine->processPixelBuffer(&data);
  };
  constexpr int kFrames = 21;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frame(), BellisProcessRendered);
    EXPECT_LE(Compare(*out, *in, DetailBox{"nothing", 0, 0, 0, 0}).outside, 1);
  }
  std::string why;
  EXPECT_FALSE(engine->getBellisBeautyDrawnState(BellisBeautyTypeFaceShape, &why));
  EXPECT_EQ(why, "the automatic face shape has not chosen its strengths yet");
  EXPECT_FALSE(engine->getBellisBeautyDrawnState(BellisBeautyTypeAutoFaceShape, &why));
  EXPECT_TRUE(why.starts_with("no face was frontal and fully visible: the last was tilted")) << why;
  engine->setBellisBeautyType(BellisBeautyTypeAutoFaceShape, false);
  frame();
  // The switch-off's status is heard before the engine goes, which drops what is still queued.
  test::DrainMainQueue();
  engine->destroyEngine();

  std::vector<int64_t> statuses;
  for (const BXAutoFaceShapeData& d : delegate->face_shapes) statuses.push_back(d.status);
  EXPECT_EQ(statuses, (std::vector<int64_t>{0, 1, 1, 1, 3}));
  ASSERT_GE(delegate->faces.size(), static_cast<size_t>(kFrames));
  constexpr float kDegree = 3.14159265f / 180.0f;
  for (size_t i = 1; i + 1 < delegate->face_shapes.size(); ++i) {
    SCOPED_TRACE(i);
    const BXAutoFaceShapeData& shape = delegate->face_shapes[i];
    const bool seen = std::any_of(delegate->faces.begin(), delegate->faces.end(), [&](auto& f) {
      if (f.faceCount != 1 || !f.faceInfoItems) return false;
      const BXFaceYPR& a = (*f.faceInfoItems)[0].faceYPR;
      return a.yaw == shape.yaw && a.pitch == shape.pitch && a.roll == shape.roll;
    });
    EXPECT_TRUE(seen) << shape.yaw << " " << shape.pitch << " " << shape.roll;
    EXPECT_GT(std::abs(shape.pitch), 3 * kDegree);
    EXPECT_LT(std::abs(shape.pitch), 20 * kDegree);
    EXPECT_LT(std::abs(shape.yaw), 5 * kDegree);
  }
}

// With the automatic face shape's model unreadable, face shaping, which draws the shape that
// the automatic face shape chooses, names the model that stands in the way, as the automatic
// face shape itself does, rather than waiting for strengths that never come. The stop-motion man
// as he is and with noise of levels 1 to 3, two draws each.
TEST(AutoFaceShapeOnAPhotograph, FaceShapingNamesAnUnreadableModelOfTheAutomaticShape) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const nexo::test::Photograph man = nexo::test::ReadPhotograph("stop_motion/0.png");
  ASSERT_GT(man.width, 0);
  nexo::test::TempDir dir;
  nexo::test::WriteText(dir.File("faceshape.tavro"), "not a network");
  for (int draw = 0; draw < 7; ++draw) {
    const int level = (draw + 1) / 2;
    SCOPED_TRACE(testing::Message() << "noise " << level << ", draw " << draw);
    const nexo::test::Photograph photo =
        level == 0 ? man : nexo::test::Noisy(man, level, static_cast<uint32_t>(17 + draw));
    std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
    engine->beautyMediaEngine()->GetAlgEngine()->SetModelPath(algorithm::kAlgBizAutoFaceShape,
                                                              dir.path().string());
    engine->setBellisBeautyType(BellisBeautyTypeFaceShape, true);
    engine->setBellisBeautyType(BellisBeautyTypeAutoFaceShape, true);
    const BXPixelBufferRef in = Fill(BXPixelFormatBGRA, photo);
    const BXPixelBufferRef out =
        BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
    for (int i = 0; i < 3; ++i) {
      BXPixelBufferData data;
      data.bufferIn = in;
      data.bufferOut = out;
      ASSERT_EQ(engine->processPixelBuffer(&data), BellisProcessRendered);
    }
    std::string automatic;
    EXPECT_FALSE(engine->getBellisBeautyDrawnState(BellisBeautyTypeAutoFaceShape, &automatic));
    const std::string model = "the model " + dir.File("faceshape.tavro") + " cannot be loaded";
    EXPECT_TRUE(automatic.starts_with(model)) << automatic;
    std::string shaping;
    EXPECT_FALSE(engine->getBellisBeautyDrawnState(BellisBeautyTypeFaceShape, &shaping));
    EXPECT_EQ(shaping,
              "the automatic face shape (type 12) cannot choose its strengths: " + automatic);
    engine->destroyEngine();
  }
}

// Sixteen small faces on a still picture of 1280 x 720 (the portrait scaled down to 180 x 180,
// her face some 32 pixels high, tiled 4 x 4), with every face effect on and the picture restored
// in its buffer before each frame: once found (by the far detector's close search, in its first
// round of squares), the faces it follows stay found on every frame, through each detection that
// runs while they are held.
TEST(ManyFaces, HeldFacesStayFoundThroughThePeriodicDetections) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const nexo::test::Photograph portrait = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  constexpr int kWidth = 1280, kHeight = 720, kTile = 180, kCell = kWidth / 4, kFrames = 90;
  const nexo::test::Photograph tile = nexo::test::Framed(portrait, 256, 256, 512, kTile);
  nexo::test::Photograph picture{
      kWidth, kHeight, std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 3, 120)};
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      const int left = col * kCell + (kCell - kTile) / 2, top = row * kTile;
      for (int y = 0; y < kTile; ++y) {
        std::copy_n(&tile.rgb[static_cast<size_t>(y) * kTile * 3], kTile * 3,
                    &picture.rgb[(static_cast<size_t>(top + y) * kWidth + left) * 3]);
      }
    }
  }
  std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
  const auto delegate = std::make_shared<test::RecordingDelegate>();
  engine->setDelegate(delegate);
  engine->setBellisBeautyType(BellisBeautyTypeSkinBuffing, true);
  engine->setBellisBeautyParams(BellisBeautyParamSkinSmoothing, 0.6f);
  engine->setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
  engine->setBellisBeautyParams(BellisBeautyParamLipstick, 0.6f);
  engine->setBellisBeautyParams(BellisBeautyParamBlush, 0.5f);
  engine->setBellisBeautyType(BellisBeautyTypeFaceShape, true);
  engine->setFaceShape(kBigEyes, 0.4f);
  engine->setFaceShape(kThinFace, 0.4f);
  engine->setBellisBeautyType(BellisBeautyTypeMosaic, true);
  engine->setBellisBeautyParams(BellisBeautyParamMosaic, 0.1f);
  engine->setBellisBeautyType(BellisBeautyTypeFaceExpression, true);
  engine->setBellisBeautyType(BellisBeautyTypeAutoFaceShape, true);
  engine->setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
  const BXPixelBufferRef buffer = Fill(BXPixelFormatBGRA, picture);
  const BXPixelBufferRef kept = Fill(BXPixelFormatBGRA, picture);
  BXPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = buffer;
  int first = -1;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    std::memcpy(buffer->data(), kept->data(), static_cast<size_t>(buffer->stride()) * kHeight);
    ASSERT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
    std::string why;
    const bool found = engine->getBellisBeautyDrawnState(BellisBeautyTypeFaceBuffing, &why);
    if (first < 0 && found) first = i;
    if (first >= 0) {
      EXPECT_TRUE(found) << why;
    }
  }
  test::DrainMainQueue();
  engine->destroyEngine();
  // Found within a round of the close search's squares, with two held detections still to come.
  EXPECT_GE(first, 0);
  EXPECT_LT(first, kFrames - 60);
  // The faces told to the delegate, frame by frame: a detection while faces are held adds the
  // faces it finds beside them while there is room (up to four), and none that is held goes.
  ASSERT_EQ(delegate->faces.size(), static_cast<size_t>(kFrames));
  for (int i = first + 1; i < kFrames; ++i) {
    EXPECT_GE(delegate->faces[i].faceCount, delegate->faces[i - 1].faceCount) << "frame " << i;
  }
  EXPECT_EQ(delegate->faces.back().faceCount, 4);
}

}  // namespace
}  // namespace bellis
