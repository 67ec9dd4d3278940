// Whether an effect package drew on the last frame, and why not, through the public class: on a
// photograph without a face, packages that need no face draw and those that follow a face, wait
// for a trigger or have played out say why they did not; a face detector that the test scripts
// stands in for the face models. On photographs of hands, the hand detector over the public hand
// networks: a sticker that follows a hand, and the gestures the delegate is told of.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "effects/base/image.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/media/media_ai_sticker.h"
#include "engine_fixture.h"
#include "nexo/effects/bellis_engine.h"
#include "os/manual_time.h"
#include "support/files.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "vision/detectors/alg_face_expression.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/hand/alg_aai_gesture_detect.h"

namespace bellis {
namespace {

constexpr int kStickerSide = 16;

// Stands in for the face detector: every frame it hands the face-rig subscriptions one anchor per
// face it is told of, at the centre of the picture.
class ScriptedFaceRigs : public algorithm::AlgBizBase {
 public:
  using AlgBizBase::AlgBizBase;
  uint8_t GetInputFormat() override { return 4; }
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(algorithm::AlgFuncType type) override {
    return type == algorithm::kFuncFaceRig;
  }
  int GetBizType() override { return algorithm::kAlgBizFaceDetect; }
  void DoRun(const SharedRef<algorithm::AlgInputData>& input, int /*flag*/) override {
    UniqueDataPtr<Mat4> anchors(faces);
    const SSize size = input->GetSize();
    for (Mat4& anchor : anchors) {
      anchor = Mat4::Translation({size.width / 2.0f, size.height / 2.0f, 0});
    }
    Deliver<algorithm::AlgFaceRigFunc>(algorithm::kFuncFaceRig, anchors);
  }

  size_t faces = 0;
};

// The photograph as a BGRA buffer.
BXPixelBufferRef Bgra(const nexo::test::Photograph& photo) {
  BXPixelBufferRef buffer = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
  for (int row = 0; row < photo.height; ++row) {
    for (int x = 0; x < photo.width; ++x) {
      const uint8_t* rgb = &photo.rgb[(static_cast<size_t>(row) * photo.width + x) * 3];
      uint8_t* out = buffer->data() + static_cast<size_t>(row) * buffer->stride() + x * 4;
      out[0] = rgb[2];
      out[1] = rgb[1];
      out[2] = rgb[0];
      out[3] = 255;
    }
  }
  return buffer;
}

// The pixels where `out` shows the opaque red of the sticker and `in` does not.
int StickerPixels(const BXPixelBuffer& in, const BXPixelBuffer& out) {
  const auto red = [](const uint8_t* bgra) {
    return bgra[2] > 240 && bgra[1] < 16 && bgra[0] < 16;
  };
  int count = 0;
  for (int row = 0; row < in.height(); ++row) {
    for (int x = 0; x < in.width(); ++x) {
      const size_t at = static_cast<size_t>(x) * 4;
      count +=
          red(out.data() + row * out.stride() + at) && !red(in.data() + row * in.stride() + at);
    }
  }
  return count;
}

// The mean column and row of those pixels; none where there are none.
std::optional<std::pair<double, double>> RedCentre(const BXPixelBuffer& in,
                                                   const BXPixelBuffer& out) {
  const auto red = [](const uint8_t* bgra) {
    return bgra[2] > 240 && bgra[1] < 16 && bgra[0] < 16;
  };
  double x = 0, y = 0;
  int count = 0;
  for (int row = 0; row < in.height(); ++row) {
    for (int col = 0; col < in.width(); ++col) {
      const size_t at = static_cast<size_t>(col) * 4;
      if (red(out.data() + row * out.stride() + at) && !red(in.data() + row * in.stride() + at)) {
        x += col, y += row, ++count;
      }
    }
  }
  if (count == 0) return std::nullopt;
  return std::pair{x / count, y / count};
}

class PackageDrawnState : public testing::Test {
 protected:
  void SetUp() override {
    photo_ = nexo::test::ReadPhotograph("coffee.png");
    ASSERT_GT(photo_.width, 0);
    in_ = Bgra(photo_);
    out_ = BXPixelBuffer::create(BXPixelFormatBGRA, photo_.width, photo_.height);
    engine_ = BellisEngine::initWithConfigInfo(test::Config());
  }
  void TearDown() override { engine_->destroyEngine(); }

  // A package in its own folder: one module of `module`, beside an opaque red square "red.png",
  // the same red wholly transparent as "clear.png", a "broken.png" that is no picture, a "wide.png"
  // wider than the limit and an "out.png" that links to a picture outside.
  std::string Package(const std::string& name, const std::string& type, const std::string& module) {
    const std::string folder = dir_.File(name);
    std::filesystem::create_directories(folder);
    std::vector<uint8_t> red(kStickerSide * kStickerSide * 4, 0);
    for (size_t i = 0; i < red.size(); i += 4) red[i] = 255, red[i + 3] = 255;
    EXPECT_TRUE(WritePng(folder + "/red.png", red.data(), kStickerSide, kStickerSide));
    std::vector<uint8_t> clear = red;
    for (size_t i = 3; i < clear.size(); i += 4) clear[i] = 0;
    EXPECT_TRUE(WritePng(folder + "/clear.png", clear.data(), kStickerSide, kStickerSide));
    nexo::test::WriteText(folder + "/broken.png", "\x89PNG\r\n\x1a\nnot really");
    const std::vector<uint8_t> wide(4 * (Image::kMaxDimension + 1), 255);
    EXPECT_TRUE(WritePng(folder + "/wide.png", wide.data(), Image::kMaxDimension + 1, 1));
    EXPECT_TRUE(WritePng(outside_.File("red.png"), red.data(), kStickerSide, kStickerSide));
    std::filesystem::create_symlink(outside_.File("red.png"), folder + "/out.png");
    nexo::test::WriteText(folder + "/material.json",
                          R"({"type":")" + type + R"(","modules":[)" + module + "]}");
    return folder;
  }
  // The face detector becomes the scripted one, before anything asks for it.
  void ScriptFaces(size_t faces) {
    engine_->beautyMediaEngine()->GetAlgEngine()->SetFactory(
        algorithm::kAlgBizFaceDetect,
        [faces](algorithm::AlgEngine* algorithms) -> std::shared_ptr<algorithm::AlgBizBase> {
          auto rigs = std::make_shared<ScriptedFaceRigs>(algorithms);
          rigs->faces = faces;
          return rigs;
        });
  }
  int64_t Frame() {
    BXPixelBufferData frame;
    frame.bufferIn = in_;
    frame.bufferOut = out_;
    return engine_->processPixelBuffer(&frame);
  }

  // Where a sticker that follows `follow` ("face_rig", "hand_rig") lands on `photo` in frames of
  // that angle, drawn with that input flip: the mean place of its pixels, after three frames.
  std::pair<double, double> StickerCentre(const nexo::test::Photograph& photo,
                                          const std::string& follow, int angle, int flip = 0) {
    const std::string package =
        Package(follow + std::to_string(angle) + "f" + std::to_string(flip), "sticker",
                R"({"module":"Sticker","id":"s","images":["red.png"],)"
                R"("follow":{"type":")" +
                    follow + R"("}})");
    engine_->setInputFlip(flip);
    engine_->addMaterialWithPath(package);
    const BXPixelBufferRef in = Bgra(photo);
    const BXPixelBufferRef out =
        BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
    BXPixelBufferData frame;
    frame.bufferIn = in;
    frame.bufferOut = out;
    frame.inputAngle = frame.outputAngle = angle;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(engine_->processPixelBuffer(&frame), BellisProcessRendered);
    std::string why;
    EXPECT_TRUE(engine_->getMaterialDrawnStateWithPath(package, &why)) << why;
    engine_->removeMaterialWithPath(package);
    double x = 0, y = 0;
    int count = 0;
    for (int row = 0; row < photo.height; ++row) {
      for (int col = 0; col < photo.width; ++col) {
        const uint8_t* o = out->data() + row * out->stride() + static_cast<size_t>(col) * 4;
        if (o[2] > 240 && o[1] < 16 && o[0] < 16) x += col, y += row, ++count;
      }
    }
    EXPECT_GT(count, 0);
    return {x / std::max(count, 1), y / std::max(count, 1)};
  }

  nexo::test::TempDir dir_;
  nexo::test::TempDir outside_;
  nexo::test::Photograph photo_;
  BXPixelBufferRef in_;
  BXPixelBufferRef out_;
  std::shared_ptr<BellisEngine> engine_;
};

