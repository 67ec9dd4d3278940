/*
 * Writes sticker packages into a temporary directory, runs MediaAISticker::Parse on them and
 * checks the nodes, makeups and lookup that come out. Most tests go through Load, which replaces
 * the package's material.json and parses it into a MaterialInfo that is kept from one load to the
 * next, or through Sticker, which wraps a single module and returns its node. The later tests are
 * about refusals: broken text, names and links that lead out of the directory, and sizes, counts
 * and values beyond their limits. What was refused shows in the return value, the log, the reason
 * string or the problem fields of the result.
 */
#include "effects/media/media_ai_sticker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "effects/base/file_util.h"
#include "effects/components/mask_components.h"
#include "effects/components/sticker_components.h"
#include "effects/components/trigger_components.h"
#include "effects/scene/engine.h"
#include "log_capture.h"
#include "support/files.h"
#include "vision/framework/alg_engine.h"

namespace bellis {
namespace {

constexpr float kPi = 3.14159265358979f;

class PackageTest : public testing::Test {
 protected:
  // The body runs after the member initialisers, so camera_ already exists here.
  PackageTest() { camera_->SetOrtho(0, 640, 0, 480); }

  // Writes `json` as the package's "material.json" and parses it into info_.
  bool Load(const std::string& json) {
    // Overwrites the description of an earlier load, so one test can go through several. info_ is
    // not reset here; a test that needs an empty one assigns it first.
    nexo::test::WriteText(dir_.File("material.json"), json);
    return MediaAISticker::Parse(&engine_, alg_, dir_.path().string(), info_, camera_);
  }
  // The package's one sticker.
  SharedRef<Node> Sticker(const std::string& module_body) {
    // The body is pasted behind a comma, so it must hold at least one key and no braces of its
    // own.
    EXPECT_TRUE(Load(R"({"type":"sticker","modules":[{"module":"Sticker",)" + module_body + "}]}"));
    EXPECT_TRUE(info_.root);
    // Null unless the root has exactly one child; callers assert on the result before using it.
    // The node is returned as a shared reference, so it stays usable after the next load.
    if (!info_.root || info_.root->GetChildren().size() != 1) return nullptr;
    return info_.root->GetFirstChild();
  }
  // Ends in a slash, because this is the form in which the parser joins names to the directory and
  // names the root node.
  std::string Dir() const { return dir_.path().string() + "/"; }

  // Declared before alg_ and camera_, which take its address when they are built; it is also
  // destroyed after them.
  Engine engine_{false};
  std::shared_ptr<algorithm::AlgEngine> alg_ = algorithm::AlgEngine::Create(&engine_);
  SharedRef<Camera> camera_ = MakeRef<Camera>(&engine_);
  nexo::test::TempDir dir_;
  // Carries over between loads within a test, which the failure test relies on to see that nothing
  // was written.
  MaterialInfo info_;
  // Counts add up over all loads of a test unless it calls Clear.
  test::LogCapture log_;
};

// One description with nearly every sticker key, each checked at the place where it ends up: the
// node itself, its picture component, the follow component or the animation.
TEST_F(PackageTest, StickerKeysShapeTheNode) {
  SharedRef<Node> node = Sticker(R"(
      "id":"crown", "position":[12.5,-3], "opacity":300, "rotation":-450, "scale":[2,3],
      "zorder":7, "fps":256, "blendtype":3, "images":["a.png","b/c.png"],
      "play":{"type":"times","times":2},
      "follow":{"type":"fixed_anchor","part":9},
      "animation":{"action":"FadeIn","duration":1},
      "start":{"animation":{"action":"MoveBy","duration":0.5,"deltaPosition":[1,1]}},
      "end":{"animation":{"action":"FadeOut","duration":0.25}})");
  ASSERT_TRUE(node);
  EXPECT_EQ(info_.type, kMaterialSticker);
  EXPECT_EQ(info_.root->GetName(), Dir());
  EXPECT_EQ(node->GetName(), "crown");
  // The JSON gives two numbers, and z is left at 0.
  EXPECT_EQ(node->GetPosition(), (Vec3{12.5f, -3, 0}));
  // An opacity keeps its low byte: 300 - 256 = 44.
  EXPECT_EQ(node->opacity, 44);
  // Two numbers again, which leave the z scale at 0 and not at the 1 of a node without the key.
  EXPECT_EQ(node->GetScale(), (Vec3{2, 3, 0}));
  EXPECT_EQ(node->GetLocalZOrder(), 7);
  EXPECT_EQ(node->GetEngine(), &engine_);

  auto gif = node->GetComponent<GifComponent>();
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->GetFrameRate(), 0);  // 256 keeps its low byte; rate 0 holds the first frame.
  EXPECT_EQ(gif->GetBlendType(), 3);
  EXPECT_EQ(gif->GetImages(), (std::vector<std::string>{Dir() + "a.png", Dir() + "b/c.png"}));
  EXPECT_EQ(gif->GetPlayTimes(), 2);
  // Rate 0 holds the first frame, whatever the clock says, and never divides by it.
  for (int i = 0; i < 8; ++i) gif->Update(0.5f);
  EXPECT_EQ(gif->GetCurrentFrame(), 0);
  EXPECT_FALSE(gif->IsFinished());

