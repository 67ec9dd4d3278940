#include "effects/api/settings_queue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "effects/api/beauty_type_map.h"
#include "effects/api/settings_actions.h"
#include "effects/api/settings_values.h"
#include "effects/base/log.h"
#include "effects/components/makeup_components.h"
#include "nexo/effects/bellis_engine.h"
#include "vision/faceshape/alg_face_aai.h"

namespace bellis {
namespace {

constexpr float kHighestBeautyParam = 1.0f;
constexpr float kBodyShapeLimit = 1.0f;
// The mosaic is switched off, not only weakened, by a strength from 0 up to this.
constexpr float kMosaicOff = 0.01f;
// Room for the shortest form of any double.
constexpr size_t kNumberChars = 32;

void CapValue(BellisSettings& settings, const char* key, float lowest, float highest) {
  settings[key] = std::clamp(FloatValue(settings, key), lowest, highest);
}

// Whether a stored number reads as a finite 32-bit float; whole numbers always do.
bool IsFiniteFloat(const BellisSettingValue& value) {
  return std::visit(
      [](const auto& number) {
        using V = std::decay_t<decltype(number)>;
        if constexpr (std::is_floating_point_v<V>) {
          return std::isfinite(number) &&
                 std::abs(static_cast<double>(number)) <= std::numeric_limits<float>::max();
        } else {
          return true;
        }
      },
      value);
}

// Why an output rectangle cannot be drawn as given, naming its key; empty when it can. The
// rectangle is read as whole numbers and drawn as floats that come back as ints: a number beyond
// an int, or an int whose float is not one (INT_MAX rounds up to 2^31), would be undefined there.
std::string RectRefusal(const BellisSettings& settings) {
  if (IntegerValue(settings, "action") != kActionOutRect) return {};
  constexpr double kIntEnd = 2147483648.0;  // 2^31, the first float beyond an int
  for (const char* key : {"originX", "originY", "width", "height"}) {
    const int64_t whole = IntegerValue(settings, key);
    const bool fits = whole >= std::numeric_limits<int32_t>::min() &&
                      whole <= std::numeric_limits<int32_t>::max() &&
                      static_cast<double>(static_cast<float>(whole)) < kIntEnd;
    if (fits) continue;
    return "settings action " + std::to_string(kActionOutRect) + " is refused: its \"" + key +
           "\" " + std::to_string(whole) + " is beyond the range of an output rectangle";
  }
  return {};
}

// Why a beauty-type switch names no effect or subscription, as its "type" is read by the frame;
// empty when it names one or is no such switch. It would switch nothing, and the caller would not
// learn why.
std::string BeautyTypeRefusal(const BellisSettings& settings) {
  if (IntegerValue(settings, "action") != kActionBeautyType) return {};
  const int64_t type = IntegerValue(settings, "type");
  if (IsBeautyType(type)) return {};
  return "settings action " + std::to_string(kActionBeautyType) + " is refused: its \"type\" " +
         std::to_string(type) + " is no beauty type";
}

// Why an action holds a number that is not a finite float, naming its key; empty when it holds
// none.
std::string NonFiniteRefusal(const BellisSettings& settings) {
  for (const auto& [key, value] : settings) {
    if (IsFiniteFloat(value)) continue;
    return "settings action " + std::to_string(IntegerValue(settings, "action")) +
           " is refused: its \"" + key + "\" is not a finite number";
  }
  return RectRefusal(settings);
}

// A number in its shortest form: whole numbers without a fraction.
std::string FormatNumber(double number) {
  std::array<char, kNumberChars> text;
  char* const end = std::to_chars(text.data(), text.data() + text.size(), number).ptr;
  return std::string(text.data(), end);
}

// What an action that sets one value sets, as one text; empty for an action whose effect depends
// on its order among the others.
std::string ValueOf(const BellisSettings& settings) {
  const int64_t action = IntegerValue(settings, "action");
  const auto with = [action](int64_t number) {
    return std::to_string(action) + ":" + std::to_string(number);
  };
  switch (action) {
    case kActionBeautyParam:
      return with(IntValue(settings, "param"));
    case kActionFaceShape:
    case kActionBodyShape:
    case kActionMakeupBlend:
      return with(static_cast<int>(IntegerValue(settings, "type")));
    case kActionMakeupAlpha:
      return with(static_cast<int>(IntegerValue(settings, "type"))) +
             (BoolValue(settings, "female") ? ":female" : ":male");
    case kActionBodySport:
      // A request to clear the count is an event, not a value.
      if (settings.contains("clearSportCount")) return {};
      return std::to_string(action);
    case kActionBeautyType:
    case kActionMakeup:
    case kActionAddMaterial:
    case kActionRemoveMaterial:
    case kActionPowerSaving:
      return {};
    default:
      return std::to_string(action);
  }
}

// What an action sets or switches, as one text: its value, or for an order-bound action the
// effect, makeup part or package it acts on.
std::string SettingOf(const BellisSettings& settings, const std::string& value) {
  if (!value.empty()) return value;
  const int64_t action = IntegerValue(settings, "action");
  const std::string prefix = std::to_string(action) + ":";
  switch (action) {
    case kActionBeautyType:
      return prefix + std::to_string(IntegerValue(settings, "type"));
    case kActionMakeup:
      if (IntegerValue(settings, "reset") != 0) return prefix + "reset";
      return prefix + std::to_string(IntegerValue(settings, "type"));
    case kActionAddMaterial:
    case kActionRemoveMaterial:
      // Adding and removing one package are the two states of one switch.
      return "package:" + StringValue(settings, "path");
    default:
      return prefix + (settings.contains("clearSportCount") ? "clear" : "");
  }
}

// The green screen and the colour cut-out share the background step: one replaces the other's
// step or runs beside it, so the two keep their order.
std::string GroupOf(const BellisSettings& settings) {
  const int64_t action = IntegerValue(settings, "action");
  return action == kActionGreenScreen || action == kActionPureColor ? "keyed background" : "";
}

// Whether `later`, setting the same value, leaves nothing of what `earlier` did: false where the
// earlier one makes something the later one does not (AR writing switched on, then off) or
// switches something off that a later strength does not switch on again (the mosaic).
bool Undoes(const BellisSettings& later, const BellisSettings& earlier) {
  switch (IntegerValue(earlier, "action")) {
    case kActionArWriting:
      return BoolValue(later, "enable") || !BoolValue(earlier, "enable");
    case kActionBeautyParam: {
      if (IntegerValue(earlier, "param") != BellisBeautyParamMosaic) return true;
      const float value = FloatValue(earlier, "value");
      return !(value >= 0 && value < kMosaicOff);
    }
    default:
      return true;
  }
}

}  // namespace

bool HoldsFiniteNumbers(const BellisSettings& settings) {
  const std::string refusal = NonFiniteRefusal(settings);
  if (refusal.empty()) return true;
  BELLIS_LOGW("%s", refusal.c_str());
  return false;
}

std::string RefusalOf(const BellisSettings& settings) {
  const auto found = settings.find("action");
  if (found == settings.end()) return "a settings action needs an \"action\" number";
  const std::optional<double> number = std::visit(
      [](const auto& value) -> std::optional<double> {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) {
          return static_cast<double>(value);
        } else {
          return std::nullopt;
        }
      },
      found->second);
  if (!number) return "the \"action\" of a settings action must be a number";
  // Written so that NaN is refused too.
  if (!(*number >= 0 && *number <= kLastAction && std::trunc(*number) == *number)) {
    return "settings action " + FormatNumber(*number) + " is unknown: the actions are 0 to " +
           std::to_string(kLastAction);
  }
  if (std::string why = NonFiniteRefusal(settings); !why.empty()) return why;
  return BeautyTypeRefusal(settings);
}

