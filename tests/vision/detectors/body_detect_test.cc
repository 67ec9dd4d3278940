#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "inference/pose/pose_network.h"
#include "inference/standins/marker_colours.h"
#include "support/files.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "vision/detectors/alg_ai_body_detect.h"
#include "vision/detectors/detector_algorithms.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

int kOwner;

// The body detector with the runtime replaced by a script of result arrays.
class ScriptedBodyDetect : public AlgAiBodyDetect {
 public:
  using AlgAiBodyDetect::AlgAiBodyDetect;

  struct Call {
    bool counting;
    int sport_type;
    bool reset;
  };
  std::vector<int32_t> next;  // copied into the result when the frame is accepted
  int status = 0;
  std::vector<Call> calls;
  std::vector<uint8_t> pixels;  // the last frame's, as the runtime was given them

 protected:
  int FeedPoseFrame(const uint8_t* rgb, int width, int height, int, int32_t* result, bool counting,
                    int sport_type, bool reset) override {
    calls.push_back({counting, sport_type, reset});
    pixels.assign(rgb, rgb + static_cast<size_t>(width) * height * 3);
    if (status != 0) return status;
    std::copy(next.begin(), next.end(), result);
    return 0;
  }
};

// A result array of `persons` persons whose joint j lies at (10 p + j, 20 + j) with score
// `score(j)`, then the two trailing values. A negative count stores no person: the trailing
// values then follow the count, inside the array.
std::vector<int32_t> Result(int persons, int32_t pose, int32_t count,
                            int32_t zero_score_joint = -1) {
  std::vector<int32_t> result(AlgAiBodyDetect::kResultInts, 0);
  result[0] = persons;
  const int stored = std::clamp(persons, 0, AlgAiBodyDetect::kRuntimePersons);
  for (int p = 0; p < stored; ++p) {
    int32_t* person = &result[1 + 55 * p];
    person[0] = 100 + p;
    for (int j = 0; j < kBodyJointCount; ++j) {
      person[1 + 3 * j] = 10 * p + j;
      person[2 + 3 * j] = 20 + j;
      person[3 + 3 * j] = j == zero_score_joint ? 0 : 80;
    }
  }
  result.at(1 + 55 * stored) = pose;
  result.at(2 + 55 * stored) = count;
  return result;
}

struct Frame {
  std::vector<uint8_t> bytes;
  int width, height;
  SharedRef<AlgInputData> Input(uint8_t format = 4, uint16_t stride = 0) const {
    return SharedRef<AlgInputData>(new AlgInputData(bytes.data(), {width, height, 0}, format,
                                                    stride, 0, 0, 0, kFlipAxisNone, 0));
  }
};

class BodyDetect : public testing::Test {
 protected:
  void SetUp() override {
    engine_.SetFactory(kAlgBizBodyDetect, [this](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
      auto detector = std::make_shared<ScriptedBodyDetect>(e);
      detector_ = detector.get();
      return detector;
    });
    ASSERT_TRUE(engine_.RegisterFunc(MakeFunc<AlgAiBodyDetectFunc>(
        nullptr, &kOwner, [this](const SharedRef<BodyDetectData>& d) { seen_.push_back(d); })));
    ASSERT_NE(detector_, nullptr);
  }

  void Run(uint8_t format = 4, uint16_t stride = 0) {
    engine_.SetCurrentInput(frame_.Input(format, stride));
    engine_.Process(0);
  }

  AlgEngine engine_;
  ScriptedBodyDetect* detector_ = nullptr;
  std::vector<SharedRef<BodyDetectData>> seen_;
  Frame frame_{std::vector<uint8_t>(64 * 48 * 3, 50), 64, 48};
};

