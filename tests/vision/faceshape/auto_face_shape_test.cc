#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faceshape_fixture.h"
#include "inference/aai/face/aai_face.h"
#include "inference/networks/face_backend.h"
#include "inference/networks/face_finder.h"
#include "standard_face.h"
#include "support/photographs.h"
#include "support/public_face_detector.h"
#include "support/public_networks.h"
#include "vision/faceshape/alg_autofaceshape.h"
#include "vision/faceshape/alg_face_aai.h"
#include "vision/faceshape/principal_axis.h"
#include "vision/framework/alg_clock.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

using test::FaceShapeRig;
using test::FaceView;
using test::PlacedFace;
using test::Placement;
using test::ScriptedFace;

const std::string kModelDir = NEXO_FACE_MODEL_DIR;
constexpr float kDegree = 3.14159265f / 180.0f;
// The gate's bounds as the estimator states them.
constexpr float kFiveDegrees = 0.08726647f;
constexpr float kThreeDegrees = 0.05235988f;

// Items wait until the test runs them, on the test's thread.
class ManualRunner : public AlgTaskRunner {
 public:
  struct Queue {
    std::deque<std::function<void()>> items;
    int posted = 0;
  };
  explicit ManualRunner(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  void Post(std::function<void()> task) override {
    queue_->items.push_back(std::move(task));
    ++queue_->posted;
  }
  size_t GetPendingCount() const override { return queue_->items.size(); }
  bool IsCurrent() const override { return false; }

 private:
  std::shared_ptr<Queue> queue_;
};

// Runs what is queued; how many items ran.
int RunQueued(ManualRunner::Queue& queue) {
  int ran = 0;
  while (!queue.items.empty()) {
    auto item = std::move(queue.items.front());
    queue.items.pop_front();
    item();
    ++ran;
  }
  return ran;
}

// A frontal, fully visible face, in the render frame of the fixture.
ScriptedFace Frontal(Vec3 pose = {0.01f, 0.01f, 0}, float side = 220) {
  return PlacedFace({{320, 250}, side, pose.z}, pose);
}

class AutoFaceShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine->SetOutRect({0, 0, 640, 480}, false);
    engine->SetModelPath(kAlgBizAutoFaceShape, kModelDir);
    engine->SetTaskRunnerFactory(
        [queue = queue](const std::string&) { return std::make_unique<ManualRunner>(queue); });
    estimator = std::make_unique<AlgAutoFaceShape>(engine.get());
    ASSERT_TRUE(estimator->Init([this](float* strengths, signed char* flags) {
      delivered.emplace_back(strengths, strengths + kFaceShapeAdjustmentCount);
      flags_seen.emplace_back(flags, flags + kFaceShapeAdjustmentCount);
      return 0;
    }));
    EXPECT_TRUE(engine->IsAsync(kAlgBizAutoFaceShape));
    EXPECT_TRUE(engine->IsKeepAlive(kAlgBizAutoFaceShape));
    estimator->SetEnable(true);
  }
  // One frame: the faces, a scheduling, and the fit it scheduled, if any; whether one ran.
  bool Step(std::vector<ScriptedFace> faces) {
    const FaceView view(engine.get(), std::move(faces));
    estimator->UpdateFaceInfos(&view);
    if (estimator->IsNeedRun()) estimator->DoRun(nullptr, 0);
    return RunQueued(*queue) > 0;
  }

  std::shared_ptr<AlgEngine> engine = AlgEngine::Create();
  std::shared_ptr<ManualRunner::Queue> queue = std::make_shared<ManualRunner::Queue>();
  std::unique_ptr<AlgAutoFaceShape> estimator;
  std::vector<std::vector<float>> delivered;
  std::vector<std::vector<signed char>> flags_seen;
};