void CapSettings(BellisSettings& settings) {
  switch (IntegerValue(settings, "action")) {
    case kActionBeautyParam:
      // No lower bound: the mosaic's strength is negative for outside the faces.
      settings["value"] = std::min(FloatValue(settings, "value"), kHighestBeautyParam);
      return;
    case kActionMakeupAlpha:
      return CapValue(settings, "value", MakeupComponent::kLowestAlpha,
                      MakeupComponent::kHighestAlpha);
    case kActionFaceShape: {
      const algorithm::FaceShapeParamRange range =
          algorithm::FaceShapeParamRangeOf(static_cast<int>(IntegerValue(settings, "type")));
      return CapValue(settings, "value", range.lowest, range.highest);
    }
    case kActionBodyShape:
      return CapValue(settings, "value", -kBodyShapeLimit, kBodyShapeLimit);
    default:
      return;
  }
}

bool SettingsQueue::Push(BellisSettings settings) {
  const int64_t action = IntegerValue(settings, "action");
  // The frame would skip it.
  if (action < 0 || action > kLastAction) return true;
  std::string value = ValueOf(settings);
  std::string setting = SettingOf(settings, value);
  std::string group = GroupOf(settings);
  auto replaced = entries_.end();
  if (value.empty()) {
    if (!entries_.empty() && entries_.rbegin()->second.settings == settings) return true;
  } else if (const auto last = last_of_value_.find(value); last != last_of_value_.end()) {
    const auto earlier = entries_.find(last->second);
    const bool crossed =
        last->second < last_order_bound_ ||
        (!group.empty() && std::any_of(std::next(earlier), entries_.end(), [&](const auto& entry) {
          return entry.second.group == group;
        }));
    if (!crossed && Undoes(settings, earlier->second.settings)) replaced = earlier;
  }
  bool dropped_oldest = false;
  if (replaced != entries_.end()) {
    entries_.erase(replaced);
  } else if (entries_.size() >= kMaxActions) {
    DropMootActions();
    if (entries_.size() >= kMaxActions) {
      if (!warned_full_) {
        BELLIS_LOGW("%zu settings of distinct kinds wait for a frame: the oldest are dropped",
                    entries_.size());
        warned_full_ = true;
      }
      const auto oldest = entries_.begin();
      if (const auto last = last_of_value_.find(oldest->second.value);
          last != last_of_value_.end() && last->second == oldest->first) {
        last_of_value_.erase(last);
      }
      entries_.erase(oldest);
      dropped_oldest = true;
    }
  }
  const uint64_t arrival = next_++;
  if (value.empty()) {
    last_order_bound_ = arrival;
  } else {
    last_of_value_[value] = arrival;
  }
  entries_.emplace(
      arrival, Entry{std::move(settings), std::move(setting), std::move(value), std::move(group)});
  return !dropped_oldest;
}

