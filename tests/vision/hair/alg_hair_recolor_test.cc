#include "vision/hair/alg_hair_recolor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "effects/scene/engine.h"
#include "hair_fixture.h"
#include "support/files.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/face_infos.h"
#include "vision/hair/hair_algorithms.h"

namespace bellis::algorithm {
namespace {

using test::Picture;

int kComponent;

struct Face {
  Rect rect;
  Vec3 angles;  // yaw, pitch, roll
};

class FaceView : public TFaceInfos {
 public:
  explicit FaceView(const std::vector<Face>& faces) : faces_(faces) {}
  Rect GetFaceRect(int i, bool) const override { return Has(i) ? faces_[i].rect : Rect{}; }
  const float* GetLandmarks(int) const override { return nullptr; }
  const float* GetLandmarkValues(int) const override { return nullptr; }
  const float* GetFirstExtensionPoints(int) const override { return nullptr; }
  const float* GetSecondExtensionPoints(int) const override { return nullptr; }
  const float* GetLastTwoPoints(int) const override { return nullptr; }
  Vec3 GetEulerAngles(int i) const override { return Has(i) ? faces_[i].angles : Vec3{}; }
  int GetFaceCount() const override { return static_cast<int>(faces_.size()); }
  bool CheckAction(int) const override { return false; }
  int32_t GetFaceActions(int) const override { return 0; }
  std::vector<int32_t> GetAllFaceActions() const override { return {}; }

 private:
  bool Has(int i) const { return i >= 0 && i < static_cast<int>(faces_.size()); }
  std::vector<Face> faces_;
};

// The face slot: each run reports the faces set on it.
class ScriptedFaces : public AlgBizBase {
 public:
  using AlgBizBase::AlgBizBase;
  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & kFuncFaceInfo) == type; }
  int GetBizType() override { return kAlgBizFaceDetect; }
  void DoRun(const SharedRef<AlgInputData>&, int) override {
    const FaceView view(faces);
    Deliver<AlgFaceInfoFunc>(kFuncFaceInfo, static_cast<const TFaceInfos*>(&view));
  }
  std::vector<Face> faces;
};

// Counts the network runs.
class CountingModel : public HairSegModel {
 public:
  explicit CountingModel(std::shared_ptr<int> runs) : runs_(std::move(runs)) {}

 protected:
  void PreProcess(int height, int width) override {
    ++*runs_;
    HairSegModel::PreProcess(height, width);
  }

 private:
  std::shared_ptr<int> runs_;
};

class CountingHairRecolor : public AlgHairRecolor {
 public:
  CountingHairRecolor(AlgEngine* engine, std::shared_ptr<int> runs)
      : AlgHairRecolor(engine), runs_(std::move(runs)) {}

 protected:
  std::unique_ptr<HairSegModel> MakeModel() override {
    return std::make_unique<CountingModel>(runs_);
  }

 private:
  std::shared_ptr<int> runs_;
};

class HairRig {
 public:
  // `effects`, the effects engine, may be null.
  explicit HairRig(bool with_faces = true, Engine* effects = nullptr)
      : engine((RegisterHairAlgorithms(), effects)) {
    if (with_faces) {
      engine.SetFactory(kAlgBizFaceDetect, [this](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
        auto faces = std::make_shared<ScriptedFaces>(e);
        detector = faces.get();
        return faces;
      });
    }
    engine.SetFactory(kAlgBizHairRecolor, [this](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
      return std::make_shared<CountingHairRecolor>(e, runs);
    });
    engine.SetModelPath(kAlgBizHairRecolor, test::StandinHairModelDir());
    func = MakeFunc<AlgBellisAIHairRecolorFunc>(
        nullptr, &kComponent,
        [this](const SharedRef<SegmentData>& data) { received.push_back(data); });
  }

  std::shared_ptr<AlgHairRecolor> Hair() const {
    return engine.GetAlgorithmAs<AlgHairRecolor>(kAlgBizHairRecolor);
  }

  // One frame; the records delivered for it.
  std::vector<SharedRef<SegmentData>> Frame(const Picture& picture, const std::vector<Face>& faces,
                                            uint8_t format = 4, int32_t angle = 0) {
    if (detector != nullptr) detector->faces = faces;
    received.clear();
    engine.SetCurrentInput(MakeRef<AlgInputData>(nullptr, picture.bytes.data(),
                                                 SSize{picture.width, picture.height, 0}, format, 0,
                                                 angle, 0.0f, angle, kFlipAxisNone, 0));
    engine.Process(0);
    return received;
  }

