/*
 * Feeds hand-made landmarks to AlgFaceExpression and checks which expression ids come back. The
 * first two tests go without an engine: Face moves chosen points, FaceView serves them through
 * TFaceInfos, and See runs one frame, so successive See calls on one object build the history its
 * rules compare with. The other tests go through AlgEngine: registering a callback makes the
 * expression algorithm, which needs a face detector and holds a face-info subscription on it until
 * the last callback is unregistered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "scripted_faces.h"
#include "vision/detectors/alg_face_expression.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/face_infos.h"

namespace bellis::algorithm {
namespace {

using test::MakeFace;
using test::PlugScriptedDetector;

// Only the address matters: it is the owner key given with each subscription.
int kOwner;

// One face with a closed mouth, whose points the tests move.
struct Face {
  std::vector<Vec2> p;
  Vec3 pose;  // (yaw, pitch, roll)

  // Starts from the generated landmarks, then fixes the mouth and brow points so that every Face
  // begins in the same neutral state.
  Face() {
    const aai_face_record record = MakeFace();
    for (int i = 0; i < kLandmarkCount; ++i) {
      p.push_back({record.points_106[2 * i], record.points_106[2 * i + 1]});
    }
    // Points 98 and 102 end up half a pixel apart, which counts as a closed mouth. Left as
    // generated they would be about 21 pixels apart, wider than OpenMouth puts them.
    p[102] = {p[98].x + 0.5f, p[98].y};
    RaiseBrows(5);
  }
  float D(int i, int j) const { return std::hypot(p[i].x - p[j].x, p[i].y - p[j].y); }
  void CloseEyes() {
    // Each pair collapses onto one point, so its distance becomes exactly 0.
    for (auto [a, b] : {std::pair{54, 56}, {53, 57}, {60, 62}, {59, 63}}) p[a] = p[b];
  }
  void RaiseBrows(float height) {
    p[65] = p[66] = {p[72].x, p[72].y - height};
    p[69] = p[70] = {p[75].x, p[75].y - height};
  }
  // The gap is set relative to D(47, 51): were that 20 pixels, point 102 would go 12 pixels from
  // point 98. Neither 47 nor 51 moves, so the ratio is 0.6 whatever the face.
  void OpenMouth() { p[102] = {p[98].x, p[98].y + 0.6f * D(47, 51)}; }
  // Moves point `i` away from `anchor` by `factor` of their distance.
  void Stretch(int i, int anchor, float factor) {
    p[i] = {p[anchor].x + factor * (p[i].x - p[anchor].x),
            p[anchor].y + factor * (p[i].y - p[anchor].y)};
  }
};

// The least TFaceInfos that can carry one face: landmarks and pose are real, every other getter
// returns an empty answer. The points are copied into a flat x, y array, so the pointer from
// GetLandmarks is good only while the view lives.
class FaceView : public TFaceInfos {
 public:
  explicit FaceView(const Face& face) : pose_(face.pose) {
    for (const Vec2& v : face.p) points_.insert(points_.end(), {v.x, v.y});
  }
  Rect GetFaceRect(int, bool) const override { return {}; }
  const float* GetLandmarks(int) const override { return points_.data(); }
  const float* GetLandmarkValues(int) const override { return nullptr; }
  const float* GetFirstExtensionPoints(int) const override { return nullptr; }
  const float* GetSecondExtensionPoints(int) const override { return nullptr; }
  const float* GetLastTwoPoints(int) const override { return nullptr; }
  Vec3 GetEulerAngles(int) const override { return pose_; }
  int GetFaceCount() const override { return 1; }
  bool CheckAction(int) const override { return false; }
  int32_t GetFaceActions(int) const override { return 0; }
  std::vector<int32_t> GetAllFaceActions() const override { return {}; }

 private:
  std::vector<float> points_;
  Vec3 pose_;
};

// Runs one frame. The view is a local, so Evaluate has to be called here, before the view and its
// points are gone.
std::vector<int32_t> See(AlgFaceExpression& expression, const Face& face) {
  const FaceView view(face);
  expression.UpdateFaceInfos(&view);
  return expression.Evaluate();
}

bool Has(const std::vector<int32_t>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(AlgFaceExpression, EachRuleFiresOnItsOwnMeasureAndNotOnTheFirstFrame) {
  const struct {
    const char* name;
    std::function<void(Face&)> change;
    int32_t id;
  } cases[] = {
      {"eyes", [](Face& f) { f.CloseEyes(); }, 1},
      {"cheek", [](Face& f) { f.Stretch(82, 5, 2); }, 2},
      {"brows", [](Face& f) { f.RaiseBrows(10); }, 3},
      {"mouth", [](Face& f) { f.OpenMouth(); }, 4},
      {"lips", [](Face& f) { f.Stretch(93, 98, 1.6f); }, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlgFaceExpression expression(nullptr);
    Face changed;
    c.change(changed);
    // A first frame has nothing to compare with; only the open mouth, a fixed bound, shows.
    const std::vector<int32_t> first = See(expression, changed);
    // Id 4 is the one case expected on a first frame; for the other four the same changed face
    // must give an empty list.
    EXPECT_EQ(first, c.id == 4 ? std::vector<int32_t>{4} : std::vector<int32_t>{});

    // A second object is needed because the first has already taken the changed face into its
    // history.
    AlgFaceExpression fresh(nullptr);
    // Three neutral frames give the rules something to compare with and must themselves report
    // nothing.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(See(fresh, Face()).empty());
    // Comparing the whole list, not just looking for the id, also proves that the change sets off
    // no other rule.
    EXPECT_EQ(See(fresh, changed), (std::vector<int32_t>{c.id}));
  }
}

TEST(AlgFaceExpression, LongClosingsAndRaisesRepeatAtTheirPace) {
  AlgFaceExpression eyes(nullptr);
  for (int i = 0; i < 3; ++i) See(eyes, Face());
  Face closed;
  closed.CloseEyes();
  std::vector<bool> fired;
  for (int i = 0; i < 5; ++i) fired.push_back(Has(See(eyes, closed), 1));
  // Eyes held shut report on the first closed frame and then on every second one: frames 1, 3 and
  // 5.
  EXPECT_EQ(fired, (std::vector<bool>{true, false, true, false, true}));
  // An open-eyed frame right after must not report, although the closing had just fired.
  EXPECT_FALSE(Has(See(eyes, Face()), 1));

  // Brows rising steadily; a bowed head (pitch -0.5 or less) hides the event but keeps the pace.
  const struct {
    std::vector<float> pitches;
    // One flag for each pitch. In the first run the event shows on frames 1 and 4, so its pace is
    // three frames. In the second, frame 1 is hidden at exactly -0.5, yet the next event still
    // comes on frame 4, not on frame 2.
    std::vector<bool> fired;
  } runs[] = {
      {{0, 0, 0, 0, 0}, {true, false, false, true, false}},
      {{-0.5f, 0, 0, 0}, {false, false, false, true}},
      {{-0.6f, -0.6f, -0.6f, -0.6f}, {false, false, false, false}},
  };
  for (const auto& run : runs) {
    AlgFaceExpression brows(nullptr);
    for (int i = 0; i < 3; ++i) See(brows, Face());
    std::vector<bool> seen;
    float height = 5;
    for (float pitch : run.pitches) {
      // The height grows by half each frame (7.5, 11.25, 16.9 and so on), so each frame is a fresh
      // raise over the one before; a constant height would stop being a rise.
      height *= 1.5f;
      Face raised;
      raised.RaiseBrows(height);
      raised.pose = {0, pitch, 0};
      seen.push_back(Has(See(brows, raised), 3));
    }
    EXPECT_EQ(seen, run.fired);
  }
}

TEST(AlgFaceExpression, SubscribesToTheFaceDetectorWhileSubscribed) {
  // Declared before the engine, so the buffer outlives the engine and the inputs built on it.
  const std::vector<uint8_t> pixels(64 * 48 * 3);
  AlgEngine engine;
  const auto made = PlugScriptedDetector(engine);
  engine.SetFactory(kAlgBizFaceExpression, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
    return std::make_shared<AlgFaceExpression>(e);
  });
  std::vector<SharedRef<FaceExpressionData>> first;
  std::vector<SharedRef<FaceExpressionData>> second;
  auto a = MakeFunc<AlgAaiFaceExpressionFunc>(
      nullptr, &kOwner, [&first](const SharedRef<FaceExpressionData>& d) { first.push_back(d); });
  auto b = MakeFunc<AlgAaiFaceExpressionFunc>(
      nullptr, &kOwner, [&second](const SharedRef<FaceExpressionData>& d) { second.push_back(d); });
  ASSERT_TRUE(engine.RegisterFunc(a));
  ASSERT_TRUE(engine.RegisterFunc(b));
  const auto detector = engine.GetAlgorithm(kAlgBizFaceDetect);
  ASSERT_NE(detector, nullptr);
  // Nobody here asked for face info, so this subscription was made by the expression algorithm
  // itself.
  EXPECT_TRUE(detector->HasFuncOfType(kFuncFaceInfo));

  const auto frame = [&pixels, &engine] {
    engine.SetCurrentInput(SharedRef<AlgInput>(
        new AlgInputData(pixels.data(), {64, 48, 0}, 4, 0, 0, 0, 0, kFlipAxisNone, 0)));
    engine.Process(0);
  };
  frame();  // No face yet: nothing is delivered.
  EXPECT_TRUE(first.empty());
  aai_face_record face = MakeFace();
  // Closes the mouth as Face does. The open-mouth rule needs no earlier frame, so it could
  // otherwise put an id into the lists expected to be empty below.
  face.points_106[2 * 102] = face.points_106[2 * 98] + 0.5f;
  face.points_106[2 * 102 + 1] = face.points_106[2 * 98 + 1];
  (*made)->faces = {face};
  frame();
  frame();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  // Both subscribers get the same record object, not a copy each.
  EXPECT_EQ(first[1].get(), second[1].get());
  // A face that does not move is still delivered, with an empty list; only a frame without a face
  // delivers nothing.
  EXPECT_TRUE(first[1]->expressions.empty());

  engine.UnRegisterFunc(a);
  // One subscriber is left, so the algorithm and its hold on the detector must both remain.
  EXPECT_NE(engine.GetAlgorithm(kAlgBizFaceExpression), nullptr);
  EXPECT_TRUE(detector->HasFuncOfType(kFuncFaceInfo));
  engine.UnRegisterFunc(b);
  EXPECT_EQ(engine.GetAlgorithm(kAlgBizFaceExpression), nullptr);
  EXPECT_FALSE(detector->HasFuncOfType(kFuncFaceInfo));
  EXPECT_EQ(engine.GetAlgorithm(kAlgBizFaceDetect), detector);  // Kept alive.

  // A new subscription subscribes again; destroying the engine unwinds both.
  ASSERT_TRUE(engine.RegisterFunc(a));
  EXPECT_TRUE(detector->HasFuncOfType(kFuncFaceInfo));
}

TEST(AlgFaceExpression, RefusedWithoutAFaceDetector) {
  AlgEngine engine;
  // A null factory leaves the face slot with nothing to make, so the expression algorithm cannot
  // get its detector.
  engine.SetFactory(kAlgBizFaceDetect, nullptr);
  engine.SetFactory(kAlgBizFaceExpression, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
    return std::make_shared<AlgFaceExpression>(e);
  });
  auto func = MakeFunc<AlgAaiFaceExpressionFunc>(nullptr, &kOwner, nullptr);
  EXPECT_FALSE(engine.RegisterFunc(func));
  // The refused registration must not leave a half-made algorithm in the engine.
  EXPECT_EQ(engine.GetAlgorithm(kAlgBizFaceExpression), nullptr);
}

TEST(AlgFaceExpression, SubscriptionsFromAnotherThreadWhileFramesRun) {
  const std::vector<uint8_t> pixels(64 * 48 * 3);
  AlgEngine engine;
  const auto made = PlugScriptedDetector(engine);
  engine.SetFactory(kAlgBizFaceExpression, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
    return std::make_shared<AlgFaceExpression>(e);
  });
  // Makes the detector now, because the pointer behind made stays null until the factory runs. The
  // faces are then set before the second thread starts, as nothing guards that vector.
  ASSERT_NE(engine.CheckBizInit(kAlgBizFaceDetect), nullptr);
  (*made)->faces = {MakeFace()};
  // How many frames reach a callback depends on timing, so the count is never checked; the test is
  // about the two threads overlapping and the state left afterwards.
  std::atomic<int> delivered{0};
  std::atomic<bool> done{false};
  std::thread subscriber([&] {
    for (int i = 0; i < 200; ++i) {
      auto func = MakeFunc<AlgAaiFaceExpressionFunc>(
          nullptr, &kOwner, [&delivered](const SharedRef<FaceExpressionData>&) { ++delivered; });
      engine.RegisterFunc(func);
      engine.UnRegisterFunc(func);
    }
    // Set after the last unregistration, so the frame loop runs for as long as subscriptions come
    // and go.
    done = true;
  });
  while (!done) {
    engine.SetCurrentInput(SharedRef<AlgInput>(
        new AlgInputData(pixels.data(), {64, 48, 0}, 4, 0, 0, 0, 0, kFlipAxisNone, 0)));
    engine.Process(0);
  }
  subscriber.join();
  // Every registration was paired with an unregistration, so neither the algorithm nor its
  // face-info subscription may be left.
  EXPECT_EQ(engine.GetAlgorithm(kAlgBizFaceExpression), nullptr);
  EXPECT_FALSE(engine.GetAlgorithm(kAlgBizFaceDetect)->HasFuncOfType(kFuncFaceInfo));
}

}  // namespace
}  // namespace bellis::algorithm
