// The face detector over the real face library, with model files of hand-set weights: the
// detection network scores brightness, so a bright square is found as a face, and the landmark
// network places a fixed grid of points inside it. This shows that the detector's settings are
// accepted and the frame flows through, not the recognition of real faces.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "effects/base/log.h"
#include "inference/aai/face/aai_face.h"
#include "inference/aai/face/bright_square_weights.h"
#include "inference/aai/face/face_fixture.h"
#include "support/log_capture.h"
#include "vision/detectors/alg_aai_facedetect.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

using aai_face_test::DetectionWeights;
using aai_face_test::LandmarkWeights;
using aai_face_test::TempDir;

int kOwner;

// Without an effects engine the detector looks for the public networks under the current folder,
// where a build's own networks may lie: a test of missing models runs in a folder of its own.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(before_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  const std::filesystem::path before_;
};

// The detection and landmark models of the test weights, as the detector looks for them in `dir`.
void WriteFaceModels(const TempDir& dir) {
  const std::vector<float> detection = DetectionWeights();
  const std::vector<float> landmarks = LandmarkWeights();
  ASSERT_EQ(aai_write_model_file(detection.data(), static_cast<int32_t>(detection.size()),
                                 dir.File("face.model").c_str()),
            0);
  ASSERT_EQ(aai_write_model_file(landmarks.data(), static_cast<int32_t>(landmarks.size()),
                                 dir.File("landmark.model").c_str()),
            0);
}

TEST(AlgAaiFaceDetectModels, FindsABrightSquareInRgbAndI420Frames) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(WriteFaceModels(dir));

  constexpr int kW = 240;
  constexpr int kH = 320;
  // The same picture as R, G, B bytes and as video-range I420 (white is luma 235, black 16).
  std::vector<uint8_t> rgb(kW * kH * 3, 0);
  std::vector<uint8_t> i420(kW * kH * 3 / 2, 128);
  std::memset(i420.data(), 16, kW * kH);
  for (int y = 104; y < 128; ++y) {
    std::memset(&rgb[(y * kW + 88) * 3], 255, 24 * 3);
    std::memset(&i420[y * kW + 88], 235, 24);
  }
  const struct {
    const char* name;
    const std::vector<uint8_t>& pixels;
    PixelFormat format;
  } inputs[] = {{"RGB", rgb, PixelFormat::kRgb8}, {"I420", i420, PixelFormat::kI420}};

  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    AlgEngine engine;
    engine.SetFactory(kAlgBizFaceDetect, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
      return std::make_shared<AlgAaiFaceDetect>(e);
    });
    engine.SetModelPath(kAlgBizFaceDetect, dir.File(""));
    std::vector<SharedRef<FaceDetectData>> seen;
    ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgFaceDetectFunc>(
        nullptr, &kOwner, [&seen](const SharedRef<FaceDetectData>& d) { seen.push_back(d); })));
    const nexo::test::LogCapture runtime_log(rtc::LS_ERROR);
    for (int frame = 0; frame < 5; ++frame) {
      engine.SetCurrentInput(SharedRef<AlgInput>(
          new AlgInputData(input.pixels.data(), {kW, kH, 0}, static_cast<uint8_t>(input.format), 0,
                           0, 0, 0, kFlipAxisNone, 0)));
      engine.Process(0);
    }
    // The library takes every frame: it reports no refusal.
    EXPECT_FALSE(runtime_log.Contains("Error occurred"));
    ASSERT_EQ(seen.size(), 5u);
    ASSERT_EQ(seen.back()->face_count, 1);
    const Rect face = seen.back()->face_rects[0];
    EXPECT_LT(face.x, 100);
    EXPECT_GT(face.x + face.width, 100);
    EXPECT_LT(face.y, 116);
    EXPECT_GT(face.y + face.height, 116);
  }
}