  auto anchor = node->GetComponent<AnchorFollowComponent>();
  ASSERT_TRUE(anchor);
  // Part 9 stands for the anchor (0, 0); the parts 3, 7 and 8 are covered by the table in the
  // follow test.
  EXPECT_EQ(anchor->GetAnchor().x, 0);
  EXPECT_EQ(anchor->GetAnchor().y, 0);
  // The description names no "fitMode", and kNone is what that gives.
  EXPECT_EQ(anchor->GetFitMode(), static_cast<int>(FitMode::kNone));
  // The action under "animation" is a component of the node itself, while those under "start" and
  // "end" show up below as the entrance and exit of the GifAnimationComponent.
  EXPECT_TRUE(node->GetComponent<FadeInComponent>());

  auto animation = node->GetComponent<GifAnimationComponent>();
  ASSERT_TRUE(animation);
  EXPECT_FLOAT_EQ(animation->GetEntranceDuration(), 0.5f);
  EXPECT_FLOAT_EQ(animation->GetExitDuration(), 0.25f);
  // No trigger: it plays at once, entering first.
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kEntrance);
  EXPECT_FALSE(node->GetComponent<TriggerComponent>());
}

// Whole turns are dropped by a remainder that keeps its sign, as % does in C++: -450 leaves -90
// and 405 leaves 45.
TEST_F(PackageTest, RotationKeepsTheRemainderWithItsSign) {
  const struct {
    int degrees;
    float expected;
  } cases[] = {{-450, -90}, {720, 0}, {405, 45}, {30, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.degrees);
    SharedRef<Node> node = Sticker(R"("id":"r","rotation":)" + std::to_string(c.degrees));
    ASSERT_TRUE(node);
    // The node is judged by its matrix, so the expected angle goes from degrees to radians first:
    // -90 becomes minus half of pi, about the z axis.
    const Mat4 expected = Mat4::Rotation({0, 0, 1}, c.expected * kPi / 180);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(node->GetLocalMatrix().m[i], expected.m[i], 1e-5);
  }
}