TEST_F(BodyDetect, DecodesTheRuntimesResult) {
  const struct {
    const char* what;
    int persons, sport_type;
    int expected_persons, expected_pose, expected_count;
  } cases[] = {
      {"one person, static pose", 1, 0, 1, 7, 0},
      {"two persons, counting", 2, 3, 2, 0, 5},
      {"twelve persons: what the array holds", 12, 0, 8, 7, 0},
      {"negative count", -4, 0, 0, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    engine_.body_sport_type = c.sport_type;
    detector_->next = Result(c.persons, 7, 5);
    Run();
    ASSERT_EQ(seen_.size(), 1u);
    const BodyDetectData& d = *seen_[0];
    EXPECT_EQ(d.person_count, c.expected_persons);
    EXPECT_EQ(d.sport_type, c.sport_type);
    ASSERT_EQ(d.joint_points.size(), static_cast<size_t>(c.expected_persons) * 18);
    ASSERT_EQ(d.person_ids.size(), static_cast<size_t>(c.expected_persons));
    if (c.expected_persons == 0) continue;
    EXPECT_EQ(d.pose_type, c.expected_pose);
    EXPECT_EQ(d.sport_count, c.expected_count);
    EXPECT_EQ(d.person_ids.back(), 100 + c.expected_persons - 1);
    EXPECT_EQ(d.joint_points[5].x, 5);
    if (c.expected_persons > 1) {
      EXPECT_EQ(d.joint_points[18 + 5].x, 15);
    }
    EXPECT_EQ(d.joint_points[5].y, 25);
    EXPECT_EQ(d.point_scores[5], 80);
    EXPECT_EQ(detector_->calls.back().counting, c.sport_type > 0);
  }
}

TEST_F(BodyDetect, PassesAResetRequestToOneFrame) {
  detector_->next = Result(1, 2, 0);
  engine_.clear_sport_count = true;
  Run();
  Run();
  ASSERT_EQ(detector_->calls.size(), 2u);
  EXPECT_TRUE(detector_->calls[0].reset);
  EXPECT_FALSE(detector_->calls[1].reset);
  EXPECT_FALSE(engine_.clear_sport_count);
}

TEST_F(BodyDetect, RefusedFramesReportNoPersonsAndOtherFormatsAreSkipped) {
  detector_->next = Result(2, 4, 0);
  Run();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0]->person_count, 2);
  detector_->status = 1;
  Run();
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1]->person_count, 0);
  EXPECT_TRUE(seen_[1]->joint_points.empty());
  // Rows shorter than the frame's width refuse the frame, so that no one acts on the last frame's
  // body.
  detector_->status = 0;
  Run();
  ASSERT_EQ(seen_.back()->person_count, 2);
  size_t calls = detector_->calls.size();
  Run(/*format=*/4, 64 * 3 - 1);
  EXPECT_EQ(seen_.back()->person_count, 0);
  EXPECT_TRUE(seen_.back()->joint_points.empty());
  EXPECT_EQ(detector_->calls.size(), calls);
  // Padded rows (raw bytes through updateInputDataAndRunAlg) reach the runtime packed. Before,
  // they were refused, and body shaping and the body delegate found no one in them.
  std::vector<uint8_t> picture(64 * 48 * 3);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  const Frame packed = frame_;
  frame_.bytes.assign(static_cast<size_t>(64 * 3 + 4) * 48, 0);
  for (int y = 0; y < 48; ++y) {
    std::copy_n(&picture[static_cast<size_t>(y) * 64 * 3], 64 * 3, &frame_.bytes[y * (64 * 3 + 4)]);
  }
  Run(/*format=*/4, 64 * 3 + 4);
  EXPECT_EQ(detector_->calls.size(), calls + 1);
  EXPECT_EQ(seen_.back()->person_count, 2);
  EXPECT_EQ(detector_->pixels, picture);
  frame_ = packed;
  const size_t seen = seen_.size();
  calls = detector_->calls.size();
  Run(/*format=*/99);  // no packed RGB to be had
  EXPECT_EQ(seen_.size(), seen);
  EXPECT_EQ(detector_->calls.size(), calls);
}

TEST_F(BodyDetect, NormalizedPointsLeaveOutMissingJoints) {
  engine_.SetOutRect({0, 0, 64, 48}, false);
  detector_->next = Result(1, 1, 0, /*zero_score_joint=*/3);
  Run();
  const std::vector<float> points = detector_->GetNormalizedPoints(false);
  ASSERT_EQ(points.size(), 2u * 17);
  EXPECT_FLOAT_EQ(points[6], 4 / 64.0f);  // joint 4 follows joint 2
  EXPECT_FLOAT_EQ(points[7], 24 / 48.0f);
  const std::vector<float> signed_points = detector_->GetNormalizedPoints(true);
  EXPECT_FLOAT_EQ(signed_points[0], 2 * 0 / 64.0f - 1);
  // The right arm's chain stops before its missing elbow: neck and shoulder, and back.
  const auto lines = detector_->GetDebugLines(false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 8u + 8 + 4 + 8 + 8 + 8);
}

// A figure of marker discs for the body-pose stand-ins: joint j at a fixed place, radius 10.
std::vector<std::array<float, 2>> FigureJoints() {
  return {{240, 150}, {240, 210}, {190, 210}, {160, 270}, {140, 330}, {290, 210},
          {320, 270}, {340, 330}, {210, 380}, {200, 460}, {195, 540}, {270, 380},
          {280, 460}, {285, 540}, {222, 130}, {258, 130}, {204, 140}, {276, 140}};
}