TEST_F(PackageDrawnState, DrawsOrSaysWhyNot) {
  // With the public face networks in the resources the detector runs and finds no face on the
  // picture; without them it says which models are missing.
  const bool networks = std::filesystem::exists(test::ResourceRoot() +
                                                "/bellis_res/models/public/face_landmark.tavro");
  const std::string face_models = networks ? "no face found" : "the face models ";
  const std::string appear_waits =
      "it waits for its trigger FACE_APPEAR" + std::string(networks ? "" : ", and " + face_models);
  const struct {
    const char* name;
    std::string type = "sticker";
    std::string module;
    int scripted_faces = -1;  // The real detector, whose models do not ship.
    bool drew = false;
    // For a package that drew nothing, the reason; one that ends in a space is the start of a
    // reason that goes on to name paths.
    std::string why;
  } cases[] = {
      {"a sticker at a fixed anchor", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],)"
       R"("follow":{"type":"fixed_anchor","part":0}})",
       -1, true},
      {"a lookup at full strength", "filter",
       R"({"module":"ColorFilter","id":"l","path":"negative.png","intensity":1})", -1, true},
      {"an identity lookup at full strength", "filter",
       R"({"module":"ColorFilter","id":"l","path":"lookup.png","intensity":1})", -1, false,
       "its lookup maps every colour to itself"},
      {"a lookup of strength 0", "filter",
       R"({"module":"ColorFilter","id":"l","path":"lookup.png"})", -1, false,
       "its lookup's strength is 0"},
      {"a face sticker, the face models missing", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"follow":{"type":"face_rig"}})", -1,
       false, face_models},
      {"a face sticker, no face found", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"follow":{"type":"face_rig"}})", 0,
       false, "no face found"},
      {"a face sticker on a face", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"follow":{"type":"face_rig"}})", 1,
       true},
      {"a sticker that waits for a face to appear", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],)"
       R"("trigger":{"triggerType":"face","triggerName":"FACE_APPEAR"}})",
       -1, false, appear_waits},
      {"a sticker that waits for a blink", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],)"
       R"("trigger":{"triggerType":"face","triggerName":"MOBILE_EYE_BLINK"}})",
       -1, false,
       "it waits for its trigger MOBILE_EYE_BLINK" +
           std::string(networks ? "" : ", and " + face_models)},
      {"a sticker that waits for a brow raise", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],)"
       R"("trigger":{"triggerType":"face","triggerName":"MOBILE_BROW_JUMP"}})",
       -1, false,
       "it waits for its trigger MOBILE_BROW_JUMP" +
           std::string(networks ? "" : ", and " + face_models)},
      {"a sticker whose picture is broken", "sticker",
       R"({"module":"Sticker","id":"s","images":["broken.png"]})", -1, false, "its picture "},
      {"a sticker whose picture is too wide", "sticker",
       R"({"module":"Sticker","id":"s","images":["wide.png"]})", -1, false, "its picture "},
      {"a sticker placed outside the picture", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"position":[-5000,-5000]})", -1, false,
       "it lies outside the picture"},
      {"a sticker placed at the largest float", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"position":[3.5e38,3.5e38]})", -1,
       false, "it lies outside the picture"},
      {"a sticker placed beyond the largest float", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"position":[1e300,0]})", -1, false,
       "it lies outside the picture"},
      {"a sticker of opacity 0", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"opacity":0})", -1, false,
       "its opacity is 0"},
      {"a sticker whose picture is wholly transparent", "sticker",
       R"({"module":"Sticker","id":"s","images":["clear.png"]})", -1, false,
       "its picture is wholly transparent"},
      {"a face sticker whose picture is wholly transparent on a face", "sticker",
       R"({"module":"Sticker","id":"s","images":["clear.png"],"follow":{"type":"face_rig"}})", 1,
       false, "its picture is wholly transparent"},
      {"a transparent sticker beside an opaque one", "sticker",
       R"({"module":"Sticker","id":"s","images":["clear.png"]},)"
       R"({"module":"Sticker","id":"t","images":["red.png"]})",
       -1, true},
      {"a sticker of scale 0", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"scale":[0,0]})", -1, false,
       "its size in the picture is 0"},
      {"a sticker a hundredth of a pixel wide", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"scale":[0.01,0.01]})", -1, false,
       "its size in the picture is 0"},
      {"a sticker flipped beyond the corner", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"scale":[-1,-1]})", -1, false,
       "it lies outside the picture"},
      {"a sticker turned beyond the corner", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"rotation":2147483647})", -1, false,
       "it lies outside the picture"},
      {"a sticker scaled to the largest float", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"scale":[3.5e38,3.5e38]})", -1, true},
      {"a face sticker a millionth of a pixel wide on a face", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"scale":[1e-6,1e-6],)"
       R"("follow":{"type":"face_rig"}})",
       1, false, "its size in the picture is 0"},
      {"a sticker of no height", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"scale":[1,0]})", -1, false,
       "its size in the picture is 0"},
      {"a face sticker of opacity 0 on a face", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"opacity":0,)"
       R"("follow":{"type":"face_rig"}})",
       1, false, "its opacity is 0"},
      {"a face sticker of scale 0 on a face", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png"],"scale":[0,0],)"
       R"("follow":{"type":"face_rig"}})",
       1, false, "its size in the picture is 0"},
      {"a sticker whose picture is a link out", "sticker",
       R"({"module":"Sticker","id":"s","images":["out.png"]})", -1, false,
       "its pictures were refused: out.png is a link out of the package"},
      // Names that cannot be shown are still refused names, not none.
      {"a sticker whose picture's name is too long", "sticker",
       R"({"module":"Sticker","id":"s","images":[")" + std::string(1025, 'a') + R"("]})", -1, false,
       "its pictures were refused: a picture has a name longer than 1024 characters"},
      {"a sticker whose picture's name holds a NUL", "sticker",
       R"({"module":"Sticker","id":"s","images":["red.png\u0000.jpg"]})", -1, false,
       "its pictures were refused: a picture's name holds a NUL character"},
      {"a sticker whose picture's name is empty", "sticker",
       R"({"module":"Sticker","id":"s","images":[""]})", -1, false,
       "its pictures were refused: a picture has an empty name"},
      {"a sticker that names no pictures", "sticker", R"({"module":"Sticker","id":"s"})", -1, false,
       "it names no pictures"},
      {"makeup without a face", "effect",
       R"({"module":"BeautyMakeup.3","images":["red.png"],"womanMakeupAlpha":1})", -1, false,
       face_models},
      // Eye shadow, eyeliner and eyelashes are drawn only in layers: a package's picture of them
      // is never drawn, face or none, which is the reason (before, "no face found").
      {"eyelashes of a package without a face", "effect",
       R"({"module":"BeautyMakeup.9","images":["red.png"],"womanMakeupAlpha":1})", -1, false,
       "its makeup is only of eye shadow, eyeliner or eyelashes (BeautyMakeup.7 to .9), which are "
       "drawn in layers set by setMakeupWithType, never from a package's pictures"},
      {"eye shadow of a package on a face", "effect",
       R"({"module":"BeautyMakeup.7","images":["red.png"],"womanMakeupAlpha":1})", 1, false,
       "its makeup is only of eye shadow, eyeliner or eyelashes (BeautyMakeup.7 to .9), which are "
       "drawn in layers set by setMakeupWithType, never from a package's pictures"},
      // A lookup module without a name it can take reads no picture in its place (before, the
      // package's own folder, "cannot be read as a picture").
      {"a lookup without a path", "filter", R"({"module":"ColorFilter","id":"l","intensity":1})",
       -1, false, "its lookup names no picture"},
      {"a lookup of an empty name", "filter",
       R"({"module":"ColorFilter","id":"l","path":"","intensity":1})", -1, false,
       "its lookup was refused: its name is empty"},
      {"a lookup whose path is a number", "filter",
       R"({"module":"ColorFilter","id":"l","path":5,"intensity":1})", -1, false,
       "its lookup's \"path\" is not text"},
      {"a lookup whose name holds a NUL", "filter",
       R"({"module":"ColorFilter","id":"l","path":"negative.png\u0000","intensity":1})", -1, false,
       "its lookup was refused: its name holds a NUL character"},
      {"two parts for one reason, said once", "sticker",
       R"({"module":"Sticker","id":"a","images":["red.png"],"follow":{"type":"face_rig"}},)"
       R"({"module":"Sticker","id":"b","images":["red.png"],"follow":{"type":"face_rig"}})",
       0, false, "no face found"},
      {"two parts for two reasons, in their order", "sticker",
       R"({"module":"Sticker","id":"a","images":["red.png"],"follow":{"type":"face_rig"}},)"
       R"({"module":"Sticker","id":"b","images":["broken.png"]})",
       0, false, "no face found; its picture "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string package = Package(c.name, c.type, c.module);
    std::filesystem::copy_file(test::ResourceRoot() + "/bellis_res/lookups/identity.png",
                               package + "/lookup.png");
    test::WriteNegativeLookup(package + "/negative.png");
    if (c.scripted_faces >= 0) ScriptFaces(c.scripted_faces);
    engine_->addMaterialWithPath(package);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    ASSERT_TRUE(engine_->hasMaterialWithPath(package));
    std::string why = "stale";
    EXPECT_EQ(engine_->getMaterialDrawnStateWithPath(package, &why), c.drew);
    if (c.why.ends_with(' ')) {
      EXPECT_TRUE(why.starts_with(c.why)) << why;
      if (c.module.find("wide.png") != std::string::npos) {
        EXPECT_TRUE(why.ends_with("4097x1 is empty or above the limit of 4096x4096")) << why;
      }
    } else {
      EXPECT_EQ(why, c.why);
    }
    if (c.type == "sticker") {
      EXPECT_EQ(StickerPixels(*in_, *out_) > 0, c.drew);
    }
  }
}