// Without its models the detector tries them again on every frame, as it must, but neither it
// nor the library says so on every frame: the log says once which files are missing. Models that
// arrive are used from the next frame on.
TEST(AlgAaiFaceDetectModels, RetriesMissingModelsQuietlyAndUsesThemOnceThere) {
  TempDir dir;
  const InFolder here(dir.File(""));
  constexpr int kW = 240;
  constexpr int kH = 320;
  std::vector<uint8_t> rgb(kW * kH * 3, 0);
  for (int y = 104; y < 128; ++y) std::memset(&rgb[(y * kW + 88) * 3], 255, 24 * 3);

  AlgEngine engine;
  engine.SetFactory(kAlgBizFaceDetect, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
    return std::make_shared<AlgAaiFaceDetect>(e);
  });
  engine.SetModelPath(kAlgBizFaceDetect, dir.File(""));
  std::vector<int> faces;
  ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgFaceDetectFunc>(
      nullptr, &kOwner,
      [&faces](const SharedRef<FaceDetectData>& d) { faces.push_back(d->face_count); })));
  std::vector<std::string> warnings;
  SetLogSink([&warnings](LogLevel, const std::string& line) {
    if (line.find("no face detector") != std::string::npos) warnings.push_back(line);
  });
  const auto frame = [&] {
    engine.SetCurrentInput(SharedRef<AlgInput>(
        new AlgInputData(rgb.data(), {kW, kH, 0}, 4, 0, 0, 0, 0, kFlipAxisNone, 0)));
    engine.Process(0);
  };
  const nexo::test::LogCapture runtime_log(rtc::LS_ERROR);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FALSE(runtime_log.Contains("Error occurred"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("/face.model and "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("/landmark.model are missing"), std::string::npos) << warnings[0];
  EXPECT_EQ(faces, (std::vector<int>{0, 0, 0}));

  ASSERT_NO_FATAL_FAILURE(WriteFaceModels(dir));
  for (int i = 0; i < 3; ++i) frame();
  SetLogSink({});
  EXPECT_EQ(faces.back(), 1);
}

// The reason the detector gives for finding no face names only the files that are missing: here
// the library's landmark model and the public short-range detector, beside the library's face
// model and the public mesh network that are there. Before, it named all four as missing.
TEST(AlgAaiFaceDetectModels, SaysWhichModelFilesAreMissing) {
  TempDir dir;
  const std::vector<float> detection = DetectionWeights();
  ASSERT_EQ(aai_write_model_file(detection.data(), static_cast<int32_t>(detection.size()),
                                 dir.File("face.model").c_str()),
            0);
  // The public networks are looked for under the current folder here, with no effects engine.
  const InFolder here(dir.File(""));
  std::filesystem::create_directories(AlgAaiFaceDetect::kPublicModelDir);
  std::ofstream(std::string(AlgAaiFaceDetect::kPublicModelDir) + "/" +
                AlgAaiFaceDetect::kPublicMesh)
      << "a network";
  AlgEngine engine;
  engine.SetFactory(kAlgBizFaceDetect, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
    return std::make_shared<AlgAaiFaceDetect>(e);
  });
  const std::string models = std::filesystem::path(dir.File("x")).parent_path().string();
  engine.SetModelPath(kAlgBizFaceDetect, models);
  ASSERT_TRUE(engine.RegisterFunc(
      MakeFunc<AlgFaceDetectFunc>(nullptr, &kOwner, [](const SharedRef<FaceDetectData>&) {})));
  std::vector<uint8_t> rgb(64 * 64 * 3, 0);
  engine.SetCurrentInput(SharedRef<AlgInput>(
      new AlgInputData(rgb.data(), {64, 64, 0}, 4, 0, 0, 0, 0, kFlipAxisNone, 0)));
  engine.Process(0);
  const auto detector = engine.GetAlgorithmAs<AlgAaiFaceDetect>(kAlgBizFaceDetect);
  const std::string problem = detector ? detector->GetModelProblem() : "";
  EXPECT_EQ(problem, "the face model " + models + "/landmark.model" +
                         " is missing, and so is the public face network " +
                         AlgAaiFaceDetect::kPublicModelDir + "/" +
                         AlgAaiFaceDetect::kPublicDetector);
}

}  // namespace
}  // namespace bellis::algorithm