TEST_F(PackageTest, FollowKindsReplaceEachOther) {
  SharedRef<Node> face = Sticker(R"("id":"f","follow":{"type":"face_rig","part":3})");
  ASSERT_TRUE(face);
  ASSERT_TRUE(face->GetComponent<FaceRigFollowComponent>());
  // A face part is taken as written, unlike the hand part below.
  EXPECT_EQ(face->GetComponent<FaceRigFollowComponent>()->GetFacePart(), 3);
  // No factor is given in the description, so this is the default.
  EXPECT_FLOAT_EQ(face->GetComponent<FaceRigFollowComponent>()->GetFactor(), 1.0f);

  SharedRef<Node> hand = Sticker(R"("id":"h","follow":{"type":"hand_rig","part":3})");
  ASSERT_TRUE(hand);
  ASSERT_TRUE(hand->GetComponent<HandRigFollowComponent>());
  // The hand part is mapped, not copied: 3 in the description becomes 5 in the component.
  EXPECT_EQ(hand->GetComponent<HandRigFollowComponent>()->GetHandPart(), 5);
  EXPECT_FALSE(hand->GetComponent<FaceRigFollowComponent>());

  // Each row gives the "follow" object, the anchor expected from its part, and the fit mode. A
  // missing part gives the middle (0.5, 0.5), and a missing fit mode gives 5.
  const struct {
    const char* body;
    float x, y;
    int fit;
  } anchors[] = {
      {R"({"type":"fixed_anchor"})", 0.5f, 0.5f, 5},
      {R"({"type":"fixed_anchor","part":3,"fitMode":1})", 1.0f, 1.0f, 1},
      {R"({"type":"fixed_anchor","part":8})", 0.5f, 1.0f, 5},
      {R"({"type":"fixed_anchor","part":263})", 0.5f, 0.0f, 5},  // Stored in one byte: 7 + 256.
      {R"({"type":"fixed_anchor","part":-1})", 0.5f, 0.5f, 5},   // Not a uint: the default.
  };
  for (const auto& a : anchors) {
    SCOPED_TRACE(a.body);
    SharedRef<Node> node = Sticker(std::string(R"("id":"a","follow":)") + a.body);
    ASSERT_TRUE(node);
    auto anchor = node->GetComponent<AnchorFollowComponent>();
    ASSERT_TRUE(anchor);
    // Exact comparison is fine here, as 0, 0.5 and 1 have exact float values.
    EXPECT_EQ(anchor->GetAnchor().x, a.x);
    EXPECT_EQ(anchor->GetAnchor().y, a.y);
    EXPECT_EQ(anchor->GetFitMode(), a.fit);
  }
}

TEST_F(PackageTest, TriggersHoldTheStickerUntilTheyFire) {
  SharedRef<Node> waiting =
      Sticker(R"("id":"w","trigger":{"triggerType":"face","triggerName":"FACE_APPEAR"})");
  ASSERT_TRUE(waiting);
  auto triggers = waiting->GetComponent<TriggerComponent>();
  ASSERT_TRUE(triggers);
  ASSERT_EQ(triggers->GetTriggerCount(), 1u);
  EXPECT_EQ(triggers->GetTrigger(0)->GetKind(), kTriggerFaceAppear);
  // With a trigger the animation waits in kIdle and the node is hidden; both have to hold until
  // the trigger fires.
  EXPECT_EQ(waiting->GetComponent<GifAnimationComponent>()->GetPhase(),
            GifAnimationComponent::Phase::kIdle);
  EXPECT_FALSE(waiting->IsVisible());
  // Fired by hand, so no face detection has to run for the sticker to appear.
  triggers->OnTriggerFired(*triggers->GetTrigger(0));
  EXPECT_TRUE(waiting->IsVisible());
  EXPECT_EQ(log_.Count("Add Trigger triggerType:face triggerName:FACE_APPEAR"), 1);

  // An unknown gesture is no trigger: the sticker plays at once.
  SharedRef<Node> unknown =
      Sticker(R"("id":"u","trigger":{"triggerType":"gesture","triggerName":"HAND_WAVE"})");
  ASSERT_TRUE(unknown);
  // A name that maps to no kind must not leave an empty TriggerComponent behind, or the sticker
  // would wait for something that cannot fire.
  EXPECT_FALSE(unknown->GetComponent<TriggerComponent>());
  EXPECT_NE(unknown->GetComponent<GifAnimationComponent>()->GetPhase(),
            GifAnimationComponent::Phase::kIdle);
  EXPECT_TRUE(unknown->IsVisible());

  // "start" adds a trigger only where there is none yet.
  SharedRef<Node> both = Sticker(R"("id":"b",
      "trigger":{"triggerType":"gesture","triggerName":"HAND_OK"},
      "start":{"actionType":"gesture","action":"HAND_HEART"})");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->GetComponent<TriggerComponent>()->GetTriggerCount(), 1u);
  // Kind 8 is HAND_OK, so the one trigger left is that of "trigger" and not the one from "start".
  EXPECT_EQ(both->GetComponent<TriggerComponent>()->GetTrigger(0)->GetKind(), 8);
  // The second trigger is turned away with a line in the log. The capture has run since the start
  // of the test, so the count also shows that the loads before it wrote none.
  EXPECT_EQ(log_.Count("EntranceAction add failed!"), 1);
  EXPECT_FALSE(both->IsVisible());

  // A "start" that names no trigger starts the sticker beside its trigger.
  SharedRef<Node> started = Sticker(R"("id":"s",
      "trigger":{"triggerType":"face","triggerName":"FACE_APPEAR"},
      "start":{"actionType":"gesture","action":"HAND_WAVE"})");
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->GetComponent<TriggerComponent>());
  // Visible at once although its trigger has not fired.
  EXPECT_TRUE(started->IsVisible());
}