// The names a package gives (its pictures, its lookup, its stickers' ids and what they follow)
// reach the reasons with their control characters and their bytes that are no UTF-8 shown as
// \xNN, and their printable UTF-8 as it is: a package is outside input, and a reason is printed.
TEST_F(PackageDrawnState, APackagesNamesReachItsReasonsEscaped) {
  const std::string refused = "its pictures were refused: ";
  const std::string outside = " names a place out of the package";
  const struct {
    const char* name;
    std::string module;
    std::string why;    // of the drawn state, whole; empty when it drew
    std::string error;  // of getMaterialErrorWithPath
    // Whether the package's folder goes before the first " /" of both.
    bool in_folder = false;
  } cases[] = {
      {"an escape sequence", R"({"module":"Sticker","id":"s","images":["../\u001b[31mred.png"]})",
       refused + "../\\x1b[31mred.png" + outside},
      {"a bell, a C1 control and bytes that are no UTF-8",
       "{\"module\":\"Sticker\",\"id\":\"s\",\"images\":[\"../\\u0007\xc2\x9b\xff\xc3.png\"]}",
       refused + "../\\x07\\xc2\\x9b\\xff\\xc3.png" + outside},
      {"printable UTF-8, kept",
       R"({"module":"Sticker","id":"s","images":["../caf\u00e9 \u4e2d.png"]})",
       refused + "../caf\xc3\xa9 \xe4\xb8\xad.png" + outside},
      {"a lookup's name",
       R"({"module":"ColorFilter","id":"l","path":"../\u001b]0;x\u0007.png","intensity":1})",
       "its lookup was refused: ../\\x1b]0;x\\x07.png" + outside,
       "its lookup was refused: ../\\x1b]0;x\\x07.png" + outside},
      {"a picture inside that cannot be read",
       R"({"module":"Sticker","id":"s","images":["\u001b[2Jgone\n.png"]})",
       "its picture /\\x1b[2Jgone\\x0a.png cannot be read: there is no such file",
       "the picture /\\x1b[2Jgone\\x0a.png cannot be read: there is no such file", true},
      {"what a sticker follows",
       R"({"module":"Sticker","id":"s\u001b[1m","images":["red.png"],)"
       R"("follow":{"type":"\u001b[2J"}})",
       "",
       "its sticker \"s\\x1b[1m\" follows \"\\x1b[2J\", which is none of \"face_rig\", "
       "\"hand_rig\" and \"fixed_anchor\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string package = Package(c.name, "sticker", c.module);
    engine_->addMaterialWithPath(package);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    std::string why = "stale";
    const bool drew = engine_->getMaterialDrawnStateWithPath(package, &why);
    EXPECT_EQ(drew, c.why.empty()) << why;
    const auto placed = [&](const std::string& text) {
      if (!c.in_folder) return text;
      const size_t slash = text.find(" /");
      return text.substr(0, slash + 1) + package + text.substr(slash + 1);
    };
    if (!drew) {
      EXPECT_EQ(why, placed(c.why));
    }
    EXPECT_EQ(engine_->getMaterialErrorWithPath(package), placed(c.error));
  }
}

// A sticker whose picture is wholly white, multiplied, or wholly black, screened or added, leaves
// every pixel as it was, whatever its alpha, and says so; black multiplied and white screened
// draw. Before, each said it drew.
TEST_F(PackageDrawnState, AStickerWhoseBlendLeavesThePictureAsItWasSaysSo) {
  const std::string unchanging =
      "its picture leaves the frame as it was under its blend type (white multiplied, black "
      "screened or added)";
  const struct {
    const char* picture;
    int blend;
    std::string why;  // empty: it draws
  } cases[] = {
      {"white.png", 1, unchanging}, {"black.png", 2, unchanging}, {"black.png", 3, unchanging},
      {"black.png", 1, ""},         {"white.png", 2, ""},         {"white.png", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.picture) + " of blend " + std::to_string(c.blend));
    TearDown();
    SetUp();
    const std::string package =
        Package(std::string(c.picture) + std::to_string(c.blend), "sticker",
                R"({"module":"Sticker","id":"s","images":[")" + std::string(c.picture) +
                    R"("],"blendtype":)" + std::to_string(c.blend) +
                    R"(,"follow":{"type":"fixed_anchor","part":0}})");
    // Of an alpha below 255, so that only the colour keeps the pixels as they were.
    const uint8_t colour = std::string(c.picture) == "white.png" ? 255 : 0;
    std::vector<uint8_t> rgba(kStickerSide * kStickerSide * 4, colour);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 160;
    ASSERT_TRUE(WritePng(package + "/" + c.picture, rgba.data(), kStickerSide, kStickerSide));
    engine_->addMaterialWithPath(package);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    std::string why;
    EXPECT_EQ(engine_->getMaterialDrawnStateWithPath(package, &why), c.why.empty()) << why;
    EXPECT_EQ(why, c.why);
    int changed = 0;
    for (int row = 0; row < in_->height(); ++row) {
      for (int x = 0; x < in_->width() * 4; ++x) {
        changed += in_->data()[row * in_->stride() + x] != out_->data()[row * out_->stride() + x];
      }
    }
    if (c.why.empty()) {
      EXPECT_GT(changed, kStickerSide * kStickerSide);
    } else {
      EXPECT_EQ(changed, 0);
    }
  }
}

// A frame that is refused draws nothing, and the states say so, not what the frame before drew.
TEST_F(PackageDrawnState, ARefusedFrameLeavesNothingDrawn) {
  const std::string package = Package("fixed", "sticker",
                                      R"({"module":"Sticker","id":"s","images":["red.png"],)"
                                      R"("follow":{"type":"fixed_anchor","part":0}})");
  engine_->addMaterialWithPath(package);
  engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine_->setBellisBeautyParams(BellisBeautyParamWhitening, 0.5f);
  ASSERT_EQ(Frame(), BellisProcessRendered);
  EXPECT_TRUE(engine_->getMaterialDrawnStateWithPath(package));
  EXPECT_TRUE(engine_->getBellisBeautyDrawnState(BellisBeautyTypeWhitening));
  BXPixelBufferData refused;
  refused.bufferIn = in_;
  refused.bufferOut = BXPixelBuffer::create(BXPixelFormatBGRA, 8, 8);
  ASSERT_EQ(engine_->processPixelBuffer(&refused), BellisProcessInvalidInput);
  std::string why;
  EXPECT_FALSE(engine_->getMaterialDrawnStateWithPath(package, &why));
  EXPECT_EQ(why, "the frame was not rendered");
  EXPECT_FALSE(engine_->getBellisBeautyDrawnState(BellisBeautyTypeWhitening, &why));
  EXPECT_EQ(why, "the frame was not rendered");
}

// The whitening's filter also carries the skin's red: at a whitening of 0 the red still draws,
// and the whitening says it drew exactly when the picture changed.
// After a lipstick has drawn on a face, every refused frame leaves it not drawn, whichever road
// the frame took and on whichever thread frames run: a pixel-buffer frame too wide, whose output
// alone fits, or the other way round, and a texture frame too wide.
TEST(RefusedFrames, LeaveTheLipstickNotDrawn) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const nexo::test::Photograph portrait =
      nexo::test::OnWhite(nexo::test::ReadPhotograph("astronaut.png"), 640, 480, 64, 0);
  ASSERT_GT(portrait.width, 0);
  const BXPixelBufferRef in = Bgra(portrait);
  const BXPixelBufferRef out = BXPixelBuffer::create(BXPixelFormatBGRA, 640, 480);
  const BXPixelBufferRef wide = BXPixelBuffer::create(BXPixelFormatBGRA, 4097, 16);
  ASSERT_TRUE(wide);
  const struct {
    const char* name;
    bool pixel_thread;
    bool beside;
  } engines[] = {{"on the caller's thread", false, false},
                 {"on the pixel-process thread", true, false},
                 {"detecting beside the frames", false, true}};
  const struct {
    const char* name;
    BXPixelBufferRef in, out;
  } refusals[] = {{"4097 x 16 in and out", wide, wide},
                  {"4097 x 16 in", wide, out},
                  {"4097 x 16 out", in, wide}};
  for (const auto& e : engines) {
    for (const auto& r : refusals) {
      SCOPED_TRACE(std::string(e.name) + ", " + r.name);
      std::shared_ptr<BellisEngineConfigInfo> config = test::Config();
      config->runOnCustomThread = !e.pixel_thread;
      config->detectBesideFrames = e.beside;
      std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(config);
      engine->setBellisBeautyType(BellisBeautyTypeFaceBuffing, true);
      engine->setBellisBeautyParams(BellisBeautyParamLipstick, 0.6f);
      BXPixelBufferData frame;
      frame.bufferIn = in;
      frame.bufferOut = out;
      bool drew = false;
      for (int i = 0; i < 1000 && !drew; ++i) {
        ASSERT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
        drew = engine->getBellisBeautyDrawnState(BellisBeautyTypeFaceBuffing);
        // Beside the frames, however slow the face step, the next frame takes what it found.
        if (e.beside) {
          const auto face = engine->beautyMediaEngine()->GetAlgEngine()->GetAlgorithm(
              algorithm::kAlgBizFaceDetect);
          ASSERT_NE(face, nullptr);
          face->WaitForStep();
        }
      }
      ASSERT_TRUE(drew);
      BXPixelBufferData refused;
      refused.bufferIn = r.in;
      refused.bufferOut = r.out;
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(engine->processPixelBuffer(&refused), BellisProcessInvalidInput);
        std::string why;
        EXPECT_FALSE(engine->getBellisBeautyDrawnState(BellisBeautyTypeFaceBuffing, &why));
        EXPECT_EQ(why, "the frame was not rendered");
      }
      engine->destroyEngine();
    }
  }
}

TEST_F(PackageDrawnState, TheWhiteningSaysItDrewWhenItsRedDid) {
  photo_ = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_GT(photo_.width, 0);
  in_ = Bgra(photo_);
  out_ = BXPixelBuffer::create(BXPixelFormatBGRA, photo_.width, photo_.height);
  const struct {
    float white;
    float red;
    bool drew;
  } cases[] = {{0, 0.8f, true}, {0, 0, false}, {0.5f, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "white " << c.white << " red " << c.red);
    TearDown();
    SetUp();
    in_ = Bgra(photo_);
    out_ = BXPixelBuffer::create(BXPixelFormatBGRA, photo_.width, photo_.height);
    engine_->setBellisBeautyType(BellisBeautyTypeWhitening, true);
    engine_->setBellisBeautyParams(BellisBeautyParamWhitening, c.white);
    engine_->setBellisBeautyParams(BellisBeautyParamSkinRed, c.red);
    const int64_t code = Frame();
    std::string why;
    EXPECT_EQ(engine_->getBellisBeautyDrawnState(BellisBeautyTypeWhitening, &why), c.drew) << why;
    // What changed: the pixels that moved by more than 6 levels in any channel.
    int changed = 0;
    for (int row = 0; code == BellisProcessRendered && row < photo_.height; ++row) {
      for (int x = 0; x < photo_.width * 4; ++x) {
        const int a = in_->data()[row * in_->stride() + x];
        const int b = out_->data()[row * out_->stride() + x];
        if (std::abs(a - b) > 6) ++changed;
      }
    }
    EXPECT_EQ(changed > 0, c.drew) << changed;
  }
}

TEST_F(PackageDrawnState, AStickerThatHasPlayedSaysSo) {
  // The sticker's timeline runs on the process clock.
  os::manual_time::Start(os::Now(), os::WallMicros());
  const std::string package = Package(
      "brief", "sticker",
      R"({"module":"Sticker","id":"s","images":["red.png"],"play":{"type":"duration","duration":0.5}})");
  engine_->addMaterialWithPath(package);
  ASSERT_EQ(Frame(), BellisProcessRendered);
  std::string why;
  EXPECT_TRUE(engine_->getMaterialDrawnStateWithPath(package, &why)) << why;
  EXPECT_GT(StickerPixels(*in_, *out_), 0);
  os::manual_time::Advance(std::chrono::seconds(1));
  ASSERT_EQ(Frame(), BellisProcessRendered);
  EXPECT_FALSE(engine_->getMaterialDrawnStateWithPath(package, &why));
  EXPECT_EQ(why, "it has played to its end");
  EXPECT_EQ(StickerPixels(*in_, *out_), 0);
  os::manual_time::Stop();

  // Removed, it is not attached.
  engine_->removeMaterialWithPath(package);
  Frame();
  EXPECT_FALSE(engine_->getMaterialDrawnStateWithPath(package, &why));
  EXPECT_EQ(why, "it is not attached");
}

