/*
 * Checks how MediaAISticker turns JSON into actions and name pairs into trigger kinds. The action
 * tests parse text into the fixture's document, hand it to ParseAction together with the fixture's
 * engine, and then look at the action's type, duration and logged lines. Where the effect over
 * time matters, the action is put on a new node, stepped with a fixed clock and judged by the
 * node's position and opacity. A log capture runs through each of these tests, so a refusal is
 * recognised by its message. The trigger test needs no engine and works from a table alone.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "effects/media/media_ai_sticker.h"
#include "effects/scene/actions.h"
#include "effects/scene/engine.h"
#include "effects/scene/node.h"
#include "log_capture.h"

namespace bellis {
namespace {

class ActionTreeTest : public testing::Test {
 protected:
  // Parses into the shared document_, so each call replaces the tree of the call before. The
  // syntax check is an EXPECT because gtest's ASSERT cannot be used in a function that returns a
  // value. A null result is a legal outcome here and is left to the caller to judge.
  SharedRef<FiniteTimeComponent> Build(const std::string& json) {
    document_.Parse(json.c_str());
    EXPECT_FALSE(document_.HasParseError()) << json;
    return MediaAISticker::ParseAction(document_, &engine_);
  }

  // Drives `action` on a fresh node at (0, 0) with opacity 255 in steps of `step` seconds.
  SharedRef<Node> Play(const SharedRef<FiniteTimeComponent>& action, int steps, float step) {
    auto node = MakeRef<Node>(&engine_);
    node->AddComponent(action);
    // The time played is steps times step: 4 steps of 0.25 make one second. The caller keeps its
    // own reference to the action and can ask it afterwards whether it is done.
    for (int i = 0; i < steps; ++i) node->Update(step);
    return node;
  }

  Engine engine_{false};
  rapidjson::Document document_;
  test::LogCapture log_;
};

// The rows also fix what the parser tolerates: a duration written as 2 or 2.0, a third number in a
// position, and an empty group. The group's key is spelled "Sequene"; the usual spelling is
// refused in the next test.
TEST_F(ActionTreeTest, BuildsEachKindFromItsKeys) {
  const struct {
    const char* json;
    TypeId type;
    float duration;
  } cases[] = {
      {R"({"action":"Delay","duration":2})", DelayComponent::GetTypeId(), 2},
      {R"({"action":"Delay","duration":2.0})", DelayComponent::GetTypeId(), 2},
      {R"({"action":"MoveBy","duration":1,"deltaPosition":[1,2,9]})", MoveByComponent::GetTypeId(),
       1},
      {R"({"action":"MoveTo","duration":1,"dstPosition":[1,2]})", MoveToComponent::GetTypeId(), 1},
      {R"({"action":"MoveFromTo","duration":1,"startPosition":[0,0],"dstPosition":[1,2]})",
       MoveFromToComponent::GetTypeId(), 1},
      {R"({"action":"FadeTo","duration":1,"opacity":10})", FadeToComponent::GetTypeId(), 1},
      {R"({"action":"FadeFromTo","duration":1,"fromOpacity":0,"toOpacity":9})",
       FadeFromToComponent::GetTypeId(), 1},
      {R"({"action":"FadeIn","duration":1})", FadeInComponent::GetTypeId(), 1},
      {R"({"action":"FadeOut","duration":1})", FadeOutComponent::GetTypeId(), 1},
      {R"({"action":"ScaleTo","duration":1,"scale":[1,2,3]})", ScaleToComponent::GetTypeId(), 1},
      {R"({"action":"ScaleBy","duration":1,"scale":[1,2,3]})", ScaleByComponent::GetTypeId(), 1},
      {R"({"action":"RotateTo","duration":1,"eulerAngle":[0,0,90]})",
       RotateToComponent::GetTypeId(), 1},
      {R"({"action":"RotateBy","duration":1,"eulerAngle":[0,0,90]})",
       RotateByComponent::GetTypeId(), 1},
      {R"({"action":"Sequene","actionList":[]})", SequenceComponent::GetTypeId(), 0},
      {R"({"action":"Spawn","actionList":[{"action":"Delay","duration":3}]})",
       SpawnComponent::GetTypeId(), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    SharedRef<FiniteTimeComponent> action = Build(c.json);
    // Must be fatal, since the lines below dereference the action.
    ASSERT_TRUE(action);
    EXPECT_TRUE(Component::IsKindOf(action.get(), c.type));
    EXPECT_EQ(action->GetEngine(), &engine_);
  }
  // Checked once after the loop: the capture is not cleared between rows, so this covers every
  // row.
  EXPECT_TRUE(log_.lines().empty());
}

// A missing key and a key of the wrong kind give different messages, both led by the action's
// name. An unknown action name fails without a line of its own; inside a Repeat it is the Repeat
// that reports the null child.
TEST_F(ActionTreeTest, RefusesMissingAndWronglyTypedKeys) {
  const struct {
    const char* json;
    const char* error;  // Empty: no line at all.
  } cases[] = {
      {R"({"action":"Sequence","actionList":[]})", ""},
      {R"({"kind":"Delay"})", "action do not exit!"},
      {R"({"action":7})", "action do not exit!"},
      {R"({"action":"MoveFromTo","duration":1,"dstPosition":[1,2]})",
       "MoveFromTo: startPosition do not exit!"},
      {R"({"action":"MoveTo","dstPosition":[1,2]})", "MoveTo: duration do not exit!"},
      {R"({"action":"Delay","duration":"2"})", "Delay: duration has the wrong kind"},
      {R"({"action":"FadeTo","duration":1,"opacity":0.5})", "FadeTo: opacity has the wrong kind"},
      {R"({"action":"MoveBy","duration":1,"deltaPosition":[1]})",
       "MoveBy: deltaPosition has the wrong kind"},
      {R"({"action":"ScaleTo","duration":1,"scale":[1,"2",3]})",
       "ScaleTo: scale has the wrong kind"},
      {R"({"action":"Repeat","actionList":[{"action":"FadeIn","duration":1},
          {"action":"FadeIn","duration":1}]})",
       "Repeat: actionNum not equal 1 actionNum:2"},
      {R"({"action":"Repeat"})", "Repeat: actionList do not exit!"},
      {R"({"action":"Repeat","actionList":[{"action":"Nope"}]})", "Repeat: subaction is null! "},
      {R"({"action":"Repeat","repeatNum":1.5,"actionList":[{"action":"FadeIn","duration":1}]})",
       "Repeat: repeatNum has the wrong kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The capture lives as long as the fixture, so lines of the previous row have to go before
    // this one is counted.
    log_.Clear();
    EXPECT_FALSE(Build(c.json));
    if (*c.error == '\0') {
      EXPECT_TRUE(log_.lines().empty());
    } else {
      // Count looks for a substring, so the table needs only the telling part of the line.
      EXPECT_EQ(log_.Count(c.error), 1);
    }
  }
}

TEST_F(ActionTreeTest, GroupSkipsChildrenThatFailAndKeepsTheOthersInOrder) {
  SharedRef<FiniteTimeComponent> action = Build(R"({"action":"Sequene","actionList":[
      {"action":"MoveBy","duration":1,"deltaPosition":[10,0]},
      {"action":"FadeTo","opacity":0},
      {"action":"MoveBy","duration":2,"deltaPosition":[0,20]}]})");
  ASSERT_TRUE(action);
  EXPECT_EQ(log_.Count("FadeTo: duration do not exit!"), 1);
  // The index is the child's place in the JSON list, counted from 0, and comes in addition to the
  // child's own message above.
  EXPECT_EQ(log_.Count("action is null! actionName:Sequene index:1"), 1);
  // The refused fade adds nothing: 1 + 2 = 3.
  EXPECT_FLOAT_EQ(action->GetDuration(), 3);

  // Under a clock of quarter seconds: the first move ends at 1 s, the second at 3 s.
  SharedRef<Node> node = Play(action, 4, 0.25f);
  EXPECT_NEAR(node->GetPosition().x, 10, 1e-4);
  EXPECT_NEAR(node->GetPosition().y, 0, 1e-4);
  // Still the starting opacity, so the dropped fade to 0 never ran.
  EXPECT_EQ(node->opacity, 255);
  for (int i = 0; i < 4; ++i) node->Update(0.25f);
  // Two seconds in, the second move has had one of its two seconds: 20 * 1/2 = 10.
  EXPECT_NEAR(node->GetPosition().y, 10, 1e-4);
  for (int i = 0; i < 4; ++i) node->Update(0.25f);
  EXPECT_NEAR(node->GetPosition().y, 20, 1e-4);
  EXPECT_TRUE(action->IsDone());
}

TEST_F(ActionTreeTest, ValuesAreNarrowedAsStored) {
  // An opacity keeps its low byte: 511 fades to 255, 256 to 0.
  SharedRef<Node> full = Play(Build(R"({"action":"FadeFromTo","duration":1,
      "fromOpacity":256,"toOpacity":511})"),
                              5, 0.25f);
  // Five steps make 1.25 s, which is past the end of the one-second fade.
  EXPECT_EQ(full->opacity, 255);
  SharedRef<Node> clear =
      Play(Build(R"({"action":"FadeTo","duration":0.5,"opacity":256})"), 2, 0.25f);
  EXPECT_EQ(clear->opacity, 0);

  // Without "repeatNum" the child repeats without end.
  SharedRef<FiniteTimeComponent> forever = Build(
      R"({"action":"Repeat","actionList":[{"action":"MoveBy","duration":1,"deltaPosition":[1,0]}]})");
  ASSERT_TRUE(forever);
  // Forty steps are 10 s, so ten rounds of one unit each; the position adds up over the rounds
  // instead of starting again.
  SharedRef<Node> node = Play(forever, 40, 0.25f);
  EXPECT_NEAR(node->GetPosition().x, 10, 1e-3);
  EXPECT_FALSE(forever->IsDone());

  SharedRef<FiniteTimeComponent> twice = Build(
      R"({"action":"Repeat","repeatNum":2,"actionList":[{"action":"MoveBy","duration":1,"deltaPosition":[1,0]}]})");
  node = Play(twice, 40, 0.25f);
  // Two rounds are over after 2 s, and the remaining 8 s move nothing.
  EXPECT_NEAR(node->GetPosition().x, 2, 1e-3);
  EXPECT_TRUE(twice->IsDone());
}

// Builds a chain of `depth` nested sequences around one delay.
std::string Nested(int depth) {
  std::string json = R"({"action":"Delay","duration":1})";
  // The delay counts as a level itself: depth 1 is the bare delay, depth 3 is two groups around
  // it.
  for (int i = 1; i < depth; ++i) json = R"({"action":"Sequene","actionList":[)" + json + "]}";
  return json;
}

TEST_F(ActionTreeTest, NestingStopsAtItsLimit) {
  SharedRef<FiniteTimeComponent> deepest = Build(Nested(MediaAISticker::kMaxActionDepth));
  ASSERT_TRUE(deepest);
  // Each group lasts as long as its one child, so the delay's second comes through to the top
  // unchanged.
  EXPECT_FLOAT_EQ(deepest->GetDuration(), 1);
  EXPECT_TRUE(log_.lines().empty());

  // One level more: the innermost delay is refused, and every group above it is left empty.
  SharedRef<FiniteTimeComponent> deeper = Build(Nested(MediaAISticker::kMaxActionDepth + 1));
  ASSERT_TRUE(deeper);
  EXPECT_FLOAT_EQ(deeper->GetDuration(), 0);
  // The limit is reported once, by the level that went too deep.
  EXPECT_EQ(log_.Count("nested deeper than 64"), 1);

  // A hostile depth costs no more than the limit.
  log_.Clear();
  EXPECT_TRUE(Build(Nested(5000)));
  EXPECT_EQ(log_.Count("nested deeper than 64"), 1);
}

// The type and name are matched as a pair and with regard to case, so a known name under the other
// type gives kTriggerNone. The log line depends on the type alone: "face" with a hand's name still
// writes it.
TEST(TriggerNames, MapPairsToKinds) {
  const struct {
    const char* type;
    const char* name;
    int32_t kind;
    bool face_line;
  } cases[] = {
      {"face", "FACE_APPEAR", kTriggerFaceAppear, true},
      {"face", "FACE_DISAPPEAR", kTriggerFaceDisappear, true},
      {"face", "MOBILE_BROW_JUMP", 6, true},
      {"gesture", "HAND_APPEAR", kTriggerHandAppear, false},
      {"gesture", "HAND_OK", 8, false},
      {"gesture", "HAND_PRAY", 26, false},
      {"gesture", "HAND_MOTION_SWIPE_DOWN", 36, false},
      {"face", "HAND_OK", kTriggerNone, true},
      {"gesture", "FACE_APPEAR", kTriggerNone, false},
      {"Gesture", "HAND_OK", kTriggerNone, false},
      {"", "", kTriggerNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.name);
    // A new capture for each row, so that the counts below start from zero.
    test::LogCapture log;
    EXPECT_EQ(MediaAISticker::GetTriggerType(c.type, c.name), c.kind);
    EXPECT_EQ(log.Count("face animation add success!"), c.face_line ? 1 : 0);
    // Together with the count above this shows that no other line was written.
    EXPECT_EQ(log.lines().size(), c.face_line ? 1u : 0u);
  }
}

}  // namespace
}  // namespace bellis