void SettingsQueue::DropMootActions() {
  struct Span {
    uint64_t first = 0;
    const Entry* last = nullptr;
    uint64_t last_arrival = 0;
  };
  std::unordered_map<std::string, Span> spans;
  for (const auto& [arrival, entry] : entries_) {
    Span& span = spans[entry.setting];
    if (span.last == nullptr) span.first = arrival;
    span.last = &entry;
    span.last_arrival = arrival;
  }
  // Neither the last action of a setting nor the last order-bound one goes, so the arrivals that
  // last_of_value_ and last_order_bound_ hold stay in the queue.
  std::erase_if(entries_, [&spans](const auto& arrival_entry) {
    const auto& [arrival, entry] = arrival_entry;
    const Span& span = spans.at(entry.setting);
    return arrival != span.first && arrival != span.last_arrival &&
           Undoes(span.last->settings, entry.settings);
  });
}

std::vector<BellisSettings> SettingsQueue::Take() {
  std::vector<BellisSettings> taken;
  taken.reserve(entries_.size());
  for (auto& [arrival, entry] : entries_) taken.push_back(std::move(entry.settings));
  entries_.clear();
  last_of_value_.clear();
  last_order_bound_ = 0;
  warned_full_ = false;
  return taken;
}

}  // namespace bellis