// The top left corner of the sticker's pixels, or (-1, -1) without any.
std::pair<int, int> StickerCorner(const BXPixelBuffer& in, const BXPixelBuffer& out) {
  std::pair<int, int> corner{-1, -1};
  for (int row = 0; row < in.height(); ++row) {
    for (int x = 0; x < in.width(); ++x) {
      const uint8_t* o = out.data() + row * out.stride() + static_cast<size_t>(x) * 4;
      const uint8_t* i = in.data() + row * in.stride() + static_cast<size_t>(x) * 4;
      if (!(o[2] > 240 && o[1] < 16 && o[0] < 16) || (i[2] > 240 && i[1] < 16 && i[0] < 16)) {
        continue;
      }
      if (corner.first < 0 || x < corner.first) corner.first = x;
      if (corner.second < 0) corner.second = row;
    }
  }
  return corner;
}

// A sticker at a fixed anchor takes its size from its picture: it is drawn in its place on its
// first frame, where it stays, centred on the anchor (an anchor on an edge leaves half of it in
// the picture).
TEST_F(PackageDrawnState, AStickerAtAFixedAnchorIsInPlaceOnItsFirstFrame) {
  const int half = kStickerSide / 2;
  const struct {
    int part;
    std::pair<int, int> corner;  // of the pixels shown
    int pixels;
  } cases[] = {
      {0, {photo_.width / 2 - half, photo_.height / 2 - half}, kStickerSide * kStickerSide},
      {6, {0, photo_.height / 2 - half}, half * kStickerSide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "part " << c.part);
    TearDown();
    SetUp();
    const std::string package = Package("part" + std::to_string(c.part), "sticker",
                                        R"({"module":"Sticker","id":"s","images":["red.png"],)"
                                        R"("follow":{"type":"fixed_anchor","part":)" +
                                            std::to_string(c.part) + "}}");
    engine_->addMaterialWithPath(package);
    for (int frame = 0; frame < 2; ++frame) {
      SCOPED_TRACE(testing::Message() << "frame " << frame);
      ASSERT_EQ(Frame(), BellisProcessRendered);
      EXPECT_EQ(StickerCorner(*in_, *out_), c.corner);
      EXPECT_EQ(StickerPixels(*in_, *out_), c.pixels);
    }
  }
}

// A sticker at a fixed anchor keeps its package's scale, on top of its fit mode's, about the
// anchor: centred on the picture's centre, twice or half its side, and one scaled to nothing draws
// nothing and says so. Before, the anchor set the fit mode's scale in place of the package's: every
// one of these drew the sticker at its own size, and said it drew.
TEST_F(PackageDrawnState, AStickerAtAFixedAnchorKeepsItsPackagesScale) {
  const struct {
    std::string transform;
    int pixels;  // Of the sticker, drawn square and centred; 0 for none.
  } cases[] = {
      {R"("scale":[2,2])", 32 * 32},
      {R"("scale":[0.5,0.5])", 8 * 8},
      {R"("scale":[3,1])", 48 * 16},
      {R"("scale":[1e-30,1e-30])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transform);
    TearDown();
    SetUp();
    const std::string package =
        Package("anchored" + std::to_string(&c - cases), "sticker",
                R"({"module":"Sticker","id":"s","images":["red.png"],)" + c.transform +
                    R"(,"follow":{"type":"fixed_anchor","part":0}})");
    engine_->addMaterialWithPath(package);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    std::string why;
    EXPECT_EQ(engine_->getMaterialDrawnStateWithPath(package, &why), c.pixels > 0) << why;
    EXPECT_NEAR(StickerPixels(*in_, *out_), c.pixels, c.pixels / 20);
    if (c.pixels == 0) {
      EXPECT_EQ(why, "its size in the picture is 0");
      continue;
    }
    const auto centre = RedCentre(*in_, *out_);
    ASSERT_TRUE(centre.has_value());
    EXPECT_NEAR(centre->first, photo_.width / 2.0 - 0.5, 1.0);
    EXPECT_NEAR(centre->second, photo_.height / 2.0 - 0.5, 1.0);
  }
}

// A face's sticker is centred on its anchor whatever its package's scale and rotation: they turn
// and scale it about the anchor (here the picture's centre), not about the frame's corner.
TEST_F(PackageDrawnState, AFaceStickerScalesAndTurnsAboutItsAnchor) {
  const struct {
    std::string transform;
    int pixels;  // Of the sticker, drawn square.
  } cases[] = {
      {R"("scale":[1,1])", kStickerSide * kStickerSide},
      {R"("scale":[1.5,1.5])", 24 * 24},
      {R"("scale":[2,2])", 32 * 32},
      {R"("scale":[3,3])", 48 * 48},
      {R"("scale":[2,2],"rotation":90)", 32 * 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transform);
    TearDown();
    SetUp();
    ScriptFaces(1);
    const std::string package = Package("scaled" + std::to_string(&c - cases), "sticker",
                                        R"({"module":"Sticker","id":"s","images":["red.png"],)" +
                                            c.transform + R"(,"follow":{"type":"face_rig"}})");
    engine_->addMaterialWithPath(package);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    std::string why;
    EXPECT_TRUE(engine_->getMaterialDrawnStateWithPath(package, &why)) << why;
    EXPECT_NEAR(StickerPixels(*in_, *out_), c.pixels, c.pixels / 20);
    const auto centre = RedCentre(*in_, *out_);
    ASSERT_TRUE(centre.has_value());
    EXPECT_NEAR(centre->first, photo_.width / 2.0 - 0.5, 1.0);
    EXPECT_NEAR(centre->second, photo_.height / 2.0 - 0.5, 1.0);
  }
}

// A face sticker follows one of the face's parts 0 to 6 ("part" is one byte: 256 is 0). On the
// portrait, whose face is found, one that names another part draws nothing and says which part
// it named. Before, it said "no face found".
TEST_F(PackageDrawnState, AFaceStickerOfAPartThatIsNoneSaysSo) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const struct {
    int part;
    std::string why;  // empty: it draws
  } cases[] = {
      {0, ""},
      {6, ""},
      {7, "it follows the face part 7, which is none of 0 to 6"},
      {255, "it follows the face part 255, which is none of 0 to 6"},
      {256, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    TearDown();
    SetUp();
    photo_ = nexo::test::ReadPhotograph("astronaut.png");
    ASSERT_GT(photo_.width, 0);
    in_ = Bgra(photo_);
    out_ = BXPixelBuffer::create(BXPixelFormatBGRA, photo_.width, photo_.height);
    const std::string package = Package("part" + std::to_string(c.part), "sticker",
                                        R"({"module":"Sticker","id":"s","images":["red.png"],)"
                                        R"("follow":{"type":"face_rig","part":)" +
                                            std::to_string(c.part) + "}}");
    engine_->addMaterialWithPath(package);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(), BellisProcessRendered);
    std::string why;
    EXPECT_EQ(engine_->getMaterialDrawnStateWithPath(package, &why), c.why.empty()) << why;
    EXPECT_EQ(why, c.why);
    if (c.why.empty()) {
      EXPECT_GT(StickerPixels(*in_, *out_), 0);
    } else {
      EXPECT_EQ(StickerPixels(*in_, *out_), 0);
    }
  }
}

// A sticker whose "follow" names a type that is none of the three follows nothing and is drawn
// where it lies in the frame, as one without a type is; the package's fault is said with the
// others that the rest of the package draws without. A name too long to show is left out.
TEST_F(PackageDrawnState, AStickerThatFollowsAnUnknownTypeSaysSo) {
  const std::string long_name(MediaAISticker::kMaxNameLength + 1, 'h');
  const struct {
    const char* what;
    std::string follow;
    std::string error;
  } cases[] = {
      {"misspelt", R"({"type":"hand"})",
       R"(its sticker "s" follows "hand", which is none of "face_rig", "hand_rig" and )"
       R"("fixed_anchor")"},
      {"empty", R"({"type":""})",
       R"(its sticker "s" follows "", which is none of "face_rig", "hand_rig" and )"
       R"("fixed_anchor")"},
      {"too long to show", R"({"type":")" + long_name + R"("})",
       R"(its sticker "s" follows (a name not shown), which is none of "face_rig", "hand_rig" )"
       R"(and "fixed_anchor")"},
      {"no type", R"({"part":2})", ""},
      {"fixed anchor", R"({"type":"fixed_anchor","part":2})", ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string package =
        Package("follow" + std::to_string(index++), "sticker",
                R"({"module":"Sticker","id":"s","images":["red.png"],"follow":)" + c.follow + "}");
    engine_->addMaterialWithPath(package);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    std::string why;
    EXPECT_TRUE(engine_->getMaterialDrawnStateWithPath(package, &why)) << why;
    EXPECT_GT(StickerPixels(*in_, *out_), 0);
    EXPECT_EQ(engine_->getMaterialErrorWithPath(package), c.error);
    engine_->removeMaterialWithPath(package);
  }
}

bool HandNetworksPresent() {
  return !nexo::testing::publicNetworkPath("palm_detection_full").empty() &&
         !nexo::testing::publicNetworkPath("hand_landmark_full").empty();
}

TEST_F(PackageDrawnState, AHandStickerFollowsTheHandOfAPhotograph) {
  if (!HandNetworksPresent()) return;
  const std::string package =
      Package("hand", "sticker",
              R"({"module":"Sticker","id":"s","images":["red.png"],"follow":{"type":"hand_rig"}})");
  engine_->addMaterialWithPath(package);
  ASSERT_EQ(Frame(), BellisProcessRendered);
  std::string why;
  EXPECT_FALSE(engine_->getMaterialDrawnStateWithPath(package, &why));
  EXPECT_EQ(why, "no hand found");  // coffee
  EXPECT_EQ(StickerPixels(*in_, *out_), 0);

  photo_ = nexo::test::ReadPhotograph("right_hand_palm.png");
  ASSERT_GT(photo_.width, 0);
  in_ = Bgra(photo_);
  out_ = BXPixelBuffer::create(BXPixelFormatBGRA, photo_.width, photo_.height);
  // The gesture detector looks for new hands on the frames of its schedule only, every fifth
  // from the first (the coffee's): the hand is found on the sixth, the fifth of the hand's. From
  // then on the whole sticker is drawn with its corner on its anchor, midway between the thumb's
  // and the index finger's tips: placed by hand at (182, 183) and (241, 113), a palm of 103
  // pixels.
  constexpr int kUnsearched = 4;
  for (int frame = 0; frame < kUnsearched; ++frame) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    EXPECT_FALSE(engine_->getMaterialDrawnStateWithPath(package, &why));
    EXPECT_EQ(why, "no hand found");
    EXPECT_EQ(StickerPixels(*in_, *out_), 0);
  }
  for (int frame = kUnsearched; frame < kUnsearched + 3; ++frame) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    EXPECT_TRUE(engine_->getMaterialDrawnStateWithPath(package, &why)) << why;
    EXPECT_EQ(StickerPixels(*in_, *out_), kStickerSide * kStickerSide);
    const auto [x, y] = StickerCorner(*in_, *out_);
    EXPECT_NEAR(x, 211, 103 / 4);
    EXPECT_NEAR(y, 148, 103 / 4);
  }
}