// The value counts and not just the presence of the key: 1 gives the sticker a mask, 0 leaves it
// without one.
TEST_F(PackageTest, SegmentAddsAndRemovesTheMask) {
  SharedRef<Node> node = Sticker(R"("id":"s","segment":1)");
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->GetComponent<SegmentMaskComponent>());
  node = Sticker(R"("id":"s","segment":0)");
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->GetComponent<SegmentMaskComponent>());
}

// The number after the dot picks the makeup part, and the whole suffix has to be a number from 0
// to 10. Both ends of that range are in the list. A sticker's suffix does not matter, and modules
// that are unknown, have no text as their name or are no objects are passed over.
TEST_F(PackageTest, ModuleNamesPickKindAndMakeupPart) {
  EXPECT_TRUE(Load(R"({"type":"effect","modules":[
      {"module":"BeautyMakeup"}, {"module":"BeautyMakeup.11"}, {"module":"BeautyMakeup.x"},
      {"module":"BeautyMakeup.1x"}, {"module":"BeautyMakeup.-1"},
      {"module":"BeautyMakeup.0","images":["lip.png"],"fps":20,"blendType":2,
       "womanMakeupAlpha":0.75,"manMakeupAlpha":0.25},
      {"module":"BeautyMakeup.10"},
      {"module":"Sticker.2","id":"two"}, {"module":"Mystery.1"}, {"module":5}, 17]})"));
  EXPECT_EQ(info_.type, kMaterialEffect);
  // The five are the bare name and the suffixes 11, x, 1x and -1.
  EXPECT_EQ(log_.Count("MediaAI Resource Error: can't find makeup submodule!"), 5);
  ASSERT_EQ(info_.makeups.size(), 2u);
  // Makeups are stored in the order of the description; the index is not the part, as the second
  // entry with part 10 shows.
  const MaterialMakeupInfo& lip = info_.makeups[0];
  EXPECT_EQ(lip.part, 0);
  ASSERT_TRUE(lip.component);
  EXPECT_EQ(lip.component->GetImages(), std::vector<std::string>{Dir() + "lip.png"});
  EXPECT_EQ(lip.component->GetFrameRate(), 20);
  EXPECT_EQ(lip.blendType, 2);
  EXPECT_FLOAT_EQ(lip.womanMakeupAlpha, 0.75f);
  EXPECT_FLOAT_EQ(lip.manMakeupAlpha, 0.25f);
  EXPECT_EQ(info_.makeups[1].part, 10);
  EXPECT_FALSE(info_.makeups[1].component);  // No images, no component; the entry stays.
  // Makeups go into info_.makeups and make no node, so the sticker is the only child.
  ASSERT_EQ(info_.root->GetChildren().size(), 1u);
  EXPECT_EQ(info_.root->GetFirstChild()->GetName(), "two");

  // Only unknown modules: still a package.
  EXPECT_TRUE(Load(R"({"type":"filter","modules":[{"module":"Mystery"}]})"));
  // Parsing again into the same info_ leaves no node of the first package under the root.
  EXPECT_TRUE(info_.root->GetChildren().empty());
}