TEST_F(AutoFaceShapeTest, AFrontalFaceIsFittedAndDeliveredOnTheTenthRunAfter) {
  const FaceShapeFit fit = estimator->Fit({{640, 480},
                                           Frontal().points,
                                           {0.01f, 0.01f, 0},
                                           106,
                                           Frontal().rect.width * Frontal().rect.height});
  ASSERT_TRUE(fit.ok);
  EXPECT_LE(fit.loss, kFitAcceptanceBound);
  for (int run = 1; run <= 10; ++run) {
    ASSERT_TRUE(Step({Frontal()}));
    EXPECT_TRUE(delivered.empty()) << run;
  }
  ASSERT_TRUE(Step({Frontal()}));
  ASSERT_EQ(delivered.size(), 1u);
  // Done: nothing more is scheduled.
  EXPECT_FALSE(estimator->IsNeedRun());
  EXPECT_FALSE(Step({Frontal()}));
  EXPECT_EQ(delivered.size(), 1u);
  // The result: the fit spread over the adjustments, every flag set, the unfitted ones 0.
  const auto expected = AlgAutoFaceShape::SpreadStrengths(fit.strengths.data());
  EXPECT_EQ(delivered[0], std::vector<float>(expected.begin(), expected.end()));
  EXPECT_EQ(flags_seen[0], std::vector<signed char>(kFaceShapeAdjustmentCount, 1));
  for (int a : {8, 14, 15, 16, 18}) EXPECT_EQ(delivered[0][a], 0.0f) << a;
  // A new activation starts over.
  estimator->SetEnable(false);
  EXPECT_FALSE(estimator->IsNeedRun());
  estimator->SetEnable(true);
  EXPECT_TRUE(estimator->IsNeedRun());
}

TEST_F(AutoFaceShapeTest, OnlyAMoreFrontalFitReplacesTheStoredOne) {
  // Three faces of different shapes; the stored fit is the one of the most frontal face seen.
  const ScriptedFace first = Frontal({0.03f, 0.02f, 0});
  const ScriptedFace better = Frontal({0.01f, 0.0f, 0}, 200);
  const ScriptedFace worse = Frontal({0.04f, 0.03f, 0}, 240);
  const auto fit_of = [&](const ScriptedFace& face) {
    const FaceShapeFit fit = estimator->Fit(
        {{640, 480}, face.points, face.pose, 106, face.rect.width * face.rect.height});
    EXPECT_TRUE(fit.ok);
    const auto spread = AlgAutoFaceShape::SpreadStrengths(fit.strengths.data());
    return std::vector<float>(spread.begin(), spread.end());
  };
  ASSERT_TRUE(Step({first}));
  ASSERT_TRUE(Step({better}));
  for (int run = 3; run <= 11; ++run) ASSERT_TRUE(Step({worse}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], fit_of(better));
  EXPECT_NE(delivered[0], fit_of(worse));
}