// A white picture of `width` x `height` with each photograph of a hand on white pasted with its
// top-left corner at its place, cut where it leaves the picture.
struct PlacedHand {
  const nexo::test::Photograph* photo;
  int x, y;
};
nexo::test::Photograph HandsOnWhite(int width, int height, const std::vector<PlacedHand>& hands) {
  nexo::test::Photograph picture;
  picture.width = width;
  picture.height = height;
  picture.rgb.assign(static_cast<size_t>(width) * height * 3, 255);
  for (const PlacedHand& hand : hands) {
    for (int row = 0; row < hand.photo->height; ++row) {
      for (int col = 0; col < hand.photo->width; ++col) {
        const int x = hand.x + col, y = hand.y + row;
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        std::copy_n(&hand.photo->rgb[(static_cast<size_t>(row) * hand.photo->width + col) * 3], 3,
                    &picture.rgb[(static_cast<size_t>(y) * width + x) * 3]);
      }
    }
  }
  return picture;
}

// A hand sticker on each of two hands at once; on a hand that the frame's right edge cuts, at the
// same place on the hand and cut with it, until its anchor lies past the edge, which it then says;
// and gone from the first frame after the hand has left, which finds no hand. Drawn on hands
// alone on white, found on the first frame (measured: 256 pixels of each sticker on two hands;
// the corner 206 pixels right of a whole hand's left edge, 209 or 210 with a quarter of the hand
// cut, where 208 or 224 of its 256 pixels are left in the picture). The places are held to an
// eighth of the palm's 103 pixels, as the hand network reads the fingers that the edge cuts.
TEST_F(PackageDrawnState, HandStickersOnTwoHandsACutHandAndAHandThatLeaves) {
  if (!HandNetworksPresent()) return;
  const nexo::test::Photograph right = nexo::test::ReadPhotograph("right_hand_palm.png");
  const nexo::test::Photograph left = nexo::test::ReadPhotograph("left_hand_palm.png");
  ASSERT_GT(right.width, 0);
  ASSERT_GT(left.width, 0);
  constexpr int kWidth = 640, kHeight = 400, kWhole = kStickerSide * kStickerSide, kPalm = 103;
  const nexo::test::Photograph blank = HandsOnWhite(kWidth, kHeight, {});
  const int quarter_cut = kWidth - right.width * 3 / 4;
  const int half_cut = kWidth - right.width / 2;
  const struct {
    const char* name;
    nexo::test::Photograph picture;
    int hands;
    int hand_x;  // Where the right hand's left edge lies.
    std::string why;
  } cases[] = {
      {"a whole hand", HandsOnWhite(kWidth, kHeight, {{&right, 200, 100}}), 1, 200, ""},
      {"two hands", HandsOnWhite(kWidth, kHeight, {{&left, 10, 50}, {&right, 330, 100}}), 2, 330,
       ""},
      {"a quarter cut", HandsOnWhite(kWidth, kHeight, {{&right, quarter_cut, 100}}), 1, quarter_cut,
       ""},
      {"half cut", HandsOnWhite(kWidth, kHeight, {{&right, half_cut, 100}}), 1, half_cut,
       "it lies outside the picture"},
  };
  std::optional<int> offset;  // Of the corner from the hand's left edge, on the whole hand.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->destroyEngine();
    engine_ = BellisEngine::initWithConfigInfo(test::Config());
    const std::string package = Package(
        std::string("hands ") + c.name, "sticker",
        R"({"module":"Sticker","id":"s","images":["red.png"],"follow":{"type":"hand_rig"}})");
    engine_->addMaterialWithPath(package);
    in_ = Bgra(c.picture);
    out_ = BXPixelBuffer::create(BXPixelFormatBGRA, kWidth, kHeight);
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(testing::Message() << "frame " << frame);
      ASSERT_EQ(Frame(), BellisProcessRendered);
      std::string why;
      EXPECT_EQ(engine_->getMaterialDrawnStateWithPath(package, &why), c.why.empty()) << why;
      EXPECT_EQ(why, c.why);
      if (!c.why.empty()) {
        EXPECT_EQ(StickerPixels(*in_, *out_), 0);
        continue;
      }
      // The right hand's sticker: the picture's right half, where the left hand's is not.
      BXPixelBufferRef right_half = BXPixelBuffer::create(BXPixelFormatBGRA, kWidth, kHeight);
      std::copy_n(in_->data(), static_cast<size_t>(in_->stride()) * kHeight, right_half->data());
      for (int row = 0; row < kHeight; ++row) {
        std::copy_n(out_->data() + row * out_->stride() + kWidth / 2 * 4, kWidth / 2 * 4,
                    right_half->data() + row * right_half->stride() + kWidth / 2 * 4);
      }
      const int pixels = StickerPixels(*in_, *right_half);
      if (c.hand_x == quarter_cut) {
        EXPECT_GT(pixels, kWhole / 2);
        EXPECT_LT(pixels, kWhole);
      } else {
        EXPECT_EQ(pixels, kWhole);
      }
      const int corner = StickerCorner(*in_, *right_half).first - c.hand_x;
      if (!offset) offset = corner;
      EXPECT_NEAR(corner, *offset, kPalm / 8);
      // The left hand's, whole.
      EXPECT_EQ(StickerPixels(*in_, *out_), pixels + (c.hands - 1) * kWhole);
    }
    if (c.why.empty()) {
      // The hand leaves.
      in_ = Bgra(blank);
      ASSERT_EQ(Frame(), BellisProcessRendered);
      std::string why;
      EXPECT_FALSE(engine_->getMaterialDrawnStateWithPath(package, &why));
      EXPECT_EQ(why, "no hand found");
      EXPECT_EQ(StickerPixels(*in_, *out_), 0);
    }
  }
}

// The portrait as the engine's input: moved `dx` pixels right and turned `degrees` clockwise in
// the picture about its centre, grey where it shows nothing; `face` false gives the grey alone.
BXPixelBufferRef Portrait(const nexo::test::Photograph& photo, bool face, int dx = 0,
                          double degrees = 0) {
  BXPixelBufferRef buffer = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
  const double turn = degrees * 3.14159265358979 / 180, c = std::cos(turn), s = std::sin(turn);
  const double cx = photo.width / 2.0, cy = photo.height / 2.0;
  for (int row = 0; row < photo.height; ++row) {
    for (int x = 0; x < photo.width; ++x) {
      uint8_t* out = buffer->data() + static_cast<size_t>(row) * buffer->stride() + x * 4;
      const double u = x - dx - cx, v = row - cy;
      const int sx = static_cast<int>(std::lround(cx + c * u + s * v));
      const int sy = static_cast<int>(std::lround(cy - s * u + c * v));
      const bool inside = face && sx >= 0 && sx < photo.width && sy >= 0 && sy < photo.height;
      const uint8_t* rgb =
          inside ? &photo.rgb[(static_cast<size_t>(sy) * photo.width + sx) * 3] : nullptr;
      out[0] = inside ? rgb[2] : 128;
      out[1] = inside ? rgb[1] : 128;
      out[2] = inside ? rgb[0] : 128;
      out[3] = 255;
    }
  }
  return buffer;
}

// Stickers that wait for a face trigger, on a clip of the portrait with the public face networks:
// the face cut in and out fires FACE_APPEAR and FACE_DISAPPEAR; her smile, which shows her teeth
// but parts her lips by only 0.3 of the nose's width, is no open mouth; with her eyes open, and
// her head neither turned aside nor nodded, the blink, the head's yaw and pitch and the brow raise
// stay still, also while the picture turns her head 25 degrees within it (a roll, none of those).
TEST_F(PackageDrawnState, FaceTriggersFireOnAClipOfThePortrait) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const nexo::test::Photograph portrait = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  // The clip, in runs of frames, each its picture's turn: while no face is held the detector looks
  // every third frame, so a face cut in is found within three; the picture turns 5 degrees a
  // frame.
  const struct {
    bool face;
    std::vector<double> degrees;
  } runs[] = {{false, {0}},
              {true, {0, 0, 0}},
              {true, {5, 10, 15, 20, 25, 25}},
              {true, {20, 15, 10, 5, 0, 0}},
              {false, {0}}};
  const struct {
    const char* trigger;
    std::vector<bool> drawn;  // After each run.
  } cases[] = {
      {"FACE_APPEAR", {false, true, true, true, true}},
      {"FACE_DISAPPEAR", {false, false, false, false, true}},
      {"MOBILE_MOUTH_AH", {false, false, false, false, false}},
      {"MOBILE_EYE_BLINK", {false, false, false, false, false}},
      {"MOBILE_HEAD_YAW", {false, false, false, false, false}},
      {"MOBILE_HEAD_PITCH", {false, false, false, false, false}},
      {"MOBILE_BROW_JUMP", {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    TearDown();
    SetUp();
    out_ = BXPixelBuffer::create(BXPixelFormatBGRA, portrait.width, portrait.height);
    const std::string package = Package(c.trigger, "sticker",
                                        R"({"module":"Sticker","id":"s","images":["red.png"],)"
                                        R"("trigger":{"triggerType":"face","triggerName":")" +
                                            std::string(c.trigger) + R"("}})");
    engine_->addMaterialWithPath(package);
    for (size_t r = 0; r < std::size(runs); ++r) {
      for (const double degrees : runs[r].degrees) {
        in_ = Portrait(portrait, runs[r].face, 0, degrees);
        ASSERT_EQ(Frame(), BellisProcessRendered);
      }
      std::string why;
      EXPECT_EQ(engine_->getMaterialDrawnStateWithPath(package, &why), c.drawn[r])
          << "run " << r << ": " << why;
    }
  }
}

