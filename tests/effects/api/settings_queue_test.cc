#include "effects/api/settings_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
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

// However many actions wait, the queue holds at most its limit, and what it drops to stay there
// leaves the last value of each parameter and the last state of each switch as they were sent.
TEST(SettingsQueue, HoldsAtMostItsLimitAndTheLastOfEachSettingWins) {
  // What the frame would end with: the last value of each parameter, the last state of each
  // switch.
  const auto last_states = [](const std::vector<BellisSettings>& taken) {
    std::map<std::string, std::string> last;
    for (const BellisSettings& s : taken) {
      const std::string setting = s.contains("param")
                                      ? "param " + std::to_string(IntegerValue(s, "param"))
                                      : "type " + std::to_string(IntegerValue(s, "type"));
      last[setting] = Describe({s}).front();
    }
    return last;
  };
  const struct Case {
    const char* what;
    std::vector<BellisSettings> pushed;
    std::map<std::string, std::string> last;
  } cases[] = {
      {"5,000 mosaic switches, then a lipstick",
       [] {
         std::vector<BellisSettings> pushed{Type(1, true), Param(8, 0.6f)};
         for (int i = 0; i < 5000; ++i) pushed.push_back(Type(16, i % 2 == 0));
         pushed.push_back(Param(8, 0.9f));
         return pushed;
       }(),
       {{"type 1", "0 on"}, {"type 16", "0 off"}, {"param 8", "1 p8=0.900000"}}},
      {"4,097 smoothing switches that end on",
       [] {
         std::vector<BellisSettings> pushed;
         for (int i = 0; i < 4097; ++i) pushed.push_back(Type(0, i % 2 == 0));
         return pushed;
       }(),
       {{"type 0", "0 on"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsQueue queue;
    for (const BellisSettings& s : c.pushed) {
      EXPECT_TRUE(queue.Push(s));
      ASSERT_LE(queue.size(), SettingsQueue::kMaxActions);
    }
    const std::vector<BellisSettings> taken = queue.Take();
    EXPECT_EQ(last_states(taken), c.last);
    // The first switch of each effect stays, so that what it made is made.
    EXPECT_EQ(Describe({taken.front()}).front(), Describe({c.pushed.front()}).front());
  }

  // A queue full of distinct settings drops its oldest, and the newest still wins.
  SettingsQueue full;
  for (size_t i = 0; i < SettingsQueue::kMaxActions; ++i) {
    EXPECT_TRUE(full.Push(Param(static_cast<int64_t>(100 + i), 0.5f)));
  }
  EXPECT_FALSE(full.Push(Param(8, 0.9f)));
  EXPECT_EQ(full.size(), SettingsQueue::kMaxActions);
  // A full queue still takes a later value of a setting that waits: it costs nothing.
  EXPECT_TRUE(full.Push(Param(8, 0.3f)));
  const std::vector<std::string> kept = Describe(full.Take());
  EXPECT_EQ(kept.front(), "1 p101=0.500000");
  EXPECT_EQ(kept.back(), "1 p8=0.300000");
  EXPECT_TRUE(full.Push(Param(1, 0.5f)));
}

TEST(CapSettings, HoldsEveryValueToItsRange) {
  constexpr float kHuge = 1e30f;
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
      {kActionFaceShape, 0, kHuge, 1},  // cut cheek: 0 to 1
      {kActionFaceShape, 0, -0.5f, 0},
      {kActionFaceShape, 3, -kHuge, -1},  // long face: -1 to 1
      {kActionFaceShape, 3, -0.25f, -0.25f},
      {kActionFaceShape, 23, 7.0f, 1},   // smile: 0 to 1
      {kActionFaceShape, 99, kHuge, 1},  // no shape: nothing moves, held anyway
      {kActionBodyShape, 0, kHuge, 1},
      {kActionBodyShape, 7, -kHuge, -1},
      {kActionBodyShape, 5, 0.3f, 0.3f},
      {kActionMakeupAlpha, 3, 50.0f, 1},  // makeup: 0 to 1
      {kActionMakeupAlpha, 3, 1e30, 1},
      {kActionMakeupAlpha, 3, -2.0f, 0},
      {kActionMakeupAlpha, 3, 0.4f, 0.4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << c.action << " type " << c.type);
    BellisSettings settings{{"action", c.action}, {"value", c.value}};
    settings[c.action == kActionBeautyParam ? "param" : "type"] = c.type;
    ASSERT_TRUE(HoldsFiniteNumbers(settings));
    CapSettings(settings);
    EXPECT_EQ(FloatValue(settings, "value"), c.capped);
  }
}

// Every float that an action reads, in each of the kinds a caller may store it as: NaN, the
// infinities and numbers beyond a float's range refuse the action; the largest float does not.
TEST(HoldsFiniteNumbers, RefusesEveryNumberThatIsNoFiniteFloat) {
  const struct {
    int64_t action;
    const char* key;
  } floats[] = {{kActionBeautyParam, "value"},   {kActionFaceShape, "value"},
                {kActionMakeupAlpha, "value"},   {kActionGreenScreen, "threshold"},
                {kActionPureColor, "threshold"}, {kActionBodyShape, "value"},
                {kActionHairColor, "red"},       {kActionHairColor, "green"},
                {kActionHairColor, "blue"}};
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    BellisSettingValue value;
    bool finite;
  } values[] = {
      {std::numeric_limits<float>::quiet_NaN(), false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {inf, false},
      {-inf, false},
      {3.5e38, false},  // a double beyond the largest float
      {-1e300, false},
      {std::numeric_limits<float>::max(), true},
      {double{std::numeric_limits<float>::lowest()}, true},
      {0.5f, true},
      {int64_t{1} << 62, true},
  };
  for (const auto& f : floats) {
    for (const auto& v : values) {
      SCOPED_TRACE(testing::Message()
                   << "action " << f.action << " " << f.key << " "
                   << std::visit([](auto x) { return testing::PrintToString(x); }, v.value));
      BellisSettings settings{{"action", f.action}, {"type", int64_t{1}}, {"param", int64_t{8}}};
      settings[f.key] = v.value;
      EXPECT_EQ(HoldsFiniteNumbers(settings), v.finite);
    }
  }
}

}  // namespace
}  // namespace bellis
