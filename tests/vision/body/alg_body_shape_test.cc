#include "vision/body/alg_body_shape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "body_fixture.h"
#include "vision/body/body_algorithms.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

using test::Body;
using test::kFrameHeight;
using test::kFrameWidth;
using test::Person;
using test::StandingBody;

int kComponent;

// What one subscription received on one frame.
struct Delivery {
  int body_count = -1;
  int first_index = -1;
  std::vector<TriangleShapeData> meshes;

  const TriangleShapeData* Own() const {
    if (body_count < 1 || first_index < 0 || first_index >= static_cast<int>(meshes.size())) {
      return nullptr;
    }
    return &meshes[first_index];
  }
};

// An algorithm engine with the scripted body detector and one body-shape subscription per mesh
// group, as the render component makes them.
class BodyShapeRig {
 public:
  BodyShapeRig() {
    detector_ = test::PlugScriptedBodyDetect(engine);
    for (int group = 0; group < kBodyMeshGroups; ++group) {
      funcs.push_back(MakeFunc<AlgBellisAIBodyShapeFunc>(
          nullptr, &kComponent,
          [this, group](const std::vector<TriangleShapeData>& meshes, int count, int first) {
            deliveries[group].push_back({count, first, meshes});
          }));
      funcs.back()->group_index = group;
    }
  }

  bool Subscribe() {
    bool all = true;
    for (const auto& func : funcs) all = engine.RegisterFunc(func) && all;
    return all;
  }
  std::shared_ptr<AlgBodyShape> Shape() const {
    return engine.GetAlgorithmAs<AlgBodyShape>(kAlgBizBodyShape);
  }
  test::ScriptedBodyDetect* Detector() const { return *detector_; }

  // One frame with these persons in view; returns each group's delivery of it.
  std::map<int, Delivery> Frame(const std::vector<Person>& persons) {
    if (Detector() != nullptr) Detector()->persons = persons;
    deliveries.clear();
    engine.SetCurrentInput(MakeRef<AlgInputData>(nullptr, pixels_.data(),
                                                 SSize{kFrameWidth, kFrameHeight, 0}, 4, 0, 0, 0.0f,
                                                 0, kFlipAxisNone, 0));
    engine.Process(0);
    std::map<int, Delivery> last;
    for (auto& [group, list] : deliveries) {
      EXPECT_EQ(list.size(), 1u) << "group " << group;
      if (!list.empty()) last[group] = list.back();
    }
    return last;
  }

  // The default factories are copied when an engine is made: registered first.
  AlgEngine engine{(RegisterBodyAlgorithms(), nullptr)};
  std::vector<SharedRef<AlgBellisAIBodyShapeFunc>> funcs;
  std::map<int, std::vector<Delivery>> deliveries;

 private:
  std::shared_ptr<test::ScriptedBodyDetect*> detector_;
  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(kFrameWidth * kFrameHeight * 3);
};

TEST(AlgBodyShape, LivesFromTheFirstSubscriptionToTheLastWithItsBodySubscription) {
  BodyShapeRig rig;
  ASSERT_TRUE(rig.Subscribe());
  ASSERT_NE(rig.Shape(), nullptr);
  EXPECT_TRUE(rig.Shape()->IsBodySubscribed());
  EXPECT_NE(rig.Detector(), nullptr);
  EXPECT_EQ(rig.Shape()->GetBizType(), kAlgBizBodyShape);
  EXPECT_FALSE(rig.Shape()->IsNeedImageData());
  EXPECT_FALSE(rig.Shape()->IsSupportFuncType(kFuncBodyShape | kFuncBodyDetect));

  for (const auto& func : rig.funcs) rig.engine.UnRegisterFunc(func);
  EXPECT_EQ(rig.Shape(), nullptr);
  // Its destructor dropped the body subscription, so the detector went too.
  EXPECT_EQ(rig.Detector(), nullptr);
  EXPECT_EQ(rig.engine.GetAlgorithm(kAlgBizBodyDetect), nullptr);

  // Without a body detector there is nothing to shape: the subscription is refused.
  AlgEngine lonely;
  auto func = MakeFunc<AlgBellisAIBodyShapeFunc>(nullptr, &kComponent, nullptr);
  EXPECT_FALSE(lonely.RegisterFunc(func));
  EXPECT_EQ(lonely.GetAlgorithm(kAlgBizBodyShape), nullptr);
}