// A sticker that follows a face lands on the portrait's face and follows it as the clip moves her
// 40 pixels right and back, 10 a frame.
TEST_F(PackageDrawnState, AFaceStickerFollowsTheMovedPortrait) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const nexo::test::Photograph portrait = nexo::test::ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  out_ = BXPixelBuffer::create(BXPixelFormatBGRA, portrait.width, portrait.height);
  const std::string package =
      Package("face", "sticker",
              R"({"module":"Sticker","id":"s","images":["red.png"],"follow":{"type":"face_rig"}})");
  engine_->addMaterialWithPath(package);
  const int moves[] = {0, 0, 10, 20, 30, 40, 40, 30, 20, 10, 0, 0};
  std::vector<std::pair<int, int>> corners;
  for (const int dx : moves) {
    SCOPED_TRACE(dx);
    in_ = Portrait(portrait, true, dx);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    std::string why;
    EXPECT_TRUE(engine_->getMaterialDrawnStateWithPath(package, &why)) << why;
    corners.push_back(StickerCorner(*in_, *out_));
  }
  // On her face (a box placed by hand round it), still within 1 pixel while she is, and moved with
  // her within 3.
  const auto [x, y] = corners[0];
  EXPECT_TRUE(x >= 160 && x < 295 && y >= 40 && y < 195) << x << ", " << y;
  for (size_t f = 1; f < corners.size(); ++f) {
    SCOPED_TRACE(f);
    const int tolerance = moves[f] == moves[f - 1] ? 1 : 3;
    EXPECT_NEAR(corners[f].first - x, moves[f], tolerance);
    EXPECT_NEAR(corners[f].second, y, tolerance);
  }
}

// With the detectors beside the frames, as a push runs them, each frame is drawn with the faces
// and hands found on the frame before, moved as the picture moved since: stickers that follow the
// portrait's face and the photographed hand land where they are as the clip moves them 10 pixels
// a frame right, holds them and moves them back, within the tolerances of the tests above: the
// face's within 3 pixels while moving and 1 while still (the frame before, on which the faces it
// draws were found, still too), the hand's within a quarter of its palm
// (the hand library smooths its points, so that its sticker trails a moving hand by up to 7 pixels
// here, as much as when each frame waits for its own hands). Unmoved, the faces found on the frame
// before would put the face's sticker 10 pixels behind. The detectors' threads are waited for after
// each frame, so that each frame's result is exactly one frame old, however slow the machine.
TEST_F(PackageDrawnState, StickersFollowAMovingFaceAndHandWithTheDetectorsBesideTheFrames) {
  const bool faces = !nexo::testing::publicNetworkPath("face_landmark").empty();
  if (!faces || !HandNetworksPresent()) return;
  const struct {
    const char* follow;
    nexo::test::Photograph photo;
    int detector;
    int moving, still;  // tolerances, in pixels
  } cases[] = {
      {"face_rig", nexo::test::ReadPhotograph("astronaut.png"), algorithm::kAlgBizFaceDetect, 3, 1},
      {"hand_rig", nexo::test::ReadPhotograph("right_hand_palm.png"), algorithm::kAlgBizGesture,
       103 / 4, 103 / 4},
  };
  const int moves[] = {0, 0, 10, 20, 30, 30, 30, 20, 10, 10, 10};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.follow);
    ASSERT_GT(c.photo.width, 0);
    TearDown();
    std::shared_ptr<BellisEngineConfigInfo> config = test::Config();
    config->detectBesideFrames = true;
    engine_ = BellisEngine::initWithConfigInfo(config);
    out_ = BXPixelBuffer::create(BXPixelFormatBGRA, c.photo.width, c.photo.height);
    const std::string package = Package(std::string("beside_") + c.follow, "sticker",
                                        R"({"module":"Sticker","id":"s","images":["red.png"],)"
                                        R"("follow":{"type":")" +
                                            std::string(c.follow) + R"("}})");
    engine_->addMaterialWithPath(package);
    std::vector<std::pair<int, int>> corners;
    for (const int dx : moves) {
      SCOPED_TRACE(dx);
      in_ = Portrait(c.photo, true, dx);
      ASSERT_EQ(Frame(), BellisProcessRendered);
      const auto detector = engine_->beautyMediaEngine()->GetAlgEngine()->GetAlgorithm(c.detector);
      ASSERT_NE(detector, nullptr);
      EXPECT_TRUE(detector->RunsBeside());
      detector->WaitForStep();
      corners.push_back(StickerCorner(*in_, *out_));
    }
    // Nothing was found before the first frame; from the second on, the sticker is drawn.
    EXPECT_EQ(corners[0], std::make_pair(-1, -1));
    const auto [x, y] = corners[1];
    EXPECT_GE(x, 0);
    for (size_t f = 2; f < corners.size(); ++f) {
      SCOPED_TRACE(f);
      // Still: this frame and the one before, on which its faces and hands were found.
      const bool still = moves[f] == moves[f - 1] && moves[f - 1] == moves[f - 2];
      const int tolerance = still ? c.still : c.moving;
      EXPECT_NEAR(corners[f].first - x, moves[f] - moves[1], tolerance);
      EXPECT_NEAR(corners[f].second, y, tolerance);
    }
    // Switched off, and on again over a picture without her: the face detector, which stays,
    // did not run meanwhile, and the face it found before is not drawn.
    engine_->removeMaterialWithPath(package);
    in_ = Portrait(c.photo, false);
    for (int i = 0; i < 2; ++i) Frame();
    engine_->addMaterialWithPath(package);
    Frame();
    EXPECT_EQ(StickerPixels(*in_, *out_), 0);
  }
}

// Stickers that follow a face or a hand land on it in a frame that comes turned a quarter, with
// its angle (90) given: where the same sticker lands on the upright frame, turned with the
// picture. Before, the points came back turned from a picture the finders had not been given.
TEST_F(PackageDrawnState, StickersLandOnTheFaceAndTheHandOfATurnedFrame) {
  const bool faces = !nexo::testing::publicNetworkPath("face_landmark").empty();
  const bool hands = HandNetworksPresent();
  if (!faces || !hands) return;
  // The face's sticker turns with the face; the hand's stands upright, its corner on the hand's
  // anchor, so that its pixels' mean lies half its side right of and below the anchor.
  const struct {
    const char* follow;
    nexo::test::Photograph upright;
    double upright_offset;
  } cases[] = {
      {"face_rig", nexo::test::Cut(nexo::test::ReadPhotograph("astronaut.png"), 0, 0, 512, 400), 0},
      {"hand_rig", nexo::test::ReadPhotograph("right_hand_palm.png"), (kStickerSide - 1) / 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.follow);
    ASSERT_GT(c.upright.width, 0);
    const auto [ux, uy] = StickerCentre(c.upright, c.follow, 0);
    TearDown();
    SetUp();
    const auto [tx, ty] = StickerCentre(nexo::test::TurnedQuarter(c.upright), c.follow, 90);
    TearDown();
    SetUp();
    // TurnedQuarter puts the upright pixel (x, y) at (y, width - 1 - x).
    const double d = c.upright_offset;
    EXPECT_NEAR(tx - d, uy - d, 4);
    EXPECT_NEAR(ty - d, c.upright.width - 1 - (ux - d), 4);
  }
}

// Stickers that follow a face or a hand land on it in a picture that the input flip mirrors:
// where the same sticker lands on the picture drawn as it came, mirrored with the picture, the
// sticker's own picture upright (the hand's corner on the hand's anchor, as above). Before, they
// stayed where the face and the hand were before the mirror.
TEST_F(PackageDrawnState, StickersLandOnTheFaceAndTheHandOfAMirroredPicture) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty() || !HandNetworksPresent()) return;
  constexpr int kFlipX = 1, kFlipY = 2;
  const struct {
    const char* follow;
    nexo::test::Photograph photo;
    double offset;
  } cases[] = {
      {"face_rig", nexo::test::Cut(nexo::test::ReadPhotograph("astronaut.png"), 0, 0, 512, 400), 0},
      {"hand_rig", nexo::test::ReadPhotograph("right_hand_palm.png"), (kStickerSide - 1) / 2.0},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.photo.width, 0);
    const auto [ux, uy] = StickerCentre(c.photo, c.follow, 0);
    for (const int flip : {kFlipX, kFlipY, kFlipX | kFlipY}) {
      SCOPED_TRACE(std::string(c.follow) + " flip " + std::to_string(flip));
      TearDown();
      SetUp();
      const auto [fx, fy] = StickerCentre(c.photo, c.follow, 0, flip);
      const double d = c.offset;
      EXPECT_NEAR(fx - d, (flip & kFlipX) != 0 ? c.photo.width - 1 - (ux - d) : ux - d, 4);
      EXPECT_NEAR(fy - d, (flip & kFlipY) != 0 ? c.photo.height - 1 - (uy - d) : uy - d, 4);
    }
    TearDown();
    SetUp();
  }
}