TEST_F(AutoFaceShapeTest, FacesOutsideTheGateAreNeverFitted) {
  const auto with_values = [](ScriptedFace face, float total) {
    face.values.assign(106, 1.0f);
    face.values[105] = total - 105;  // 105 ones and the rest
    return face;
  };
  const struct {
    const char* name;
    ScriptedFace face;
  } cases[] = {
      {"yaw 5 degrees", Frontal({kFiveDegrees, 0, 0})},
      {"yaw -5 degrees", Frontal({-kFiveDegrees, 0, 0})},
      {"pitch 3 degrees", Frontal({0, kThreeDegrees, 0})},
      {"pitch -3 degrees", Frontal({0, -kThreeDegrees, 0})},
      {"visibility 105", with_values(Frontal({0, 0, 0}), 105.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    estimator->SetEnable(false);
    estimator->SetEnable(true);
    for (int run = 0; run < 12; ++run) ASSERT_TRUE(Step({c.face})) << run;  // scheduled, rejected
    EXPECT_TRUE(delivered.empty());
  }
  // Just inside the gate, the same faces are fitted.
  estimator->SetEnable(false);
  estimator->SetEnable(true);
  for (int run = 0; run < 11; ++run)
    ASSERT_TRUE(Step({with_values(Frontal({4.9f * kDegree, 2.9f * kDegree, 0}), 105.5f)}));
  EXPECT_EQ(delivered.size(), 1u);
}

// Until its strengths go out, the estimator says what it waits for: a face, a frontal and fully
// visible one (naming only the bounds the last face missed), or the delivery of an accepted fit.
TEST_F(AutoFaceShapeTest, SaysWhyItHasNotChosenItsStrengths) {
  EXPECT_EQ(estimator->GetWaitingReason(), "it has not looked at a face yet");
  // The values of the mouth and the pupils are 0 while the mouth is open and the eyes shut.
  ScriptedFace laughing = Frontal({0, 10 * kDegree, 0});
  laughing.values.assign(106, 1.0f);
  laughing.values[84] = laughing.values[104] = laughing.values[105] = 0;
  const struct {
    const char* name;
    std::vector<ScriptedFace> faces;
    std::string says;
  } cases[] = {
      {"no face", {}, "no face found"},
      {"nodding, the mouth open and the eyes shut",
       {laughing},
       "no face was frontal and fully visible: the last was tilted 10.0 degrees up or down (less "
       "than 3 taken), its 106 landmark values summing to 103.0 (more than 105 taken)"},
      {"turned to the side",
       {Frontal({-6 * kDegree, 0, 0})},
       "no face was frontal and fully visible: the last was turned 6.0 degrees to the side (less "
       "than 5 taken)"},
      {"frontal", {Frontal()}, "a fit was accepted and goes out after ten more looks at the face"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step(c.faces);
    EXPECT_EQ(estimator->GetWaitingReason(), c.says);
  }
  // Once accepted, a turned face does not hide the fit that waits.
  Step({Frontal({-6 * kDegree, 0, 0})});
  EXPECT_EQ(estimator->GetWaitingReason(), cases[3].says);
  for (int run = 0; run < 10 && delivered.empty(); ++run) Step({Frontal()});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(estimator->GetWaitingReason(), "");
  estimator->SetEnable(false);
  estimator->SetEnable(true);
  EXPECT_EQ(estimator->GetWaitingReason(), "it has not looked at a face yet");
  estimator->SetEnable(false);
  EXPECT_EQ(estimator->GetWaitingReason(), "");
}

// A frontal face that no template fits stays the reason, with the closest fit's loss, while the
// faces after it are not frontal or not there; a new activation forgets it.
TEST_F(AutoFaceShapeTest, SaysThatNoTemplateFittedAFrontalFaceItFound) {
  // The face drawn upside down, and drawn with its lower half stretched: frontal, fully visible,
  // and far from every template.
  const auto distorted = [](float flip, float stretch) {
    ScriptedFace face = Frontal();
    const float middle = face.rect.y + face.rect.height / 2;
    for (Vec2& p : face.points) {
      const float down = (p.y - middle) * flip;
      p.y = middle + (down > 0 ? down * stretch : down);
    }
    return face;
  };
  const auto loss = [&](const ScriptedFace& face) {
    return estimator
        ->Fit({{640, 480}, face.points, face.pose, 106, face.rect.width * face.rect.height})
        .loss;
  };
  const auto says = [](float loss) {
    char text[96];
    std::snprintf(text, sizeof(text), "%.3f", loss);
    return "no template fitted a frontal face: the closest fit's loss was " + std::string(text) +
           " (at most 0.17 taken)";
  };
  const ScriptedFace upside_down = distorted(-1, 1);
  const ScriptedFace stretched = distorted(1, 2.2f);
  const float far = loss(upside_down);
  const float nearer = loss(stretched);
  ASSERT_GT(nearer, kFitAcceptanceBound);
  ASSERT_LT(nearer, far);

  ASSERT_TRUE(Step({upside_down}));
  EXPECT_EQ(estimator->GetWaitingReason(), says(far));
  Step({Frontal({-6 * kDegree, 0, 0})});
  Step({});
  EXPECT_EQ(estimator->GetWaitingReason(), says(far));
  Step({stretched});
  Step({upside_down});
  EXPECT_EQ(estimator->GetWaitingReason(), says(nearer));
  EXPECT_TRUE(delivered.empty());
  estimator->SetEnable(false);
  estimator->SetEnable(true);
  EXPECT_EQ(estimator->GetWaitingReason(), "it has not looked at a face yet");
}

// The stop-motion man as the public face networks read him, picture 15 and picture 16 in turn. In
// 15 he looks down at his sheep, and the detector reads his head nodded 12 to 14 degrees, beyond
// the gate's 3. In 16 he has turned his face to the camera, his head leant aside: the mesh network
// read on the region his face held in 15 puts it within 3 degrees of level and 5 of frontal, fully
// visible (yaw 1.1, pitch 1.1 degrees, 105.995 of 106; with noise of 1 to 3 levels on both
// pictures, yaw 0.5 to 2.0 and pitch 0.3 to 1.3). The detector follows a face that moved as far
// as his from the region its own landmarks give, where the network reads him turned 6.3 to 6.7
// degrees aside, which the gate refuses; and no photograph that the build fetches reads within the
// gate as the detector follows it (the networks read a face looking at the camera nodded some 10
// degrees). So that reading of 16 is made here as it stands, the mesh network on 15's region, its
// record filled as the detector fills its records. The gate takes each of those, and a fit runs.
// The templates and the descriptor network are stand-ins, so what the fit makes of his face says
// nothing of its shape.
TEST_F(AutoFaceShapeTest, TheGateTakesTheStopMotionMansFaceWhenHeFacesTheCamera) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const nexo::test::PublicFaceDetector detector;
  aai_face_detector_context* context = detector.context();
  ASSERT_NE(context, nullptr) << detector.error();
  aai_face_info* list = aai_face_create_detector_info();
  const nexo::test::Photograph pictures[] = {nexo::test::ReadPhotograph("stop_motion/15.png"),
                                             nexo::test::ReadPhotograph("stop_motion/16.png")};
  ASSERT_GT(pictures[0].width, 0);
  ASSERT_GT(pictures[1].width, 0);
  // Picture 16 read by the mesh network on the region his face held in picture 15.
  aai_face_record turned_to_camera{};
  {
    nexo::networks::FaceFinderOptions options;
    options.detector_path = nexo::testing::publicNetworkPath("face_detection_short_range");
    options.landmark_path = nexo::testing::publicNetworkPath("face_landmark");
    nexo::networks::FaceFinder finder;
    std::string error;
    ASSERT_TRUE(finder.load(options, &error)) << error;
    const auto view = [](const nexo::test::Photograph& p) {
      return nexo::networks::FrameView::packed(nexo::networks::PixelOrder::kRgb, p.rgb.data(),
                                               p.width, p.height, p.width * 3);
    };
    std::vector<nexo::networks::FoundFace> faces;
    ASSERT_TRUE(finder.process(view(pictures[0]), &faces));
    ASSERT_EQ(faces.size(), 1u);
    nexo::networks::FoundFace face;
    ASSERT_TRUE(
        finder.mesh(view(pictures[1]), nexo::networks::regionFromMesh(faces[0].mesh), &face));
    nexo::networks::FaceBackend::fill(face, false, false, &turned_to_camera);
  }
  int taken = 0;
  for (int frame = 0; frame < 8; ++frame) {
    const nexo::test::Photograph& p = pictures[frame % 2];
    SCOPED_TRACE(frame);
    const aai_face_record* read = &turned_to_camera;
    if (frame % 2 == 0) {
      const aai_matrix image = nexo::test::RgbImage(p);
      ASSERT_EQ(aai_face_detector_process(list, &image, context), 0);
      ASSERT_EQ(list->count, 1);
      read = &list->faces[0];
    }
    const aai_face_record& record = *read;
    ScriptedFace face;
    for (int i = 0; i < 106; ++i) {
      face.points.push_back({record.points_106[2 * i], record.points_106[2 * i + 1]});
    }
    face.values.assign(record.scores_106, record.scores_106 + 106);
    face.pose = {record.yaw, record.pitch, record.roll};
    face.rect = {record.x1, record.y1, record.x2 - record.x1, record.y2 - record.y1};
    float visibility = 0;
    for (float v : face.values) visibility += v;
    const bool frontal = std::abs(record.yaw) < kFiveDegrees &&
                         std::abs(record.pitch) < kThreeDegrees && visibility > 105.0f;
    std::printf("picture %d: yaw %.2f, pitch %.2f, roll %.2f degrees, values %.3f\n",
                15 + frame % 2, record.yaw / kDegree, record.pitch / kDegree, record.roll / kDegree,
                visibility);
    EXPECT_EQ(frontal, frame % 2 == 1);
    const int posted = queue->posted;
    const FaceView view(engine.get(), {face}, {p.width, p.height});
    estimator->UpdateFaceInfos(&view);
    estimator->DoRun(nullptr, 0);
    ASSERT_EQ(queue->posted, posted + 1);
    RunQueued(*queue);
    const std::string why = estimator->GetWaitingReason();
    std::printf("  %s\n", why.c_str());
    if (frontal) ++taken;
    EXPECT_EQ(why.starts_with("no face was frontal"), taken == 0) << why;
  }
  EXPECT_EQ(taken, 4);
  aai_face_destroy_detector_info(&list);
}

TEST_F(AutoFaceShapeTest, SchedulesOneFitAtATimeForAFaceLargerThanTenSquarePixels) {
  ScriptedFace tiny = Frontal();
  tiny.rect = {300, 200, 2, 5};  // area exactly 10
  EXPECT_FALSE(Step({tiny}));
  EXPECT_FALSE(Step({}));
  tiny.rect.width = 2.01f;
  EXPECT_TRUE(Step({tiny}));
  EXPECT_EQ(queue->posted, 1);
  // One fit at a time: frames that come while one waits schedule nothing.
  estimator->DoRun(nullptr, 0);
  estimator->DoRun(nullptr, 0);
  EXPECT_EQ(queue->posted, 2);
  EXPECT_EQ(RunQueued(*queue), 1);
  estimator->DoRun(nullptr, 0);
  EXPECT_EQ(queue->posted, 3);
  // A fit dropped with the stopped thread's queue is one at a time no longer: the next frame
  // schedules one on a thread of its own. Before, the estimator never scheduled a fit again.
  estimator->StopTaskThread();
  queue->items.clear();  // as a thread's end drops what waits
  estimator->DoRun(nullptr, 0);
  EXPECT_EQ(queue->posted, 4);
  EXPECT_EQ(RunQueued(*queue), 1);
}

TEST_F(AutoFaceShapeTest, TakesTheFirstOfTheLargestFaces) {
  ScriptedFace a = Frontal({0.01f, 0.02f, 0});
  ScriptedFace b = Frontal({0.03f, 0.04f, 0});
  b.rect = a.rect;  // equal areas
  const FaceView view(engine.get(), {a, b});
  estimator->UpdateFaceInfos(&view);
  EXPECT_EQ(estimator->GetPose(), a.pose);
  b.rect.width += 1;
  const FaceView larger(engine.get(), {a, b});
  estimator->UpdateFaceInfos(&larger);
  EXPECT_EQ(estimator->GetPose(), b.pose);
}

TEST(AutoFaceShapeStrengths, AdjustmentsNineteenAndTwentyStayWithinTwoHundred) {
  const struct {
    float s19;
    float s20;
    float out19;
    float out20;
  } cases[] = {{300, -300, 100, -100}, {50, -50, 50, -50}, {0, 250, 25, 225}, {-10, -10, -10, -10}};
  for (const auto& c : cases) {
    float fitted[FitTypesNum] = {};
    for (int i = 0; i < FitTypesNum; ++i) fitted[i] = 10.0f + i;
    fitted[14] = c.s19;
    fitted[15] = c.s20;
    const auto all = AlgAutoFaceShape::SpreadStrengths(fitted);
    EXPECT_FLOAT_EQ(all[19], c.out19);
    EXPECT_FLOAT_EQ(all[20], c.out20);
    for (int i = 0; i < 14; ++i) EXPECT_EQ(all[kFitAdjustments[i]], fitted[i]);
    for (int a : {8, 14, 15, 16, 18}) EXPECT_EQ(all[a], 0.0f);
  }
}

TEST(AutoFaceShapeLoss, FitsATargetMadeFromKnownStrengths) {
  // The target is the user's face shaped by known strengths; the fit finds its way back.
  aai_face_shape_beauty_context* context = aai_create_face_shape_beauty_context(20, 20);
  ASSERT_NE(context, nullptr);
  const ScriptedFace face = Frontal({0, 0, 0.2f});
  std::vector<float> fractions;
  for (const Vec2& p : face.points) fractions.insert(fractions.end(), {p.x / 640, p.y / 480});
  float pose[3] = {0, 0, 0.2f};
  float* out = nullptr;
  ASSERT_EQ(aai_face_shape_beauty_compute_points(&out, fractions.data(), pose, 640, 480, context),
            0);
  ShapeLossContext loss;
  loss.shape_context = context;
  loss.pose = Vec3(pose[0], pose[1], pose[2]);
  loss.face_area = face.rect.width * face.rect.height;
  for (int i = 0; i < kFaceShapePointCount; ++i)
    loss.user_points.push_back({out[2 * i], out[2 * i + 1]});
  const float known[FitTypesNum] = {20,  -15, 30,  10, -20, 15,  25, 10,
                                    -10, 15,  -20, 10, 15,  -10, 20, 10};
  loss.template_points = loss.user_points;
  AlgAutoFaceShape::ShapeLossFunc(known, FitTypesNum, &loss);
  loss.template_points = loss.working_points;
  float x[FitTypesNum] = {};
  const float start = AlgAutoFaceShape::ShapeLossFunc(x, FitTypesNum, &loss);
  ASSERT_GT(start, 0.01f);
  EXPECT_EQ(AlgAutoFaceShape::ShapeLossFunc(known, FitTypesNum, &loss), 0.0f);
  const PrincipalAxisResult result = MinimisePrincipalAxis(0.003f, 200.0f, FitTypesNum, x,
                                                           &AlgAutoFaceShape::ShapeLossFunc, &loss);
  EXPECT_LE(result.minimum, start / 10) << start;
  EXPECT_FLOAT_EQ(result.minimum, AlgAutoFaceShape::ShapeLossFunc(x, FitTypesNum, &loss));
  aai_destroy_face_shape_beauty_context(&context);
}

TEST(AutoFaceShapeInit, FailsCleanlyWithoutItsFiles) {
  auto engine = AlgEngine::Create();
  engine->SetModelPath(kAlgBizAutoFaceShape, "no-such-model-directory");
  AlgAutoFaceShape estimator(engine.get());
  EXPECT_FALSE(estimator.Init([](float*, signed char*) { return 0; }));
  EXPECT_FALSE(estimator.IsInitialized());
  estimator.SetEnable(true);
  EXPECT_EQ(estimator.GetWaitingReason(),
            "the model no-such-model-directory/faceshape.tavro is missing");
  const FaceView view(engine.get(), {Frontal()});
  estimator.UpdateFaceInfos(&view);
  estimator.DoRun(nullptr, 0);  // never schedules
  EXPECT_FALSE(estimator.IsOnTaskThread());
}

TEST(AutoFaceShapeWarper, LoadsTheEstimatedStrengthsOnTheNextFrame) {
  auto queue = std::make_shared<ManualRunner::Queue>();
  FaceShapeRig rig;
  rig.engine->SetModelPath(kAlgBizAutoFaceShape, kModelDir);
  rig.engine->SetTaskRunnerFactory(
      [queue](const std::string&) { return std::make_unique<ManualRunner>(queue); });
  ASSERT_TRUE(rig.Subscribe());
  const auto warper = rig.warper();
  warper->SetAutoFaceShape(true);
  const aai_face_shape_beauty_context* context = warper->shape_context();
  int frames = 0;
  while (rig.statuses.back() != kAutoFaceShapeAccepted && frames < 20) {
    rig.Frame({Frontal()});
    RunQueued(*queue);
    ++frames;
  }
  ASSERT_EQ(rig.statuses.back(), kAutoFaceShapeAccepted);
  EXPECT_EQ(frames, 11);
  // On, then running on frames 1 and 11, then the result.
  EXPECT_EQ(rig.statuses, (std::vector<int32_t>{0, 1, 1, 2}));
  EXPECT_EQ(context->enabled[0], 0);
  rig.Frame({Frontal()});
  for (int a = 0; a < kFaceShapeAdjustmentCount; ++a) EXPECT_EQ(context->enabled[a], 1) << a;
  EXPECT_EQ(queue->posted, 11);  // done: no fit after the result
  rig.Frame({Frontal()});
  EXPECT_EQ(queue->posted, 11);
}

// Lets the test know when the first posted task has started on the real thread.
class SignallingRunner : public AlgTaskRunner {
 public:
  struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
  };
  SignallingRunner(std::unique_ptr<AlgTaskRunner> inner, std::shared_ptr<Signal> signal)
      : inner_(std::move(inner)), signal_(std::move(signal)) {}
  void Post(std::function<void()> task) override {
    inner_->Post([signal = signal_, task = std::move(task)] {
      {
        std::lock_guard lock(signal->mutex);
        signal->started = true;
      }
      signal->changed.notify_all();
      task();
    });
  }
  size_t GetPendingCount() const override { return inner_->GetPendingCount(); }
  bool IsCurrent() const override { return inner_->IsCurrent(); }

 private:
  std::unique_ptr<AlgTaskRunner> inner_;
  std::shared_ptr<Signal> signal_;
};

TEST(AutoFaceShapeThreads, DestroyingTheWarperDuringAFitIsSafe) {
  auto signal = std::make_shared<SignallingRunner::Signal>();
  auto rig = std::make_unique<FaceShapeRig>();
  rig->engine->SetModelPath(kAlgBizAutoFaceShape, kModelDir);
  rig->engine->SetTaskRunnerFactory(
      [signal, threads = ThreadAlgTaskRunnerFactory()](const std::string& name) {
        return std::make_unique<SignallingRunner>(threads(name), signal);
      });
  ASSERT_TRUE(rig->Subscribe());
  rig->warper()->SetAutoFaceShape(true);
  ASSERT_TRUE(rig->warper()->IsAutoFaceShapeOn());
  rig->Frame({Frontal()});
  {
    std::unique_lock lock(signal->mutex);
    signal->changed.wait(lock, [&] { return signal->started; });
  }
  // The fit is running on the estimator's thread while everything goes.
  rig.reset();
}

TEST(AutoFaceShapeThreads, DestroyingTheEstimatorDuringAFitIsSafe) {
  auto signal = std::make_shared<SignallingRunner::Signal>();
  auto engine = AlgEngine::Create();
  engine->SetOutRect({0, 0, 640, 480}, false);
  engine->SetModelPath(kAlgBizAutoFaceShape, kModelDir);
  engine->SetTaskRunnerFactory(
      [signal, threads = ThreadAlgTaskRunnerFactory()](const std::string& name) {
        return std::make_unique<SignallingRunner>(threads(name), signal);
      });
  auto estimator = std::make_unique<AlgAutoFaceShape>(engine.get());
  ASSERT_TRUE(estimator->Init([](float*, signed char*) { return 0; }));
  estimator->SetEnable(true);
  const FaceView view(engine.get(), {Frontal()});
  estimator->UpdateFaceInfos(&view);
  estimator->DoRun(nullptr, 0);
  {
    std::unique_lock lock(signal->mutex);
    signal->changed.wait(lock, [&] { return signal->started; });
  }
  // A new frame's faces while the fit runs do not disturb it.
  estimator->UpdateFaceInfos(&view);
  estimator.reset();
}

// What the estimator says of a face handed to its thread is what its thread made of it, however
// late that thread, below the frames' priority, comes to it: never that it has looked at no face.
// Each activation hands the nodding face over once and asks at once.
TEST(AutoFaceShapeThreads, SaysWhatItsThreadMadeOfTheFaceHandedOver) {
  auto engine = AlgEngine::Create();
  engine->SetOutRect({0, 0, 640, 480}, false);
  engine->SetModelPath(kAlgBizAutoFaceShape, kModelDir);
  AlgAutoFaceShape estimator(engine.get());
  ASSERT_TRUE(estimator.Init([](float*, signed char*) { return 0; }));
  const FaceView nodding(engine.get(), {Frontal({0, 10 * kDegree, 0})});
  for (int activation = 0; activation < 20; ++activation) {
    SCOPED_TRACE(activation);
    estimator.SetEnable(true);
    EXPECT_EQ(estimator.GetWaitingReason(), "it has not looked at a face yet");
    estimator.UpdateFaceInfos(&nodding);
    estimator.DoRun(nullptr, 0);
    EXPECT_EQ(estimator.GetWaitingReason(),
              "no face was frontal and fully visible: the last was tilted 10.0 degrees up or down "
              "(less than 3 taken)");
    estimator.SetEnable(false);
  }
}

}  // namespace
}  // namespace bellis::algorithm