TEST_F(PackageTest, ColorFilterJoinsItsPathToTheDirectory) {
  EXPECT_TRUE(Load(R"({"type":"filter","modules":[
      {"module":"ColorFilter","id":"a","path":"one.png","intensity":0.5},
      {"module":"ColorFilter","id":"b","path":"two.png"}]})"));
  EXPECT_EQ(info_.type, kMaterialFilter);
  // Both modules name a picture, and the later one wins.
  EXPECT_EQ(info_.lutPath, Dir() + "two.png");
  // The second module has no intensity, and the value still reads 0.5.
  EXPECT_FLOAT_EQ(info_.lutIntensity, 0.5f);

  // A module without a name it can take names no lookup: the directory itself is never taken for
  // one, and a later such module leaves no earlier lookup joined twice.
  const struct {
    const char* modules;
    const char* problem;
  } nameless[] = {
      {R"({"module":"ColorFilter","id":"a"})", "its lookup names no picture"},
      {R"({"module":"ColorFilter","id":"a","path":""})",
       "its lookup was refused: its name is empty"},
      {R"({"module":"ColorFilter","id":"a","path":["one.png"]})",
       R"(its lookup's "path" is not text)"},
      {R"({"module":"ColorFilter","id":"a","path":"one.png\u0000"})",
       "its lookup was refused: its name holds a NUL character"},
      {R"({"module":"ColorFilter","id":"a","path":"one.png"},{"module":"ColorFilter","id":"b"})",
       "its lookup names no picture"},
  };
  for (const auto& c : nameless) {
    SCOPED_TRACE(c.modules);
    // Each row starts with an empty result, so a path found below can only come from its own load.
    info_ = {};
    EXPECT_TRUE(Load(std::string(R"({"type":"filter","modules":[)") + c.modules + "]}"));
    // In the last row this also covers a good name followed by a module without one: the earlier
    // path does not survive.
    EXPECT_EQ(info_.lutPath, "");
    EXPECT_EQ(info_.lutProblem, c.problem);
  }
}

TEST_F(PackageTest, FailuresLeaveTheDescriptionAlone) {
  // A mark to tell whether a failed parse has written to the result.
  info_.type = 9;
  // An empty directory fails without a line, while a directory that does not exist is reported
  // with the full path of the file it lacks.
  EXPECT_FALSE(MediaAISticker::Parse(&engine_, alg_, "", info_, camera_));
  EXPECT_TRUE(log_.lines().empty());

  EXPECT_FALSE(MediaAISticker::Parse(&engine_, alg_, dir_.File("absent"), info_, camera_));
  EXPECT_EQ(log_.Count("MediaAISticker file empty:" + dir_.File("absent") + "/material.json"), 1);

  // A cut-off object, two roots that are valid JSON but no objects, and text behind the object.
  // All of them end in the same message.
  const char* broken[] = {"{\"type\":", "[1,2]", "\"text\"", "{\"type\":\"sticker\"} trailing"};
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    log_.Clear();
    EXPECT_FALSE(Load(text));
    EXPECT_EQ(log_.Count("MediaAISticker parser error:"), 1);
  }
  // Still the mark from above: none of these failures has touched the type or made a root.
  EXPECT_EQ(info_.type, 9);
  EXPECT_FALSE(info_.root);

  // An empty module list fails after the type is taken.
  log_.Clear();
  EXPECT_FALSE(Load(R"({"type":"sticker","modules":[]})"));
  EXPECT_EQ(log_.Count("MediaAI sticker is empty!"), 1);
  EXPECT_EQ(info_.type, kMaterialSticker);
  EXPECT_FALSE(info_.root);
  // The list has to be an array; an object in its place, or no key at all, fails as well.
  EXPECT_FALSE(Load(R"({"type":"sticker","modules":{"module":"Sticker"}})"));
  EXPECT_FALSE(Load(R"({"type":"sticker"})"));
}