  AlgEngine engine;
  ScriptedFaces* detector = nullptr;
  std::shared_ptr<int> runs = std::make_shared<int>(0);
  SharedRef<AlgBellisAIHairRecolorFunc> func;
  std::vector<SharedRef<SegmentData>> received;
};

const Vec3 kPose{0.1f, 0.2f, 0.3f};

TEST(AlgHairRecolor, LivesWithItsSubscriptionsAndTheFaceSubscription) {
  HairRig rig;
  ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
  ASSERT_NE(rig.Hair(), nullptr);
  EXPECT_TRUE(rig.Hair()->IsFaceSubscribed());
  EXPECT_NE(rig.engine.GetAlgorithm(kAlgBizFaceDetect), nullptr);
  EXPECT_TRUE(rig.Hair()->IsNeedImageData());
  EXPECT_EQ(rig.Hair()->GetModelDir(), test::StandinHairModelDir());
  rig.engine.UnRegisterFunc(rig.func);
  EXPECT_EQ(rig.Hair(), nullptr);
  EXPECT_EQ(rig.engine.GetAlgorithm(kAlgBizFaceDetect), nullptr);

  // Without faces to follow the subscription is refused.
  HairRig alone(false);
  EXPECT_FALSE(alone.engine.RegisterFunc(alone.func));
  EXPECT_EQ(alone.Hair(), nullptr);
  // The default model directory.
  EXPECT_EQ(AlgHairRecolor(nullptr).GetModelDir(), "bellis_res/models/hair_segment");
}

TEST(AlgHairRecolor, TheNetworkRunsOnPoseChangesAndOnEveryThirtyFirstStillFrame) {
  HairRig rig;
  ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
  const Picture picture(160, 120);
  const std::vector<Face> still = {{{60, 40, 30, 30}, kPose}};
  std::vector<int> ran;
  SharedRef<SegmentData> first;
  for (int frame = 1; frame <= 65; ++frame) {
    const int before = *rig.runs;
    const auto got = rig.Frame(picture, still);
    ASSERT_EQ(got.size(), 1u);
    if (!first) first = got[0];
    // The same record every frame.
    EXPECT_EQ(got[0].get(), first.get());
    if (*rig.runs != before) ran.push_back(frame);
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 32, 63}));

  // A relative change above 0.115 runs it at once; one below does not.
  const int before = *rig.runs;
  rig.Frame(picture, {{{60, 40, 30, 30}, {0.1f, 0.2f, 0.31f}}});
  EXPECT_EQ(*rig.runs, before);
  rig.Frame(picture, {{{60, 40, 30, 30}, {0.1f, 0.25f, 0.3f}}});
  EXPECT_EQ(*rig.runs, before + 1);
  EXPECT_EQ(rig.Hair()->GetFramesSinceRun(), 0);
  // The face leaving is a change too.
  rig.Frame(picture, {});
  EXPECT_EQ(*rig.runs, before + 2);

  // Without any face the first frame runs it all the same: a still picture gets its hair mask at
  // once, not 31 frames later.
  HairRig faceless;
  ASSERT_TRUE(faceless.engine.RegisterFunc(faceless.func));
  ran.clear();
  for (int frame = 1; frame <= 33; ++frame) {
    const int runs_before = *faceless.runs;
    faceless.Frame(picture, {});
    if (*faceless.runs != runs_before) ran.push_back(frame);
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 32}));
}