// Face triggers on photographs of turned heads, an open mouth and shut eyes: the cameraman looks
// aside into his camera (the mesh reads his yaw as 49 degrees), the laughing mariachi at the right
// of his band turns his head aside (yaw -47) with his mouth open (the inner lips' gap 0.47 of the
// nose's length, the mouth-open line 0.4), and a frame of the stop-motion clip below shows its man
// laughing with his head back and both eyes shut (the lids' gaps 0.085 and 0.078 of the eyes'
// widths, the eye-closed line 0.12), where on another, his head bowed, they are open (0.24 and
// 0.24). Each clip starts on a grey frame of the photograph's size, so the face appears; while
// none is held the detector looks every third frame.
TEST_F(PackageDrawnState, FaceTriggersFireOnPhotographsOfTurnedHeadsAndAnOpenMouth) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const struct {
    const char* photograph;
    const char* trigger;
    bool drawn;
  } cases[] = {
      {"camera.png", "MOBILE_HEAD_YAW", true},
      {"camera.png", "MOBILE_MOUTH_AH", false},
      {"mariachi.png", "MOBILE_HEAD_YAW", true},
      {"mariachi.png", "MOBILE_MOUTH_AH", true},
      {"astronaut.png", "MOBILE_HEAD_YAW", false},
      {"astronaut.png", "MOBILE_MOUTH_AH", false},
      {"stop_motion/14.png", "MOBILE_EYE_BLINK", true},
      {"stop_motion/9.png", "MOBILE_EYE_BLINK", false},
      {"astronaut.png", "MOBILE_EYE_BLINK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.photograph) + " " + c.trigger);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(c.photograph);
    ASSERT_GT(photo.width, 0);
    TearDown();
    SetUp();
    out_ = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
    const std::string package = Package(std::string(c.photograph) + c.trigger, "sticker",
                                        R"({"module":"Sticker","id":"s","images":["red.png"],)"
                                        R"("trigger":{"triggerType":"face","triggerName":")" +
                                            std::string(c.trigger) + R"("}})");
    engine_->addMaterialWithPath(package);
    in_ = Portrait(photo, false);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    std::string why;
    EXPECT_FALSE(engine_->getMaterialDrawnStateWithPath(package, &why));
    in_ = Bgra(photo);
    for (int frame = 0; frame < 4; ++frame) ASSERT_EQ(Frame(), BellisProcessRendered);
    EXPECT_EQ(engine_->getMaterialDrawnStateWithPath(package, &why), c.drawn) << why;
  }
}

// The expression output on the same photographs: the mariachi's open mouth is expression 4 on
// every frame, his face found on the first (it needs no history); the portrait's smile (a gap of
// 0.27 of the nose's length) and the cameraman's closed mouth give none, nor do the other
// expressions, which measure a change against the last frames of a face held still.
TEST_F(PackageDrawnState, TheDelegateHearsTheOpenMouthOfAPhotograph) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const struct {
    const char* photograph;
    std::vector<int64_t> expressions;
  } cases[] = {
      {"mariachi.png", {4, 4, 4, 4, 4, 4}},
      {"astronaut.png", {}},
      {"camera.png", {}},
  };
  constexpr int kFrames = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photograph);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(c.photograph);
    ASSERT_GT(photo.width, 0);
    TearDown();
    SetUp();
    auto delegate = std::make_shared<test::RecordingDelegate>();
    engine_->setDelegate(delegate);
    engine_->setBellisBeautyType(BellisBeautyTypeFaceExpression, true);
    in_ = Bgra(photo);
    out_ = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
    for (int frame = 0; frame < kFrames; ++frame) Frame();
    test::DrainMainQueue();
    std::vector<int64_t> heard;
    for (const BXFaceExpressionData& e : delegate->expressions) heard.push_back(e.expression);
    EXPECT_EQ(heard, c.expressions);
  }
}

// Clips cut from photographs, 400 x 400 at a face 160 pixels high: six frames of the portrait,
// then four of another face. No photograph here shows one face change, so the second face is
// another man's: the laughing mariachi (his mouth open, his eyes narrowed, his head turned far
// aside) or the cameraman (looking aside into his camera). On the portrait held still nothing
// fires; on the cut to the mariachi every expression does on its first frame, each measure
// changing more than its rule's share against its mean (1 his right eye 0.15 of its width open
// against her 0.30, 2 the cheeks' widths of a turned head, 3 his brows, 4 his open mouth, 5 his
// lips), and the mouth, turn and brow triggers; on the cut to the cameraman, his mesh read again
// from its own region until that region stands still, the cheeks' widths of his turned head (2),
// his brows (3) and his lips (5) on his first frame, and the turn and brow triggers. None of these
// faces closes both eyes below the eye-closed line of 0.12 of the eye's width, so the blink never
// fires; the mesh reads these three heads' pitch within 16 degrees of each other (the portrait 10,
// the mariachi 1, the cameraman 16), so whether a cut between them reads as a nod of 15 degrees
// depends on the frames its region takes to settle, and it is not asked here (the stop-motion clip
// below shows a nod of one man).
TEST_F(PackageDrawnState, TriggersAndExpressionsFireOnClipsCutFromPhotographs) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  using nexo::test::FaceFrame;
  constexpr int kSide = 400, kStillFrames = 6, kFrames = 10;
  constexpr float kFaceHeight = 160;
  const struct {
    const char* name;
    nexo::test::PhotographedFace changed;
    std::vector<int32_t> first_changed;         // the expressions of the cut's first frame
    std::vector<const char*> fired, not_fired;  // the triggers by the end
  } clips[] = {
      {"to the mariachi",
       nexo::test::kMariachiFace,
       {1, 2, 3, 4, 5},
       {"MOBILE_MOUTH_AH", "MOBILE_HEAD_YAW", "MOBILE_BROW_JUMP"},
       {"MOBILE_EYE_BLINK"}},
      {"to the cameraman",
       nexo::test::kCameramanFace,
       {2, 3, 5},
       {"MOBILE_HEAD_YAW", "MOBILE_BROW_JUMP"},
       {"MOBILE_EYE_BLINK", "MOBILE_MOUTH_AH"}},
  };
  const nexo::test::Photograph still = FaceFrame(nexo::test::kPortraitFace, kSide, kFaceHeight);
  ASSERT_GT(still.width, 0);
  for (const auto& clip : clips) {
    SCOPED_TRACE(clip.name);
    const nexo::test::Photograph changed = FaceFrame(clip.changed, kSide, kFaceHeight);
    ASSERT_GT(changed.width, 0);
    // The expressions: every id of each frame, as the algorithm hands them out.
    TearDown();
    SetUp();
    out_ = BXPixelBuffer::create(BXPixelFormatBGRA, kSide, kSide);
    engine_->setBellisBeautyType(BellisBeautyTypeFaceExpression, true);
    std::mutex mutex;
    std::vector<std::vector<int32_t>> heard;
    ASSERT_TRUE(engine_->beautyMediaEngine()->GetAlgEngine()->RegisterFunc(
        algorithm::MakeFunc<algorithm::AlgAaiFaceExpressionFunc>(
            nullptr, this, [&](const SharedRef<algorithm::FaceExpressionData>& record) {
              std::lock_guard lock(mutex);
              heard.push_back(record ? record->expressions : std::vector<int32_t>{});
            })));
    for (int frame = 0; frame < kFrames; ++frame) {
      in_ = Bgra(frame < kStillFrames ? still : changed);
      Frame();
    }
    engine_->beautyMediaEngine()->GetAlgEngine()->UnRegisterFuncByOwner(this);
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(heard.size(), static_cast<size_t>(kFrames));
      for (int frame = 0; frame < kStillFrames; ++frame) EXPECT_TRUE(heard[frame].empty()) << frame;
      EXPECT_EQ(heard[kStillFrames], clip.first_changed);
    }
    // The triggers, one package each.
    const auto drawn_after = [&](const char* trigger, int frames) {
      static int packages = 0;
      TearDown();
      SetUp();
      out_ = BXPixelBuffer::create(BXPixelFormatBGRA, kSide, kSide);
      const std::string package =
          Package(std::string(trigger) + std::to_string(++packages), "sticker",
                  R"({"module":"Sticker","id":"s","images":["red.png"],)"
                  R"("trigger":{"triggerType":"face","triggerName":")" +
                      std::string(trigger) + R"("}})");
      engine_->addMaterialWithPath(package);
      for (int frame = 0; frame < frames; ++frame) {
        in_ = Bgra(frame < kStillFrames ? still : changed);
        EXPECT_EQ(Frame(), BellisProcessRendered);
      }
      std::string why;
      return engine_->getMaterialDrawnStateWithPath(package, &why);
    };
    for (const char* trigger : clip.fired) {
      EXPECT_FALSE(drawn_after(trigger, kStillFrames)) << trigger << " on the still portrait";
      EXPECT_TRUE(drawn_after(trigger, kFrames)) << trigger;
    }
    for (const char* trigger : clip.not_fired)
      EXPECT_FALSE(drawn_after(trigger, kFrames)) << trigger;
  }
}

// A clip of one man: the first 15 frames of a stop-motion of Scratch's media, 320 x 240, his face
// some 19 pixels between the eyes. He looks at the camera (the mesh reads his pitch as 10
// degrees), bows his head a little (up to 23 on frame 3) and further (frames 4 to 6, where no face
// is found), lifts it laughing with his eyes screwed shut (frame 8), opens them (frame 9), looks
// down (frame 10) and throws his head back laughing as a toy sheep lands on his shoulder (frames
// 11 to 14). The eyes-closed expression (1) fires on frame 8, its lids' gaps 0.06 and 0.07 of the
// eyes' widths against means of 0.21 and 0.22 over the frames before (a drop of two thirds, the
// rule's line 0.35), and not on frame 9, whose eyes are open wider than their mean. The lids of
// his downward look on frame 10 read at that line (a drop of 0.41 as taken, of 0.34 with a
// camera's noise of three levels), so whether that frame fires is not asked. The nod fires on frame
// 12: his head came into view again on frame 10 (it moved 40 pixels, more than the distance of his
// eyes, from frame 9), at pitch -4, and frame 12 reads -23. The bow before reads 13 degrees from 10
// on the clip as taken, within a level of camera noise of the nod's line of 15 (with noise of one
// level it reads past it on some seeds), so the nod fires either on the bow or on the head thrown
// back: what holds is that it does not fire while he looks at the camera, fires by frame 12, and is
// drawn from its first frame on.
TEST_F(PackageDrawnState, TriggersAndExpressionsFireOnAStopMotionClipOfOneMan) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  constexpr int kFrames = 15, kBow = 3, kEyesShut = 8, kEyesOpen = 9, kHeadBack = 12;
  constexpr int kBowEnd = 6;  // the last frame of the bow
  std::vector<nexo::test::Photograph> clip;
  for (int frame = 0; frame < kFrames; ++frame) {
    clip.push_back(nexo::test::ReadPhotograph("stop_motion/" + std::to_string(frame) + ".png"));
    ASSERT_EQ(clip.back().width, 320) << frame;
  }
  // The expressions of each frame: those the algorithm hands out while the frame is processed.
  out_ = BXPixelBuffer::create(BXPixelFormatBGRA, 320, 240);
  engine_->setBellisBeautyType(BellisBeautyTypeFaceExpression, true);
  std::mutex mutex;
  std::vector<int32_t> heard;
  ASSERT_TRUE(engine_->beautyMediaEngine()->GetAlgEngine()->RegisterFunc(
      algorithm::MakeFunc<algorithm::AlgAaiFaceExpressionFunc>(
          nullptr, this, [&](const SharedRef<algorithm::FaceExpressionData>& record) {
            std::lock_guard lock(mutex);
            if (record)
              heard.insert(heard.end(), record->expressions.begin(), record->expressions.end());
          })));
  std::vector<bool> eyes_closed;
  for (const nexo::test::Photograph& frame : clip) {
    in_ = Bgra(frame);
    Frame();
    std::lock_guard lock(mutex);
    eyes_closed.push_back(std::find(heard.begin(), heard.end(), algorithm::kExpressionEyesClosed) !=
                          heard.end());
    heard.clear();
  }
  engine_->beautyMediaEngine()->GetAlgEngine()->UnRegisterFuncByOwner(this);
  EXPECT_TRUE(eyes_closed[kEyesShut]);
  EXPECT_FALSE(eyes_closed[kEyesOpen]);
  // The nod: not drawn while he looks at the camera, drawn from the bow or his head thrown back.
  TearDown();
  SetUp();
  out_ = BXPixelBuffer::create(BXPixelFormatBGRA, 320, 240);
  const std::string package = Package("nod", "sticker",
                                      R"({"module":"Sticker","id":"s","images":["red.png"],)"
                                      R"("trigger":{"triggerType":"face","triggerName":)"
                                      R"("MOBILE_HEAD_PITCH"}})");
  engine_->addMaterialWithPath(package);
  int first = -1;  // the first frame drawn
  for (int frame = 0; frame < kFrames; ++frame) {
    in_ = Bgra(clip[frame]);
    ASSERT_EQ(Frame(), BellisProcessRendered);
    std::string why;
    const bool drawn = engine_->getMaterialDrawnStateWithPath(package, &why);
    if (drawn && first < 0) first = frame;
    EXPECT_EQ(drawn, first >= 0) << frame << ": not drawn after frame " << first;
  }
  EXPECT_TRUE(first == kHeadBack || (first >= kBow && first <= kBowEnd)) << "first drawn " << first;
}