TEST_F(PackageTest, NamesThatLeaveThePackageAreSkipped) {
  // One character above the limit, so the length alone rules it out.
  const std::string long_name(MediaAISticker::kMaxNameLength + 1, 'a');
  const std::string json = R"({"type":"sticker","modules":[
      {"module":"Sticker","id":"s","images":["ok.png","../up.png","/etc/passwd","a/../../b.png",
        "..", "sub/ok..png", 5, ")" +
                           long_name + R"(", "x\u0000y.png"]},
      {"module":"BeautyMakeup.3","images":["../lip.png","/abs.png"]},
      {"module":"ColorFilter","id":"c","path":"../../lut.png"}]})";
  // The parse still succeeds, since a refused name costs only itself and not its module or the
  // package.
  ASSERT_TRUE(Load(json));
  auto gif = info_.root->GetFirstChild()->GetComponent<GifComponent>();
  // The files need not exist for their names to be taken. Dots inside a name, as in "sub/ok..png",
  // are no way up; only a whole part that reads ".." is.
  EXPECT_EQ(gif->GetImages(), (std::vector<std::string>{Dir() + "ok.png", Dir() + "sub/ok..png"}));
  ASSERT_EQ(info_.makeups.size(), 1u);
  EXPECT_FALSE(info_.makeups[0].component);
  EXPECT_EQ(info_.lutPath, "");

  // The check works on the text alone. "a/.." is refused although it would lead back to the
  // package itself, and an empty name is refused too.
  const struct {
    const char* name;
    bool inside;
  } names[] = {{"a.png", true},   {"a/b/c.png", true}, {"..a", true},     {"a..", true},
               {"", false},       {"..", false},       {"../a", false},   {"a/..", false},
               {"a/../b", false}, {"/a", false},       {"a//../b", false}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(MediaAISticker::IsNameInsidePackage(n.name), n.inside);
  }
}

TEST_F(PackageTest, LinksThatLeaveThePackageAreSkipped) {
  namespace fs = std::filesystem;
  // Stands for a place the package has no business with; it is removed again when the test ends.
  const nexo::test::TempDir outside;
  nexo::test::WriteText(outside.File("secret.png"), "x");
  nexo::test::WriteText(dir_.File("own.png"), "x");
  fs::create_symlink(outside.File("secret.png"), dir_.File("out.png"));
  // A link to a directory, so the name "elsewhere/secret.png" leaves the package by a middle part
  // and not by its last.
  fs::create_symlink(outside.path(), dir_.File("elsewhere"));
  fs::create_symlink("own.png", dir_.File("alias.png"));
  ASSERT_TRUE(Load(R"({"type":"sticker","modules":[
      {"module":"Sticker","id":"s","images":["own.png","out.png","elsewhere/secret.png",
        "alias.png","later.png"]},
      {"module":"BeautyMakeup.2","images":["out.png"]},
      {"module":"ColorFilter","id":"c","path":"elsewhere/secret.png"}]})"));
  auto gif = info_.root->GetFirstChild()->GetComponent<GifComponent>();
  // A link that stays inside is kept under its own name and not replaced by its target. The name
  // "later.png" has no file yet and is taken as well.
  EXPECT_EQ(gif->GetImages(), (std::vector<std::string>{Dir() + "own.png", Dir() + "alias.png",
                                                        Dir() + "later.png"}));
  ASSERT_EQ(info_.makeups.size(), 1u);
  EXPECT_FALSE(info_.makeups[0].component);
  EXPECT_EQ(info_.lutPath, "");
  // Two images of the sticker and one of the makeup; the lookup's refusal is not among these
  // lines.
  EXPECT_EQ(log_.Count("skips image outside the package"), 3);
  EXPECT_EQ(info_.makeups[0].problem,
            "its makeup's pictures were refused: out.png is a link out of the package");

  // A description that is itself a link out of the package is never read.
  const std::string sticker = R"({"type":"sticker","modules":[{"module":"Sticker","id":"s"}]})";
  nexo::test::WriteText(outside.File("material.json"), sticker);
  // A third directory, because the package under test needs its material.json to be the link
  // itself.
  const nexo::test::TempDir linked;
  fs::create_symlink(outside.File("material.json"), linked.File("material.json"));
  MaterialInfo info;
  std::string why;
  EXPECT_FALSE(MediaAISticker::Parse(&engine_, alg_, linked.path().string(), info, camera_, &why));
  // The last argument of Parse is optional and receives the reason in words.
  EXPECT_EQ(why, "its material.json is a link out of the package");
  EXPECT_FALSE(info.root);
}