TEST(AlgHairRecolor, TheCropCoversEveryFaceOrTheWholeFrame) {
  const struct {
    const char* name;
    std::vector<Face> faces;
    std::vector<float> crop;
  } cases[] = {
      {"one face",
       {{{300, 200, 40, 40}, kPose}},
       {248 / 640.f, 128 / 480.f, 156 / 640.f, 212 / 480.f}},
      {"two faces",
       {{{300, 200, 40, 40}, kPose}, {{100, 100, 20, 20}, kPose}},
       {74 / 640.f, 64 / 480.f, 330 / 640.f, 276 / 480.f}},
      {"a face filling the frame", {{{300, 200, 300, 300}, kPose}}, {}},
      {"no face", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HairRig rig;
    ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
    const Picture picture(640, 480);
    // The face callback comes with the frame the faces were found on: the first frame, whose
    // network run a still picture keeps for 30 frames, has its crop too.
    for (int frame = 0; frame < 2; ++frame) {
      rig.Frame(picture, c.faces);
      const std::vector<float>& crop = rig.Hair()->GetCropRect();
      ASSERT_EQ(crop.size(), c.crop.size());
      for (size_t i = 0; i < crop.size(); ++i) EXPECT_NEAR(crop[i], c.crop[i], 1e-6);
    }
  }
  // A face callback that comes while no frame is processed takes the latest frame's size, and
  // before any frame no crop.
  HairRig rig;
  ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
  const FaceView face({{{300, 200, 40, 40}, kPose}});
  rig.Hair()->UpdateFaceInfos(&face);
  EXPECT_TRUE(rig.Hair()->GetCropRect().empty());
  rig.Frame(Picture(640, 480), {});
  rig.engine.SetCurrentInput(nullptr);
  rig.Hair()->UpdateFaceInfos(&face);
  EXPECT_EQ(rig.Hair()->GetCropRect().size(), 4u);
}

// A frame that comes turned: the face finder's rectangles lie on the picture turned upright, and
// the region around them reaches above and below the head there; the network reads the frame as
// it lies, so the crop is that region on the buffer. The face at (200, 300) of 40 x 40 on the
// upright picture of a 640 x 480 buffer, whose region is (148, 228) to (304, 440) there.
TEST(AlgHairRecolor, TheCropOfATurnedFrameIsTheRegionAboveAndBelowTheHeadOnTheBuffer) {
  const struct {
    int32_t angle;
    Rect face;  // on the upright picture
    std::vector<float> crop;
  } cases[] = {
      {90, {200, 300, 40, 40}, {228 / 640.f, 176 / 480.f, 212 / 640.f, 156 / 480.f}},
      {180, {300, 200, 40, 40}, {236 / 640.f, 140 / 480.f, 156 / 640.f, 212 / 480.f}},
      {270, {200, 300, 40, 40}, {200 / 640.f, 148 / 480.f, 212 / 640.f, 156 / 480.f}},
      // Any other angle turns nothing.
      {45, {300, 200, 40, 40}, {248 / 640.f, 128 / 480.f, 156 / 640.f, 212 / 480.f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angle);
    HairRig rig;
    ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
    rig.Frame(Picture(640, 480), {{c.face, kPose}}, 4, c.angle);
    const std::vector<float>& crop = rig.Hair()->GetCropRect();
    ASSERT_EQ(crop.size(), 4u);
    for (size_t i = 0; i < crop.size(); ++i) EXPECT_NEAR(crop[i], c.crop[i], 1e-6);
  }
}

// The pixels (x0, y0, x1, y1) that the network reads of a frame of `width` x `height` for `crop`,
// as the model truncates its fractions.
std::array<int, 4> CropPixels(const std::vector<float>& crop, int width, int height) {
  const int x = static_cast<int>(crop[0] * static_cast<float>(width));
  const int y = static_cast<int>(crop[1] * static_cast<float>(height));
  return {x, y, x + static_cast<int>(crop[2] * static_cast<float>(width)),
          y + static_cast<int>(crop[3] * static_cast<float>(height))};
}

// The network reads the same pixels of a turned frame as of the upright one, turned, also where
// the region's edges fall between pixels and the frame's sides are no powers of two, and where the
// region starts at the upright picture's edge and so ends at the buffer's: each end of the crop
// is truncated on the upright picture, where the face finder measured it. Before, the region was
// laid on the buffer and truncated there, which moved the crop by a pixel against the upright one
// at most turns (and with it every sample the network takes).
TEST(AlgHairRecolor, ATurnedFrameIsReadOnThePixelsOfTheUprightFrameTurned) {
  constexpr int kWidth = 718, kHeight = 405;  // the buffer
  const Rect faces[] = {{123.37f, 211.61f, 41.73f, 40.29f}, {10.5f, 12.25f, 60.8f, 61.3f}};
  for (const Rect& face : faces) {
    for (const int32_t angle : {90, 180, 270}) {
      SCOPED_TRACE(testing::Message() << "face at " << face.x << ", " << angle << " degrees");
      const bool sideways = angle != 180;
      const int width = sideways ? kHeight : kWidth, height = sideways ? kWidth : kHeight;
      HairRig upright_rig, turned_rig;
      ASSERT_TRUE(upright_rig.engine.RegisterFunc(upright_rig.func));
      ASSERT_TRUE(turned_rig.engine.RegisterFunc(turned_rig.func));
      upright_rig.Frame(Picture(width, height), {{face, kPose}});
      turned_rig.Frame(Picture(kWidth, kHeight), {{face, kPose}}, 4, angle);
      const std::vector<float>& upright = upright_rig.Hair()->GetCropRect();
      const std::vector<float>& turned = turned_rig.Hair()->GetCropRect();
      ASSERT_EQ(upright.size(), 4u);
      ASSERT_EQ(turned.size(), 4u);
      // The model reads a crop whose fractions stay inside the frame.
      EXPECT_LE(turned[0] + turned[2], 1.0f);
      EXPECT_LE(turned[1] + turned[3], 1.0f);
      const auto [u0, v0, u1, v1] = CropPixels(upright, width, height);
      // The upright picture's pixels where they lie on the buffer (turned clockwise by `angle`).
      const std::array<int, 4> expected =
          angle == 90    ? std::array{v0, kHeight - u1, v1, kHeight - u0}
          : angle == 180 ? std::array{kWidth - u1, kHeight - v1, kWidth - u0, kHeight - v0}
                         : std::array{kWidth - v1, u0, kWidth - v0, u1};
      EXPECT_EQ(CropPixels(turned, kWidth, kHeight), expected);
    }
  }
}

TEST(AlgHairRecolor, HairInTheCropIsMaskedAndNothingOutsideIt) {
  HairRig rig;
  ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
  // Hair above a face at (300, 200) of 40 x 40, and a dark patch far from it.
  Picture picture(640, 480);
  picture.Darken(290, 150, 350, 200).Darken(0, 400, 60, 480);
  const Face face{{300, 200, 40, 40}, kPose};
  rig.Frame(picture, {face});
  // The pose changes on the second frame, which has a crop.
  const auto got = rig.Frame(picture, {{face.rect, {0.2f, 0.3f, 0.4f}}});
  ASSERT_EQ(got.size(), 1u);
  const SegmentData& data = *got[0];
  ASSERT_NE(data.mask, nullptr);
  EXPECT_EQ(data.mask_size, (SSize{640, 480, 0}));
  EXPECT_GT(data.mask[170 * 640 + 320], 250);
  EXPECT_EQ(data.mask[300 * 640 + 320], 0);
  // The far patch lies outside the crop (248..404, 128..340).
  EXPECT_EQ(data.mask[440 * 640 + 30], 0);
  EXPECT_TRUE(data.mask_updated);
  EXPECT_FALSE(data.flip_vertically);
}

TEST(AlgHairRecolor, TheMaskOutlivesTheAlgorithmAndFollowsTheFrameSize) {
  HairRig rig;
  ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
  Picture small(160, 120);
  small.Darken(0, 0, 80, 120);
  // A head that turns every frame, so that the network runs on each.
  int frame = 0;
  const auto turning = [&] {
    ++frame;
    const float f = frame % 2 == 0 ? 1.0f : 2.0f;
    return std::vector<Face>{{{40, 30, 20, 20}, {0.1f * f, 0.2f * f, 0.3f * f}}};
  };
  SharedRef<SegmentData> held = rig.Frame(small, turning())[0];
  EXPECT_TRUE(held->size_changed);
  held->size_changed = false;  // As the mask texture does when it is made.
  rig.Frame(small, turning());
  EXPECT_FALSE(held->size_changed);
  const Picture large(320, 240);
  rig.Frame(large, turning());
  EXPECT_TRUE(held->size_changed);
  EXPECT_EQ(held->mask_size, (SSize{320, 240, 0}));
  rig.Frame(small, turning());
  EXPECT_EQ(*rig.runs, 4);

  const std::vector<uint8_t> seen(held->mask, held->mask + 160 * 120);
  EXPECT_GT(seen[30 * 160 + 30], 250);
  rig.engine.UnRegisterFunc(rig.func);
  ASSERT_EQ(rig.Hair(), nullptr);
  // The algorithm is gone; the record the consumer holds still has its bytes.
  EXPECT_EQ(std::vector<uint8_t>(held->mask, held->mask + 160 * 120), seen);
}

TEST(AlgHairRecolor, TheEffectsEngineHoldsTheMaskWhileTheAlgorithmLives) {
  Engine effects(false);
  HairRig rig(true, &effects);
  ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
  const auto got = rig.Frame(Picture(160, 120), {{{60, 40, 30, 30}, kPose}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(effects.GetAlgorithmMask(), got[0]->mask);
  EXPECT_EQ(effects.GetAlgorithmMaskSize(), (SSize{160, 120, 0}));
  rig.engine.UnRegisterFunc(rig.func);
  EXPECT_EQ(effects.GetAlgorithmMask(), nullptr);
}

TEST(AlgHairRecolor, FramesThatAreNotPackedRgbAreSkipped) {
  HairRig rig;
  ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
  const Picture picture(160, 120);
  // One byte a pixel: nothing converts it to R, G, B.
  const std::vector<Face> face = {{{60, 40, 30, 30}, kPose}};
  EXPECT_TRUE(rig.Frame(picture, face, 5).empty());
  EXPECT_EQ(*rig.runs, 0);
  EXPECT_EQ(rig.Frame(picture, {{{60, 40, 30, 30}, {0.3f, 0.2f, 0.1f}}}).size(), 1u);
  EXPECT_EQ(*rig.runs, 1);
}

TEST(AlgHairRecolor, AMissingModelGivesAnEmptyMask) {
  HairRig rig;
  const ::nexo::test::TempDir dir;
  rig.engine.SetModelPath(kAlgBizHairRecolor, dir.File("no_hair_models_here"));
  ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
  Picture picture(160, 120);
  picture.Darken(0, 0, 160, 120);
  const auto got = rig.Frame(picture, {{{60, 40, 30, 30}, kPose}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*rig.runs, 0);  // Without a session nothing reaches the network.
  EXPECT_TRUE(
      std::all_of(got[0]->mask, got[0]->mask + 160 * 120, [](uint8_t v) { return v == 0; }));
  EXPECT_FALSE(rig.Hair()->GetModel()->HasSession());
}

// The model's problem says why its file was refused: a digest missing or not matched is not the
// runtime refusing what it read.
TEST(AlgHairRecolor, AModelFileRefusedByItsDigestSaysWhy) {
  const struct {
    const char* name;
    bool keep_digest;
    const char* why;
    // The model's folder, and how the problem shows it: its control characters and bytes that
    // are no UTF-8 as \xNN.
    std::string folder = "hair";
    std::string shown = "hair";
  } cases[] = {
      {"the digest missing", false, "it has no digest beside it: "},
      {"a byte changed", true, "its bytes do not match its digest in "},
      {"a folder named with an escape", false, "it has no digest beside it: ", "hair\x1b[31m\xff",
       "hair\\x1b[31m\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ::nexo::test::TempDir dir;
    const std::string model = dir.File(c.folder) + AlgHairRecolor::kModelFile;
    std::filesystem::create_directories(dir.File(c.folder));
    std::vector<uint8_t> bytes = ::nexo::test::ReadBytes(test::StandinHairModel());
    ASSERT_FALSE(bytes.empty());
    if (c.keep_digest) {
      std::filesystem::copy_file(test::StandinHairModel() + ".sha256", model + ".sha256");
      bytes[bytes.size() / 2] ^= 0xff;
    }
    ::nexo::test::WriteBytes(model, bytes);
    HairRig rig;
    rig.engine.SetModelPath(kAlgBizHairRecolor, dir.File(c.folder));
    ASSERT_TRUE(rig.engine.RegisterFunc(rig.func));
    Picture picture(160, 120);
    rig.Frame(picture, {{{60, 40, 30, 30}, kPose}});
    EXPECT_EQ(*rig.runs, 0);
    const std::string problem = rig.Hair()->GetModelProblem();
    const std::string shown = dir.File(c.shown) + AlgHairRecolor::kModelFile;
    EXPECT_EQ(problem.find("the model " + shown + " cannot be loaded: " + c.why), 0u) << problem;
  }
}

}  // namespace
}  // namespace bellis::algorithm
