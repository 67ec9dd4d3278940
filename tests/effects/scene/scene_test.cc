#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "effects/base/log.h"
#include "effects/scene/actions.h"
#include "effects/scene/camera.h"
#include "effects/scene/engine.h"
#include "effects/scene/material_camera.h"
#include "effects/scene/node.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace bellis {
namespace {

using nexo::test::ManualClock;

class LogLines {
 public:
  LogLines() {
    SetLogSink([this](LogLevel, const std::string& line) { lines_.push_back(line); });
  }
  ~LogLines() { SetLogSink({}); }
  bool Has(const std::string& text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

Vec4 Project(const Camera& camera, float x, float y) {
  return camera.projection * Vec4{x, y, 0, 1};
}

TEST(Camera, MapsOutputPixelsToClipSpaceWithAndWithoutFlip) {
  Camera camera;
  camera.SetOrtho(0, 1280, 0, 720);
  EXPECT_EQ(camera.viewport, (Rect{0, 0, 1280, 720}));
  const Mat4 unflipped = camera.projection;
  EXPECT_FLOAT_EQ(Project(camera, 0, 0).x, -1);
  EXPECT_FLOAT_EQ(Project(camera, 0, 0).y, -1);
  EXPECT_FLOAT_EQ(Project(camera, 1280, 720).x, 1);
  EXPECT_FLOAT_EQ(Project(camera, 1280, 720).y, 1);
  EXPECT_FLOAT_EQ((camera.projection * Vec4{0, 0, 10000, 1}).z, -1);

  camera.ApplyScale({1, -1, 1});
  EXPECT_FLOAT_EQ(Project(camera, 0, 0).y, 1);
  EXPECT_FLOAT_EQ(Project(camera, 1280, 720).y, -1);
  EXPECT_FLOAT_EQ(Project(camera, 1280, 720).x, 1);

  // Rebuilding from scratch never accumulates flips.
  camera.SetOrtho(0, 1280, 0, 720);
  EXPECT_EQ(camera.projection, unflipped);
}

TEST(MaterialCameras, MadeOnFirstRequestAndRecomputedOnChange) {
  MaterialCameras cameras;
  const Rect out{0, 0, 1280, 720};
  cameras.UpdateCameras(out, true);  // Nothing to update yet, and nothing is made.
  EXPECT_FALSE(cameras.GetCamera(4, nullptr, out, false));
  auto camera = cameras.GetCamera(0, nullptr, out, false);
  ASSERT_TRUE(camera);
  const Mat4 unflipped = camera->projection;
  EXPECT_FLOAT_EQ(Project(*camera, 1280, 720).y, 1);

  cameras.UpdateCameras(out, true);
  EXPECT_FLOAT_EQ(Project(*camera, 0, 0).y, 1);
  EXPECT_FLOAT_EQ(Project(*camera, 1280, 720).y, -1);
  cameras.UpdateCameras(out, true);  // Updating again does not flip back.
  EXPECT_FLOAT_EQ(Project(*camera, 0, 0).y, 1);
  cameras.UpdateCameras(out, false);
  EXPECT_EQ(camera->projection, unflipped);

  // A second request returns the same camera without recomputing it.
  camera->projection.m[0] = 42;
  EXPECT_EQ(cameras.GetCamera(0, nullptr, {0, 0, 10, 10}, true), camera);
  EXPECT_EQ(camera->projection.m[0], 42);
  cameras.UpdateCamera(0, {0, 0, 640, 360}, false);
  EXPECT_EQ(camera->viewport, (Rect{0, 0, 640, 360}));
  EXPECT_FLOAT_EQ(Project(*camera, 640, 360).x, 1);
}

// Records its updates and draws; a kind of itself and of Component only.
class ProbeComponent : public Component {
  BELLIS_COMPONENT_TYPE(ProbeComponent, Component)

 public:
  explicit ProbeComponent(std::vector<std::string>* draws = nullptr, std::string name = "")
      : draws_(draws), name_(std::move(name)) {}
  void Render(const RenderContext& context) override {
    if (draws_ != nullptr) draws_->push_back(name_);
    last_opacity = context.opacity;
  }
  void Update(float seconds) override { updated += seconds; }

  float updated = 0;
  float last_opacity = -1;

 protected:
  void OnEnabledChanged(bool enabled) override { changes.push_back(enabled); }

 public:
  std::vector<bool> changes;

 private:
  std::vector<std::string>* draws_;
  std::string name_;
};

class DerivedProbe : public ProbeComponent {
  BELLIS_COMPONENT_TYPE(DerivedProbe, ProbeComponent)
};

TEST(Node, KeepsChildrenInZOrderAndFindsComponentsByKind) {
  LogLines log;
  std::vector<std::string> draws;
  auto root = MakeRef<Node>(nullptr, 7);
  EXPECT_EQ(root->GetTag(), 7);
  const char* names[] = {"a", "b", "c"};
  const int z_orders[] = {5, -1, 5};
  for (int i = 0; i < 3; ++i) {
    auto child = MakeRef<Node>(nullptr);
    child->SetName(names[i]);
    child->SetLocalZOrder(z_orders[i]);
    child->AddComponent(MakeRef<ProbeComponent>(nullptr, &draws, names[i]));
    root->AddChild(child);
  }
  root->Render(Mat4::Identity());
  EXPECT_EQ(draws, (std::vector<std::string>{"b", "a", "c"}));  // Stable for equal z.

  root->GetChildByName("b")->SetLocalZOrder(9);
  draws.clear();
  root->Render(Mat4::Identity());
  EXPECT_EQ(draws, (std::vector<std::string>{"a", "c", "b"}));

  root->removeChildByName("a");
  EXPECT_EQ(root->GetChildren().size(), 2u);
  root->removeChildByName("nobody");
  EXPECT_TRUE(log.Has("removeChildByName(name = nobody): child not found!"));
  root->AddChild({});
  EXPECT_TRUE(log.Has("Assert failed: AddChild is nullptr"));
  root->AddComponent({});
  EXPECT_TRUE(log.Has("Assert failed: AddComponent is NULL"));

  auto node = MakeRef<Node>(nullptr);
  auto plain = MakeRef<ProbeComponent>(nullptr);
  auto derived = MakeRef<DerivedProbe>(nullptr);
  node->AddComponent(derived);
  node->AddComponent(plain);
  EXPECT_EQ(node->GetComponent(ProbeComponent::GetTypeId()), derived);  // Insertion order.
  EXPECT_EQ(node->GetComponent(DerivedProbe::GetTypeId()), derived);
  EXPECT_FALSE(node->GetComponent(FiniteTimeComponent::GetTypeId()));
  EXPECT_TRUE(Component::IsKindOf(plain, Component::GetTypeId()));
  EXPECT_FALSE(Component::IsKindOf(plain, DerivedProbe::GetTypeId()));
  EXPECT_FALSE(Component::IsKindOf(nullptr, Component::GetTypeId()));
  EXPECT_EQ(derived->GetOwner(), node.get());
  node->RemoveComponent(derived);
  EXPECT_EQ(derived->GetOwner(), nullptr);
  EXPECT_EQ(node->GetComponent(ProbeComponent::GetTypeId()), plain);

  plain->SetEnabled(false);
  plain->SetEnabled(false);
  plain->SetEnabled(true);
  EXPECT_EQ(plain->changes, (std::vector<bool>{false, true}));

  // A child moved to another parent leaves the first.
  auto other = MakeRef<Node>(nullptr);
  auto moved = root->GetFirstChild();
  other->AddChild(moved);
  EXPECT_EQ(moved->GetParent(), other.get());
  EXPECT_EQ(root->GetChildren().size(), 1u);
  moved->RemoveFromParent();
  EXPECT_EQ(moved->GetParent(), nullptr);
  EXPECT_TRUE(other->GetChildren().empty());
}

TEST(Node, DrawsThroughItsCameraAndOpacity) {
  auto node = MakeRef<Node>(nullptr);
  auto camera = MakeRef<Camera>(nullptr);
  camera->SetOrtho(0, 100, 0, 50);
  node->camera = camera;
  node->SetPosition({50, 25, 0});
  node->opacity = 128;
  auto child = MakeRef<Node>(nullptr);
  child->opacity = 128;
  auto probe = MakeRef<ProbeComponent>(nullptr);
  child->AddComponent(probe);
  node->AddChild(child);
  node->Render(Mat4::Identity());
  EXPECT_NEAR(probe->last_opacity, (128 / 255.0f) * (128 / 255.0f), 1e-6);
  node->SetVisible(false);
  probe->last_opacity = -1;
  node->Render(Mat4::Identity());
  EXPECT_EQ(probe->last_opacity, -1);
}

// An engine without a device still updates its scene by the clock.
class ActionTest : public testing::Test {
 protected:
  // Advances the clock by `ms` and renders one frame.
  void Frame(int64_t ms) {
    clock_.AdvanceMs(ms);
    engine_.RenderFrame();
  }
  SharedRef<Node> AddNode() {
    auto node = MakeRef<Node>(&engine_);
    engine_.GetScene()->AddChild(node);
    return node;
  }

  ManualClock clock_;
  Engine engine_{false};
};

TEST_F(ActionTest, SingleActionsReachTheirTargetsOnTime) {
  auto node = AddNode();
  node->SetPosition({10, 20, 3});
  node->opacity = 0;
  node->AddComponent(MakeRef<MoveToComponent>(&engine_, 110.0f, 220.0f, 2.0f));
  node->AddComponent(MakeRef<FadeInComponent>(&engine_, 1.0f));
  node->AddComponent(MakeRef<ScaleByComponent>(&engine_, 1.0f, 2.0f, 3.0f, 1.0f));
  node->AddComponent(MakeRef<RotateByComponent>(&engine_, Vec3{0, 0, 90}, 1.0f));
  engine_.RenderFrame();  // The first frame starts them.
  Frame(500);
  EXPECT_NEAR(node->GetPosition().x, 35, 1e-3);
  EXPECT_NEAR(node->GetPosition().y, 70, 1e-3);
  EXPECT_EQ(node->GetPosition().z, 3);
  EXPECT_NEAR(node->opacity, 128, 1);
  EXPECT_NEAR(node->GetScale().x, 1.5, 1e-5);
  EXPECT_NEAR(node->GetRotationEuler().z, 45, 1e-4);
  Frame(500);
  EXPECT_EQ(node->opacity, 255);
  EXPECT_EQ(node->GetScale(), (Vec3{2, 3, 1}));
  EXPECT_EQ(node->GetRotationEuler(), (Vec3{0, 0, 90}));
  Frame(5000);  // Well past the end: each stops at its target.
  EXPECT_EQ(node->GetPosition(), (Vec3{110, 220, 3}));
  EXPECT_EQ(node->opacity, 255);
  const Vec4 x_axis = node->GetLocalMatrix() * Vec4{1, 0, 0, 0};
  EXPECT_NEAR(x_axis.x, 0, 1e-5);
  EXPECT_NEAR(x_axis.y, 2, 1e-5);  // Rotated by 90 degrees after scaling by 2.
}

TEST_F(ActionTest, SequencesSpawnsAndRepeatsCompose) {
  auto node = AddNode();
  std::vector<SharedRef<FiniteTimeComponent>> steps = {
      MakeRef<MoveByComponent>(&engine_, 100.0f, 0.0f, 1.0f),
      MakeRef<DelayComponent>(&engine_, 1.0f),
      MakeRef<FadeFromToComponent>(&engine_, uint8_t{0}, uint8_t{200}, 2.0f),
  };
  auto sequence = MakeRef<SequenceComponent>(&engine_, steps);
  EXPECT_FLOAT_EQ(sequence->GetDuration(), 4);
  node->AddComponent(sequence);
  engine_.RenderFrame();
  Frame(1500);  // The move is over and the delay half gone.
  EXPECT_NEAR(node->GetPosition().x, 100, 1e-4);
  EXPECT_EQ(node->opacity, 255);  // The fade has not begun.
  Frame(1500);
  EXPECT_EQ(node->opacity, 100);
  Frame(1000);
  EXPECT_TRUE(sequence->IsDone());
  EXPECT_EQ(node->opacity, 200);

  auto spinner = AddNode();
  auto spin = MakeRef<RepeatComponent>(
      &engine_,
      SharedRef<FiniteTimeComponent>(MakeRef<MoveByComponent>(&engine_, 10.0f, 0.0f, 1.0f)), 3);
  auto together = MakeRef<SpawnComponent>(
      &engine_, std::vector<SharedRef<FiniteTimeComponent>>{
                    spin, MakeRef<ScaleToComponent>(&engine_, 0.5f, 4.0f, 4.0f, 1.0f)});
  EXPECT_FLOAT_EQ(together->GetDuration(), 3);
  spinner->AddComponent(together);
  engine_.RenderFrame();
  Frame(2500);  // Two rounds done, half of the third.
  EXPECT_NEAR(spinner->GetPosition().x, 25, 1e-3);
  EXPECT_EQ(spinner->GetScale(), (Vec3{4, 4, 1}));
  Frame(10000);
  EXPECT_NEAR(spinner->GetPosition().x, 30, 1e-3);
  EXPECT_TRUE(together->IsDone());

  auto forever = AddNode();
  auto endless = MakeRef<RepeatComponent>(
      &engine_,
      SharedRef<FiniteTimeComponent>(MakeRef<MoveByComponent>(&engine_, 1.0f, 0.0f, 0.5f)),
      FiniteTimeComponent::kRepeatForever);
  forever->AddComponent(endless);
  engine_.RenderFrame();
  for (int i = 0; i < 40; ++i) Frame(250);
  EXPECT_NEAR(forever->GetPosition().x, 20, 1e-3);
  EXPECT_FALSE(endless->IsDone());

  // Empty lists and zero durations end at once.
  auto empty = MakeRef<SequenceComponent>(&engine_, std::vector<SharedRef<FiniteTimeComponent>>{});
  AddNode()->AddComponent(empty);
  Frame(1);
  EXPECT_TRUE(empty->IsDone());
}

// Rounds far shorter than a frame, or a long stall, would otherwise replay millions of rounds in
// one frame; nested repeats multiply them.
TEST_F(ActionTest, RepeatsSkipTheRoundsTheyCannotReplayInOneFrame) {
  auto endless_node = AddNode();
  auto endless = MakeRef<RepeatComponent>(
      &engine_,
      SharedRef<FiniteTimeComponent>(MakeRef<MoveFromToComponent>(&engine_, 0, 0, 8, 0, 1e-7f)),
      FiniteTimeComponent::kRepeatForever);
  endless_node->AddComponent(endless);

  SharedRef<FiniteTimeComponent> nested = MakeRef<MoveByComponent>(&engine_, 1.0f, 0.0f, 1e-15f);
  for (int level = 0; level < 6; ++level) {
    nested = MakeRef<RepeatComponent>(&engine_, nested, 100);
  }
  auto nested_node = AddNode();
  nested_node->AddComponent(nested);

  engine_.RenderFrame();
  Frame(33);
  EXPECT_GE(endless_node->GetPosition().x, 0);
  EXPECT_LE(endless_node->GetPosition().x, 8);
  EXPECT_FALSE(endless->IsDone());
  EXPECT_TRUE(nested->IsDone());
  EXPECT_GE(nested_node->GetPosition().x, 1);

  // A few rounds are still played one by one, so that moves by an amount add up.
  auto few_node = AddNode();
  auto few = MakeRef<RepeatComponent>(
      &engine_,
      SharedRef<FiniteTimeComponent>(MakeRef<MoveByComponent>(&engine_, 1.0f, 0.0f, 0.001f)), 1000);
  few_node->AddComponent(few);
  Frame(1);
  Frame(2000);
  EXPECT_TRUE(few->IsDone());
  EXPECT_NEAR(few_node->GetPosition().x, 1000, 1e-2);
}

TEST_F(ActionTest, TasksRunAtTheNextFrameAndOnTheWorker) {
  std::vector<int> ran;
  engine_.PostTask([&] { ran.push_back(1); });
  engine_.PostTask([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  engine_.RenderFrame();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(engine_.PostWorkerTask([] {}));

  Engine with_worker(true);
  std::atomic<bool> worked{false};
  EXPECT_TRUE(
      with_worker.PostWorkerTask([&] { worked = with_worker.GetWorkerThread()->IsCurrent(); }));
  EXPECT_TRUE(nexo::test::WaitUntil([&] { return worked.load(); }));
  EXPECT_TRUE(with_worker.GetBizStatHelper());
  EXPECT_TRUE(with_worker.GetFileUtil());
  EXPECT_FALSE(with_worker.GetDevice());
  EXPECT_FALSE(with_worker.GetRenderTargetCache());  // Nothing to make targets with.
}

TEST(Engine, KeepsValidBusinessInformationOnly) {
  LogLines log;
  Engine engine(false);
  engine.SetBizInfo(R"({"bizsrc":"shop"})");
  EXPECT_EQ(engine.GetBizInfo(), R"({"bizsrc":"shop"})");
  engine.SetBizInfo("{broken");
  EXPECT_TRUE(log.Has("BizInfo parser error:{broken"));
  EXPECT_EQ(engine.GetBizInfo(), R"({"bizsrc":"shop"})");
  auto scene = MakeRef<Scene>(&engine);
  engine.SetScene(scene);
  EXPECT_EQ(engine.GetScene(), scene);
}

}  // namespace
}  // namespace bellis