// A name that the file system refuses is refused with its reason, not taken for a link that leads
// out of the package.
TEST_F(PackageTest, NamesTheFileSystemRefusesAreRefusedWithItsReason) {
  MaterialInfo info;
  std::string why;
  // A single path component of 5000 characters is more than common file systems allow, so the
  // system's own error text ends up in the reason.
  EXPECT_FALSE(MediaAISticker::Parse(&engine_, alg_, dir_.File(std::string(5000, 'p')), info,
                                     camera_, &why));
  EXPECT_EQ(why, "its material.json: File name too long");
  EXPECT_FALSE(info.root);

  // Chosen to lie between two limits: below the package's 1024 characters, so its own check lets
  // it through, but above the 255 bytes that common Linux file systems allow for one name.
  const std::string long_name(300, 'n');
  ASSERT_TRUE(Load(R"({"type":"sticker","modules":[{"module":"BeautyMakeup.2","images":[")" +
                   long_name + R"("]}]})"));
  ASSERT_EQ(info_.makeups.size(), 1u);
  EXPECT_EQ(info_.makeups[0].problem,
            "its makeup's pictures were refused: " + long_name + ": File name too long");

  // A lookup too; a name beyond the package's limit is refused by its length.
  const struct {
    // The three rows are refused at different points: by the file system, by the package's limit
    // on length, and by the text of the name.
    std::string name;
    std::string problem;
  } lookups[] = {
      {long_name, "its lookup was refused: " + long_name + ": File name too long"},
      {std::string(5000, 'n'), "its lookup was refused: its name is longer than 1024 characters"},
      {"../lut.png", "its lookup was refused: ../lut.png names a place out of the package"},
  };
  for (const auto& [name, problem] : lookups) {
    info_ = {};
    ASSERT_TRUE(
        Load(R"({"type":"filter","modules":[{"module":"ColorFilter","path":")" + name + R"("}]})"));
    EXPECT_EQ(info_.lutProblem, problem);
  }
}

TEST_F(PackageTest, ADescriptionAboveTheLimitIsRefused) {
  const std::string json = R"({"type":"sticker","modules":[{"module":"Sticker","id":"s"}]})";
  // Spaces after the object are valid JSON, so only the size can be the reason to refuse. The
  // total comes to the limit plus one byte.
  nexo::test::WriteText(dir_.File("material.json"),
                        json + std::string(FileUtil::kMaxTextBytes - json.size() + 1, ' '));
  std::string why;
  EXPECT_FALSE(MediaAISticker::Parse(&engine_, alg_, dir_.path().string(), info_, camera_, &why));
  EXPECT_EQ(why, "its material.json is larger than the limit of 4 MiB");
  EXPECT_EQ(log_.Count("larger than the limit of 4194304 bytes"), 1);
  EXPECT_FALSE(info_.root);
  // Exactly at the limit the same description loads.
  EXPECT_TRUE(Load(json + std::string(FileUtil::kMaxTextBytes - json.size(), ' ')));
}

