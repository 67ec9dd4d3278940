#include "effects/api/settings_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "effects/api/settings_actions.h"
#include "effects/api/settings_values.h"

namespace bellis {
namespace {

BellisSettings Param(int64_t param, float value) {
  return {{"action", int64_t{kActionBeautyParam}}, {"param", param}, {"value", value}};
}
BellisSettings Type(int64_t type, bool enable) {
  return {{"action", int64_t{kActionBeautyType}}, {"type", type}, {"enable", enable}};
}
BellisSettings Action(int64_t action, BellisSettings values = {}) {
  values["action"] = action;
  return values;
}

// What each queued action is, in order: the action number and, for a parameter, its value.
std::vector<std::string> Describe(const std::vector<BellisSettings>& taken) {
  std::vector<std::string> out;
  for (const BellisSettings& s : taken) {
    std::string text = std::to_string(IntegerValue(s, "action"));
    if (s.contains("param")) text += " p" + std::to_string(IntegerValue(s, "param"));
    if (s.contains("value")) text += "=" + std::to_string(FloatValue(s, "value"));
    if (s.contains("enable")) text += BoolValue(s, "enable") ? " on" : " off";
    out.push_back(text);
  }
  return out;
}

TEST(SettingsQueue, ASliderMovedForLongCostsOneAction) {
  SettingsQueue queue;
  for (int i = 0; i < 100'000; ++i) {
    queue.Push(Param(1, static_cast<float>(i % 100) / 100));
    queue.Push(Param(2, static_cast<float>(i % 10) / 10));
  }
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(Describe(queue.Take()), (std::vector<std::string>{"1 p1=0.990000", "1 p2=0.900000"}));
  EXPECT_EQ(queue.size(), 0u);
}

// A value is replaced only where nothing between the two depends on their order, and what the
// earlier one did that the later one would not undo is kept.
TEST(SettingsQueue, KeepsTheOrderThatMatters) {
  const BellisSettings green = Action(kActionGreenScreen, {{"bgImgPath", std::string("a.png")}});
  const BellisSettings cutout = Action(kActionPureColor, {{"bgImgPath", std::string("b.png")}});
  const struct Case {
    const char* what;
    std::vector<BellisSettings> pushed;
    std::vector<std::string> kept;
  } cases[] = {
      {"a switch between two values",
       {Param(8, 0.5f), Type(1, true), Param(8, 0.7f)},
       {"1 p8=0.500000", "0 on", "1 p8=0.700000"}},
      {"values of other settings between",
       {Param(8, 0.5f), Param(9, 0.1f), Action(kActionInputFlip), Param(8, 0.7f)},
       {"1 p9=0.100000", "11", "1 p8=0.700000"}},
      {"a repeated switch", {Type(1, true), Type(1, true), Type(1, true)}, {"0 on"}},
      {"a switch flicked on and off",
       {Type(1, true), Type(1, false), Type(1, true)},
       {"0 on", "0 off", "0 on"}},
      {"the green screen and the cut-out share their step",
       {green, cutout, green},
       {"12", "17", "12"}},
      {"the green screen moved alone", {green, green, green}, {"12"}},
      {"AR writing made, then switched off",
       {Action(kActionArWriting, {{"enable", true}}),
        Action(kActionArWriting, {{"enable", false}})},
       {"24 on", "24 off"}},
      {"AR writing switched off, then on",
       {Action(kActionArWriting, {{"enable", false}}),
        Action(kActionArWriting, {{"enable", true}})},
       {"24 on"}},
      {"a mosaic switched off by its strength",
       {Param(24, 0.005f), Param(24, 0.5f), Param(24, 0.4f)},
       {"1 p24=0.005000", "1 p24=0.400000"}},
      {"a package added and removed",
       {Action(kActionAddMaterial, {{"path", std::string("p")}}),
        Action(kActionRemoveMaterial, {{"path", std::string("p")}}),
        Action(kActionAddMaterial, {{"path", std::string("p")}})},
       {"6", "7", "6"}},
      {"actions that a frame skips", {Action(29), Action(-1)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsQueue queue;
    for (const BellisSettings& s : c.pushed) EXPECT_TRUE(queue.Push(s));
    EXPECT_EQ(Describe(queue.Take()), c.kept);
  }
}

TEST(SettingsQueue, HoldsAtMostItsLimit) {
  SettingsQueue queue;
  for (size_t i = 0; i < SettingsQueue::kMaxActions; ++i) {
    EXPECT_TRUE(queue.Push(Type(static_cast<int64_t>(i % 2), i % 4 < 2)));
  }
  EXPECT_FALSE(queue.Push(Param(1, 0.5f)));
  EXPECT_EQ(queue.size(), SettingsQueue::kMaxActions);
  // A full queue still takes a later value of a setting that waits: it costs nothing.
  SettingsQueue full;
  for (size_t i = 0; i + 1 < SettingsQueue::kMaxActions; ++i) {
    EXPECT_TRUE(full.Push(Type(static_cast<int64_t>(i % 2), i % 4 < 2)));
  }
  EXPECT_TRUE(full.Push(Param(2, 0.1f)));
  EXPECT_TRUE(full.Push(Param(2, 0.3f)));
  EXPECT_EQ(Describe(full.Take()).back(), "1 p2=0.300000");
  EXPECT_EQ(queue.Take().size(), SettingsQueue::kMaxActions);
  EXPECT_TRUE(queue.Push(Param(1, 0.5f)));
}

TEST(CapSettings, HoldsEveryValueToItsRange) {
  constexpr float kHuge = 1e30f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct Case {
    int64_t action;
    int64_t type;  // The param for action 1, the shape for 3 and 23.
    BellisSettingValue value;
    float capped;
  } cases[] = {
      {kActionBeautyParam, 8, 1e20f, 1},
      {kActionBeautyParam, 10, 2.0, 1},
      {kActionBeautyParam, 10, int64_t{3}, 1},
      {kActionBeautyParam, 24, -0.5f, -0.5f},
      {kActionBeautyParam, 8, nan, 0},
      {kActionFaceShape, 0, kHuge, 1},  // cut cheek: 0 to 1
      {kActionFaceShape, 0, -0.5f, 0},
      {kActionFaceShape, 3, -kHuge, -1},  // long face: -1 to 1
      {kActionFaceShape, 3, -0.25f, -0.25f},
      {kActionFaceShape, 23, 7.0f, 1},   // smile: 0 to 1
      {kActionFaceShape, 99, kHuge, 1},  // no shape: nothing moves, held anyway
      {kActionBodyShape, 0, kHuge, 1},
      {kActionBodyShape, 7, -kHuge, -1},
      {kActionBodyShape, 5, 0.3f, 0.3f},
      {kActionBodyShape, 5, nan, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << c.action << " type " << c.type);
    BellisSettings settings{{"action", c.action}, {"value", c.value}};
    settings[c.action == kActionBeautyParam ? "param" : "type"] = c.type;
    CapSettings(settings);
    EXPECT_EQ(FloatValue(settings, "value"), c.capped);
  }
}

}  // namespace
}  // namespace bellis