TEST_F(PackageDrawnState, TheDelegateHearsTheGesturesOfPhotographedHands) {
  if (!HandNetworksPresent()) return;
  auto delegate = std::make_shared<test::RecordingDelegate>();
  engine_->setDelegate(delegate);
  engine_->setBellisBeautyType(BellisBeautyTypeGesture, true);
  const struct {
    const char* photograph;
    int64_t gesture;
  } cases[] = {{"left_hand_palm.png", 5}, {"right_fist_back.png", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photograph);
    photo_ = nexo::test::ReadPhotograph(c.photograph);
    ASSERT_GT(photo_.width, 0);
    in_ = Bgra(photo_);
    out_ = BXPixelBuffer::create(BXPixelFormatBGRA, photo_.width, photo_.height);
    // No effect draws: the engine leaves the output as it was, its detectors still run.
    ASSERT_EQ(Frame(), BellisProcessNothingRendered);
    test::DrainMainQueue();
    const std::vector<BXGestureData> gestures = delegate->gestures;
    ASSERT_FALSE(gestures.empty());
    EXPECT_EQ(gestures.back().gesture, c.gesture);
  }
}

// Clips of a right hand made of its photographs, a frame each 33 ms apart, on a white 640 x 480
// frame: held upright it turns over from pointing up (palm, three frames) to pointing down (back,
// three frames) and back up, or from pointing down to pointing up and back down; held level,
// from pointing right to pointing left and back. A
// sticker that waits for a hand's swipe starts on the first frame whose hand shows that swipe as
// its motion action (the fingers swept down, up, left or right), heard from the engine's hand
// detector as the frame is processed, and is shown from then on, in its place from the first; one
// that waits for the open palm starts on the first frame, one that waits for a fist never.
// The swipe comes on a frame of the side that the hand has turned to; the clip goes on turning,
// four turns each way at most, until it has come. Which turn gives it is the hand network's
// reading of the turned hand (the hand detector's own tests follow the turns): a level of camera
// noise can leave the ring finger unsettled on a turn back up, or read the hand edge-on on the
// frame of the turn and lose it for that frame, so that a check of the one frame the
// photographs as taken give (frame 8 for the swipe up) tested those bytes, not the sticker. A turn
// up after a turn down can show no swipe on any turn with a level of noise (the region's settling
// steps over the one frame it fires on), so the swipe up is asked of the hand first seen pointing
// down, whose first turn up shows it.
TEST_F(PackageDrawnState, StickersStartOnTheGesturesAndSwipesOfAPhotographedHand) {
  if (!HandNetworksPresent()) return;
  const nexo::test::Photograph palm = nexo::test::ReadPhotograph("right_hand_palm.png");
  const nexo::test::Photograph back =
      nexo::test::HalfTurned(nexo::test::ReadPhotograph("right_hand_back.png"));
  ASSERT_GT(palm.width, 0);
  ASSERT_GT(back.width, 0);
  constexpr int kWidth = 640, kHeight = 480;
  const auto upright = [&](const nexo::test::Photograph& p) {
    return Bgra(nexo::test::OnWhite(nexo::test::TurnedQuarter(p), kWidth, kHeight, 200, 100));
  };
  // Level, twice its size.
  const auto level = [&](const nexo::test::Photograph& p) {
    return Bgra(nexo::test::OnWhite(nexo::test::Enlarged(p, 2), kWidth, kHeight, 20, 0));
  };
  // Each clip's two sides, starting on the first.
  const BXPixelBufferRef clips[3][2] = {
      {upright(palm), upright(back)}, {level(palm), level(back)}, {upright(back), upright(palm)}};
  // A turn lasts three frames, each side shown for one turn in every two.
  constexpr int kTurn = 3, kStaticFrames = 9, kSwipeFrames = 8 * kTurn;
  const struct {
    const char* trigger;
    int clip;                     // 0 upright, 1 level, 2 upright from pointing down
    std::vector<int32_t> swipes;  // the motion actions that show the swipe; none for a gesture
    bool first_side;              // whether the swipe turns the hand to the clip's first side
    int first_frame;              // for a gesture, the first frame the sticker shows on; -1 never
  } cases[] = {
      {"HAND_MOTION_SWIPE_DOWN", 0, {6}, false, 0},
      {"HAND_MOTION_SWIPE_UP", 2, {5}, false, 0},
      {"HAND_MOTION_SWIPE_LEFT", 1, {1, 4}, false, 0},
      {"HAND_MOTION_SWIPE_RIGHT", 1, {0, 3}, true, 0},
      {"HAND_PALM", 0, {}, false, 0},
      {"HAND_FIST", 0, {}, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    TearDown();
    SetUp();
    // The hand detector on the clip's clock.
    double now_ms = 0;
    engine_->beautyMediaEngine()->GetAlgEngine()->SetFactory(
        algorithm::kAlgBizGesture,
        [&now_ms](algorithm::AlgEngine* algorithms) -> std::shared_ptr<algorithm::AlgBizBase> {
          auto detector = std::make_shared<algorithm::AlgAaiGestureDetect>(algorithms);
          detector->UseClock([](void* user) { return *static_cast<double*>(user); }, &now_ms);
          return detector;
        });
    const std::string package = Package(c.trigger, "sticker",
                                        R"({"module":"Sticker","id":"s","images":["red.png"],)"
                                        R"("follow":{"type":"fixed_anchor","part":0},)"
                                        R"("trigger":{"triggerType":"gesture","triggerName":")" +
                                            std::string(c.trigger) + R"("}})");
    engine_->addMaterialWithPath(package);
    std::mutex mutex;
    std::vector<int32_t> heard;  // the hands' motion actions of the frame
    ASSERT_TRUE(engine_->beautyMediaEngine()->GetAlgEngine()->RegisterFunc(
        algorithm::MakeFunc<algorithm::AlgAaiGestureDetectFunc>(
            nullptr, this, [&](const SharedRef<algorithm::GestureData>& record) {
              std::lock_guard lock(mutex);
              if (!record) return;
              const std::vector<int32_t> actions = record->GetActions();
              heard.insert(heard.end(), actions.begin(), actions.end());
            })));
    const bool swipe = !c.swipes.empty();
    int first = -1, swiped = -1;  // the frames the sticker and the swipe first show on
    for (int frame = 0; frame < (swipe ? kSwipeFrames : kStaticFrames); ++frame) {
      if (swipe && swiped >= 0 && frame > swiped + kTurn) break;
      const bool first_side = frame % (2 * kTurn) < kTurn;
      in_ = clips[c.clip][first_side ? 0 : 1];
      out_ = BXPixelBuffer::create(BXPixelFormatBGRA, kWidth, kHeight);
      now_ms = 33.0 * frame;
      ASSERT_EQ(Frame(), BellisProcessRendered);
      {
        std::lock_guard lock(mutex);
        const bool shown = std::any_of(heard.begin(), heard.end(), [&](int32_t action) {
          return std::find(c.swipes.begin(), c.swipes.end(), action) != c.swipes.end();
        });
        heard.clear();
        if (shown && swiped < 0) {
          swiped = frame;
          EXPECT_EQ(first_side, c.first_side) << "the swipe on frame " << frame;
        }
      }
      std::string why;
      const bool drew = engine_->getMaterialDrawnStateWithPath(package, &why);
      EXPECT_EQ(drew, StickerPixels(*in_, *out_) > 0);
      if (first < 0 && drew) {
        first = frame;
        // In its place, the picture's centre, from the frame it starts on.
        EXPECT_EQ(StickerCorner(*in_, *out_),
                  std::pair(kWidth / 2 - kStickerSide / 2, kHeight / 2 - kStickerSide / 2));
      }
      if (first >= 0) {
        EXPECT_TRUE(drew) << "frame " << frame << ": " << why;
      } else {
        EXPECT_EQ(why, "it waits for its trigger " + std::string(c.trigger)) << frame;
      }
    }
    engine_->beautyMediaEngine()->GetAlgEngine()->UnRegisterFuncByOwner(this);
    if (swipe) {
      EXPECT_GE(swiped, kTurn) << "no swipe within " << kSwipeFrames << " frames";
      EXPECT_EQ(first, swiped);
    } else {
      EXPECT_EQ(first, c.first_frame);
    }
  }
}

}  // namespace
}  // namespace bellis