TEST_F(PackageTest, ADescriptionOfTooManyModulesIsRefused) {
  auto modules = [](size_t count) {
    std::string json = R"({"type":"sticker","modules":[)";
    for (size_t i = 0; i < count; ++i) json += R"({"module":"Sticker","id":"s"},)";
    // Overwrites the comma behind the last module with the closing bracket, so count has to be at
    // least 1.
    json.back() = ']';
    return json + "}";
  };
  nexo::test::WriteText(dir_.File("material.json"), modules(MediaAISticker::kMaxModules + 1));
  std::string why;
  EXPECT_FALSE(MediaAISticker::Parse(&engine_, alg_, dir_.path().string(), info_, camera_, &why));
  EXPECT_EQ(why, "its material.json lists more than the limit of 256 modules");
  EXPECT_FALSE(info_.root);
  // The limit itself is allowed, and every one of the modules becomes a node.
  ASSERT_TRUE(Load(modules(MediaAISticker::kMaxModules)));
  EXPECT_EQ(info_.root->GetChildren().size(), MediaAISticker::kMaxModules);
}

TEST_F(PackageTest, HostileValuesAreIgnoredWithoutHarm) {
  // Every key with a value of another kind, short arrays, and numbers out of range.
  SharedRef<Node> node = Sticker(R"(
      "id":5, "position":[1], "opacity":"x", "rotation":1e30, "scale":{"x":1}, "zorder":4294967296,
      "fps":-1, "blendtype":[], "segment":"1", "images":"a.png", "play":[], "follow":"face_rig",
      "trigger":{"triggerType":3,"triggerName":null}, "animation":[1,2],
      "start":{"actionType":"face","action":"FACE_APPEAR","animation":"MoveBy"},
      "end":{"animation":{"action":"Repeat","repeatNum":3000000000,"actionList":[{}]}})");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->GetName(), "");
  // A position of one number is too short and is ignored as a whole; its first number is not used
  // either.
  EXPECT_EQ(node->GetPosition(), (Vec3{0, 0, 0}));
  EXPECT_EQ(node->opacity, 255);
  EXPECT_EQ(node->GetScale(), (Vec3{1, 1, 1}));
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold, and the order stays at its
  // default.
  EXPECT_EQ(node->GetLocalZOrder(), 0);
  EXPECT_EQ(node->GetComponent<GifComponent>()->GetFrameRate(), 255);  // -1 in one byte.
  EXPECT_TRUE(node->GetComponent<GifComponent>()->GetImages().empty());
  // The text "1" does not count as the number 1.
  EXPECT_FALSE(node->GetComponent<SegmentMaskComponent>());
  EXPECT_FALSE(node->GetComponent<FaceRigFollowComponent>());
  ASSERT_TRUE(node->GetComponent<TriggerComponent>());  // From "start".
  // The entrance's animation is text and no object. The trigger beside it in "start" is taken all
  // the same.
  EXPECT_EQ(log_.Count("EntranceAction add failed!"), 1);
  // The Repeat's only child has no "action", so there is no action to leave with.
  EXPECT_EQ(log_.Count("ExitAction add failed!"), 1);

  // A hostile nesting depth of the file itself: read without recursion, and its one module is
  // no object.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(Load(R"({"type":"sticker","modules":[)" + deep + "]}"));
  EXPECT_TRUE(info_.root->GetChildren().empty());
  // The brackets are never closed, so this is a syntax error, and it has to come back as a plain
  // false even at this depth.
  EXPECT_FALSE(Load(R"({"type":"sticker","modules":)" + std::string(100000, '[') + "}"));
}

}  // namespace
}  // namespace bellis