TEST(AlgBodyShape, EachGroupIsShapedOnlyByItsOwnParameters) {
  const struct {
    const char* name;
    std::map<int, float> params;
    std::vector<int> shaped;
  } cases[] = {
      {"nothing set", {}, {}},
      {"all zero", {{0, 0}, {1, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}}, {}},
      {"below the threshold", {{0, 0.0000005f}, {7, -0.0000005f}}, {}},
      {"full body", {{0, 1}}, {0}},
      {"small head and long legs", {{1, 2}, {2, 2}}, {0}},
      {"thin waist", {{5, 1}}, {1}},
      {"chest", {{6, 1}}, {2}},
      {"thin arms", {{7, 1}}, {3}},
      {"a type no group uses", {{8, 5}, {-1, 5}}, {}},
      {"everything", {{0, 1}, {4, 1}, {6, 1}, {7, 1}}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyShapeRig rig;
    ASSERT_TRUE(rig.Subscribe());
    for (const auto& [type, value] : c.params) rig.Shape()->SetShapeParam(type, value);
    for (int frame = 0; frame < 2; ++frame) {
      const auto got = rig.Frame({{7, StandingBody()}});
      ASSERT_EQ(got.size(), 4u);
      for (int group = 0; group < kBodyMeshGroups; ++group) {
        SCOPED_TRACE(group);
        const Delivery& d = got.at(group);
        EXPECT_EQ(d.body_count, 1);
        EXPECT_EQ(d.first_index, group);
        ASSERT_EQ(d.meshes.size(), 4u);
        const bool shaped = std::find(c.shaped.begin(), c.shaped.end(), group) != c.shaped.end();
        EXPECT_EQ(!d.Own()->indices.empty(), shaped);
        // Nothing moves a group that is not shaped: it has no mesh at all.
        if (!shaped) {
          EXPECT_TRUE(d.Own()->positions.empty());
        }
      }
    }
  }
}

TEST(AlgBodyShape, ASmallerHeadIsDrawnTowardItsCentre) {
  BodyShapeRig rig;
  ASSERT_TRUE(rig.Subscribe());
  rig.Shape()->SetShapeParam(kBodySmallHead, 10);
  const auto got = rig.Frame({{1, StandingBody()}});
  const TriangleShapeData* mesh = got.at(0).Own();
  ASSERT_NE(mesh, nullptr);
  ASSERT_EQ(mesh->positions.size(), 800u);
  // The head's circle lies around (360, 284) with a radius near 40 pixels.
  const Vec2 head{360, 284};
  float inward = 0;
  for (size_t v = 0; v < 400; ++v) {
    const float x = mesh->texcoords[2 * v] * kFrameWidth;
    const float y = mesh->texcoords[2 * v + 1] * kFrameHeight;
    const float dx = ((mesh->positions[2 * v] + 1) / 2) * kFrameWidth - x;
    const float dy = ((mesh->positions[2 * v + 1] + 1) / 2) * kFrameHeight - y;
    const float distance = std::hypot(x - head.x, y - head.y);
    if (distance > 0 && distance < 80) {
      inward = std::max(inward, ((head.x - x) * dx + (head.y - y) * dy) / distance);
    }
    // The frame's edges stay where they are.
    if (v % 20 == 0 || v % 20 == 19) {
      EXPECT_NEAR(dx, 0, 1e-3);
    }
    if (v < 20 || v >= 380) {
      EXPECT_NEAR(dy, 0, 1e-3);
    }
  }
  EXPECT_GT(inward, 1.0f);

  // Back to 0: the next frame's meshes are empty again.
  rig.Shape()->SetShapeParam(kBodySmallHead, 0);
  EXPECT_TRUE(rig.Frame({{1, StandingBody()}}).at(0).Own()->indices.empty());
}

TEST(AlgBodyShape, WithoutABodyEverySubscriptionGetsNone) {
  BodyShapeRig rig;
  ASSERT_TRUE(rig.Subscribe());
  rig.Shape()->SetShapeParam(kBodyFullBody, 1);
  EXPECT_FALSE(rig.Frame({{1, StandingBody()}}).at(0).Own()->indices.empty());
  const auto got = rig.Frame({});
  ASSERT_EQ(got.size(), 4u);
  for (const auto& [group, d] : got) {
    EXPECT_EQ(d.body_count, 0);
    EXPECT_EQ(d.first_index, 0);
    EXPECT_TRUE(d.meshes.empty());
  }
  EXPECT_TRUE(rig.Shape()->GetKeyPoints().empty());

  // A record that counts more persons than it holds is read no further than it holds.
  auto broken = test::MakeRecord({{4, StandingBody()}});
  broken->person_count = 3;
  rig.Shape()->UpdateBodyDetectData(broken);
  EXPECT_EQ(rig.Shape()->GetBodiesUsed(), 1);
  EXPECT_EQ(rig.Shape()->GetTrackedBodyId(), 4);
}

TEST(AlgBodyShape, FollowsOnePersonByIdUntilItLeaves) {
  BodyShapeRig rig;
  ASSERT_TRUE(rig.Subscribe());
  const Body left = StandingBody().Move(-150, 0);
  const Body right = StandingBody().Move(150, 0);
  const auto nose_x = [&] { return rig.Shape()->GetKeyPoints()[1]; };

  rig.Frame({{5, left}, {9, right}});
  EXPECT_EQ(rig.Shape()->GetTrackedBodyId(), 5);
  EXPECT_EQ(rig.Shape()->GetBodiesUsed(), 1);
  EXPECT_EQ(rig.Shape()->GetKeyPoints().size(), 55u);
  EXPECT_EQ(nose_x(), 210);
  // Order changes; the same person stays.
  rig.Frame({{9, right}, {5, left}});
  EXPECT_EQ(rig.Shape()->GetTrackedBodyId(), 5);
  EXPECT_EQ(nose_x(), 210);
  // Person 5 leaves: the first person in the list is taken and followed from then on.
  rig.Frame({{9, right}, {11, left}});
  EXPECT_EQ(rig.Shape()->GetTrackedBodyId(), 9);
  EXPECT_EQ(nose_x(), 510);
  rig.Frame({{11, left}, {9, right}});
  EXPECT_EQ(rig.Shape()->GetTrackedBodyId(), 9);
  // Coordinates are truncated toward zero; the score is the detector's.
  Body fractional = right;
  fractional.points[kJointNose] = {510.9f, 300.7f};
  fractional.scores[kJointNose] = 37;
  rig.Frame({{9, fractional}});
  EXPECT_EQ(rig.Shape()->GetKeyPoints()[1], 510);
  EXPECT_EQ(rig.Shape()->GetKeyPoints()[2], 300);
  EXPECT_EQ(rig.Shape()->GetKeyPoints()[3], 37);
}

TEST(AlgBodyShape, MeshesFollowTheRenderFlip) {
  BodyShapeRig rig;
  ASSERT_TRUE(rig.Subscribe());
  rig.Shape()->SetShapeParam(kBodyFullBody, 1);
  const TriangleShapeData upright = *rig.Frame({{1, StandingBody()}}).at(0).Own();

  // Render coordinates running bottom-up: the same body, given bottom-up, gives the same mesh
  // mirrored.
  Body flipped = StandingBody();
  for (Vec2& p : flipped.points) p.y = kFrameHeight - 1 - p.y;
  BodyShapeRig other;
  ASSERT_TRUE(other.Subscribe());
  other.Shape()->SetShapeParam(kBodyFullBody, 1);
  other.engine.render_flip_y = true;
  const TriangleShapeData mirrored = *other.Frame({{1, flipped}}).at(0).Own();
  ASSERT_EQ(mirrored.positions.size(), upright.positions.size());
  for (size_t i = 1; i < upright.texcoords.size(); i += 2) {
    EXPECT_NEAR(mirrored.texcoords[i], 1 - upright.texcoords[i], 2.0 / kFrameHeight);
  }
}

}  // namespace
}  // namespace bellis::algorithm