TEST(BodyDetectRuntime, FindsAMarkerFigureWithTheStandIns) {
  RegisterDetectorAlgorithms();
  AlgEngine engine;
  engine.SetModelPath(kAlgBizBodyDetect, std::string(NEXO_STANDIN_MODEL_DIR) + "/pose");
  std::vector<SharedRef<BodyDetectData>> seen;
  ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgAiBodyDetectFunc>(
      nullptr, &kOwner, [&seen](const SharedRef<BodyDetectData>& d) { seen.push_back(d); })));
  constexpr int kWidth = 480, kHeight = 720;
  std::vector<uint8_t> bytes(kWidth * kHeight * 3, 0);
  const auto joints = FigureJoints();
  for (int j = 0; j < kBodyJointCount; ++j) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const float dx = x + 0.5f - joints[j][0], dy = y + 0.5f - joints[j][1];
        if (dx * dx + dy * dy > 100) continue;
        std::copy_n(nexo::standins::kMarkerColours[j].begin(), 3, &bytes[(y * kWidth + x) * 3]);
      }
    }
  }
  const Frame frame{bytes, kWidth, kHeight};
  engine.SetCurrentInput(frame.Input());
  engine.Process(0);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0]->person_count, 1);
  for (int j = 0; j < kBodyJointCount; ++j) {
    SCOPED_TRACE(j);
    EXPECT_GT(seen[0]->point_scores[j], 0);
    // Two heatmap cells of the whole frame: 480 / 40 across, 720 / 64 down.
    EXPECT_NEAR(seen[0]->joint_points[j].x, joints[j][0], 24);
    EXPECT_NEAR(seen[0]->joint_points[j].y, joints[j][1], 22.5);
  }
}

TEST(BodyDetectRuntime, WithoutModelsEveryFrameReportsNoPersons) {
  RegisterDetectorAlgorithms();
  // The models are the process's: start as a fresh process would.
  pose::verticalPoseModel().teardown();
  pose::horizontalPoseModel().teardown();
  nexo::test::TempDir empty;
  AlgEngine engine;
  engine.SetModelPath(kAlgBizBodyDetect, empty.path());
  std::vector<int> counts;
  ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgAiBodyDetectFunc>(
      nullptr, &kOwner,
      [&counts](const SharedRef<BodyDetectData>& d) { counts.push_back(d->person_count); })));
  const auto detector = engine.GetAlgorithmAs<AlgAiBodyDetect>(kAlgBizBodyDetect);
  ASSERT_NE(detector, nullptr);
  EXPECT_FALSE(detector->HasPoseContext());
  const Frame frame{std::vector<uint8_t>(64 * 64 * 3, 0), 64, 64};
  for (int i = 0; i < 3; ++i) {
    engine.SetCurrentInput(frame.Input());
    engine.Process(0);
  }
  EXPECT_EQ(counts, (std::vector<int>{0, 0, 0}));
}

// A frame that comes turned, with its angle (input and output alike): the public body networks
// see the picture turned upright, and the joints come back where the footballer lies in the
// frame, within a pixel and a half of the upright frame's joints turned the same way.
TEST(BodyDetectRuntime, JointsOfATurnedFrameLieOnTheBodyInTheFrame) {
  const std::string detector = nexo::testing::publicNetworkPath("pose_detection");
  ASSERT_FALSE(detector.empty()) << "the public body networks are not built";
  RegisterDetectorAlgorithms();
  const nexo::test::Photograph upright = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(upright.width, 0);
  const auto joints_of = [&](const nexo::test::Photograph& photo, int angle) {
    AlgEngine engine;
    engine.SetModelPath(kAlgBizBodyDetect,
                        detector.substr(0, detector.find_last_of('/')) + "/../pose");
    SharedRef<BodyDetectData> seen;
    EXPECT_TRUE(engine.RegisterFunc(MakeFunc<AlgAiBodyDetectFunc>(
        nullptr, &kOwner, [&seen](const SharedRef<BodyDetectData>& d) { seen = d; })));
    engine.SetCurrentInput(
        SharedRef<AlgInputData>(new AlgInputData(photo.rgb.data(), {photo.width, photo.height, 0},
                                                 4, 0, angle, 0, angle, kFlipAxisNone, 0)));
    engine.Process(0);
    return seen;
  };
  const SharedRef<BodyDetectData> standing = joints_of(upright, 0);
  ASSERT_TRUE(standing);
  ASSERT_EQ(standing->person_count, 1);
  nexo::test::Photograph turned = upright;
  std::vector<Vec2> expected = standing->joint_points;
  int width = upright.width;
  for (const int angle : {90, 180, 270}) {
    SCOPED_TRACE(angle);
    // TurnedQuarter puts the point (x, y) of a picture `width` wide at (y, width - x).
    turned = nexo::test::TurnedQuarter(turned);
    for (Vec2& joint : expected) joint = {joint.y, width - joint.x};
    width = turned.width;
    const SharedRef<BodyDetectData> found = joints_of(turned, angle);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->person_count, 1);
    for (int j = 0; j < kBodyJointCount; ++j) {
      if (standing->point_scores[j] <= 0) continue;
      SCOPED_TRACE(j);
      EXPECT_NEAR(found->joint_points[j].x, expected[j].x, 1.5);
      EXPECT_NEAR(found->joint_points[j].y, expected[j].y, 1.5);
    }
  }
}

}  // namespace
}  // namespace bellis::algorithm
