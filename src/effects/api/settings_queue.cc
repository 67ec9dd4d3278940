#include "effects/api/settings_queue.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/string_format.h"
#include "effects/api/beauty_type_map.h"
#include "effects/api/settings_actions.h"
#include "effects/api/settings_values.h"
#include "effects/base/log.h"
#include "effects/components/makeup_components.h"
#include "nexo/effects/bellis_engine.h"
#include "vision/body/body_shape_engine.h"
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

// The kinds of value that the actions read their keys as. A number is read by the accessors of
// settings_values.h; a flag is a number read as "not 0", or a boolean; a text is a path; texts
// are a list of paths; any is a key whose presence alone counts.
enum class Kind { kNone, kNumber, kFlag, kText, kTexts, kAny };

struct ReadKey {
  const char* key = nullptr;
  Kind kind = Kind::kNone;
};

// The most keys that one action reads (the makeup's).
constexpr size_t kMostKeys = 6;
using ActionKeys = std::array<ReadKey, kMostKeys>;

constexpr ReadKey Number(const char* key) { return {key, Kind::kNumber}; }
constexpr ReadKey Flag(const char* key) { return {key, Kind::kFlag}; }
constexpr ReadKey Text(const char* key) { return {key, Kind::kText}; }

// The keys each action reads, by its number, and the kind of each.
constexpr std::array<ActionKeys, kLastAction + 1> kReadKeys = {{
    {Number("type"), Flag("enable"), Number("mode")},  // 0
    {Number("param"), Number("value")},                // 1
    {Text("path")},                                    // 2
    {Number("type"), Number("value")},                 // 3
    {Flag("reset"), Number("type"), ReadKey{"path", Kind::kTexts}, Number("blend"), Number("fps"),
     Flag("showFaceLine")},                             // 4
    {Number("type"), Flag("female"), Number("value")},  // 5
    {Text("path")},                                     // 6
    {Text("path")},                                     // 7
    {Flag("show")},                                     // 8
    {Flag("show")},                                     // 9
    {Number("type"), Number("blend")},                  // 10
    {Number("flip")},                                   // 11
    {Text("bgImgPath"), Flag("blueEnabled"), Number("threshold"), Flag("autoThreshold"),
     Number("backgroundProcessType")},                                          // 12
    {Number("foregroundPadding")},                                              // 13
    {Flag("enable")},                                                           // 14
    {Number("originX"), Number("originY"), Number("width"), Number("height")},  // 15
    {Number("originX"), Number("originY"), Number("width"), Number("height")},  // 16
    {Text("bgImgPath"), Number("colorType"), Number("threshold")},              // 17
    {Flag("renderFlipY"), Flag("faceInfoFlipY")},                               // 18
    {Flag("show")},                                                             // 19
    {Flag("show")},                                                             // 20
    {Number("backgroundProcessType")},                                          // 21
    {Number("performanceMode")},                                                // 22
    {Number("type"), Number("value")},                                          // 23
    {Flag("enable"), Number("mode")},                                           // 24
    {Flag("show")},                                                             // 25
    {Number("red"), Number("green"), Number("blue")},                           // 26
    {Text("bgImgPath"), Flag("flipX"), Flag("flipY")},                          // 27
    {Number("bodyDetectSportType"), ReadKey{"clearSportCount", Kind::kAny}},    // 28
}};

// The keys without which an action would set a value of 0 or switch off what it names, which
// undoes what the caller set: an effect's switch, a parameter's or shape's strength, a makeup
// part's strength, the hair's colour.
std::vector<const char*> NeededKeysOf(int64_t action) {
  switch (action) {
    case kActionBeautyType:
      return {"type", "enable"};
    case kActionBeautyParam:
      return {"param", "value"};
    case kActionFaceShape:
    case kActionMakeupAlpha:
    case kActionBodyShape:
      return {"type", "value"};
    case kActionHairColor:
      return {"red", "green", "blue"};
    default:
      return {};
  }
}

// Why an action lacks a key it needs, naming it; empty when it lacks none.
std::string MissingKeyRefusal(const BellisSettings& settings) {
  const int64_t action = IntegerValue(settings, "action");
  for (const char* key : NeededKeysOf(action)) {
    if (settings.contains(key)) continue;
    return "settings action " + std::to_string(action) + " is refused: it has no \"" + key + "\"";
  }
  return {};
}

// The longest part of a caller's text that a refusal quotes.
constexpr size_t kQuotedChars = 40;

// A caller's text as a refusal quotes it: in quotes, shown as outside text is, cut after
// kQuotedChars.
std::string Quoted(const std::string& text) {
  size_t shown = std::min(text.size(), kQuotedChars);
  // Not within a character of several bytes.
  while (shown < text.size() && shown > 0 &&
         (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) {
    --shown;
  }
  std::string quoted = "\"" + rtc::ShownText(std::string_view(text).substr(0, shown));
  if (shown < text.size()) quoted += "...";
  return quoted + "\"";
}

// What kind a stored value is, in words.
std::string KindOf(const BellisSettingValue& value) {
  if (std::holds_alternative<bool>(value)) return "true or false";
  if (std::holds_alternative<std::string>(value)) return "a text";
  if (std::holds_alternative<std::vector<std::string>>(value)) return "a list";
  return "a number";
}

// The number that a text writes, the whole of it but for spaces around it: a whole number as
// one, any other as a double (NaN and the infinities among them, which the finite check then
// refuses). Nothing when the text writes no number or one beyond a double's range.
std::optional<BellisSettingValue> NumberOfText(const std::string& text, bool* beyond) {
  constexpr std::string_view kSpaces = " \t\n\r\f\v";
  std::string_view number = text;
  number.remove_prefix(std::min(number.find_first_not_of(kSpaces), number.size()));
  number.remove_suffix(number.size() - (number.find_last_not_of(kSpaces) + 1));
  // A sign that JSON leaves out, which a person may write.
  if (number.size() > 1 && number.front() == '+' && number[1] != '-') number.remove_prefix(1);
  const char* const first = number.data();
  const char* const last = first + number.size();
  if (int64_t whole = 0; !number.empty()) {
    const auto [end, error] = std::from_chars(first, last, whole);
    if (error == std::errc() && end == last) return BellisSettingValue{whole};
  }
  double real = 0;
  const auto [end, error] = std::from_chars(first, last, real);
  if (number.empty() || end != last) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    *beyond = true;
    return std::nullopt;
  }
  if (error != std::errc()) return std::nullopt;
  return BellisSettingValue{real};
}

// A flag written as a word.
std::optional<bool> FlagOfText(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  const size_t last = text.find_last_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  std::string word;
  for (const char c : text.substr(first, last + 1 - first)) {
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (word == "true" || word == "yes") return true;
  if (word == "false" || word == "no") return false;
  return std::nullopt;
}

// Reads each key that the action reads as the kind it reads it as, in place: a number or a flag
// written as text becomes the number or flag it writes. Why a key holds a value that cannot be
// read so, naming the key; empty when every key can.
std::string KindRefusal(BellisSettings& settings) {
  const int64_t action = IntegerValue(settings, "action");
  if (action < 0 || action > kLastAction) return {};
  const std::string prefix = "settings action " + std::to_string(action) + " is refused: its \"";
  for (const ReadKey& read : kReadKeys[static_cast<size_t>(action)]) {
    if (read.key == nullptr) break;
    const auto found = settings.find(read.key);
    if (found == settings.end() || read.kind == Kind::kAny) continue;
    BellisSettingValue& value = found->second;
    const std::string named = prefix + read.key + "\" ";
    switch (read.kind) {
      case Kind::kText:
        if (std::holds_alternative<std::string>(value)) continue;
        return named + "is " + KindOf(value) + ", not a text";
      case Kind::kTexts:
        if (std::holds_alternative<std::vector<std::string>>(value)) continue;
        return named + "is " + KindOf(value) + ", not a list of texts";
      default:
        break;
    }
    if (std::holds_alternative<std::vector<std::string>>(value)) {
      return named + "is a list, not a number";
    }
    const std::string* text = std::get_if<std::string>(&value);
    if (text == nullptr) continue;
    if (read.kind == Kind::kFlag) {
      if (const std::optional<bool> flag = FlagOfText(*text)) {
        value = *flag;
        continue;
      }
    }
    bool beyond = false;
    if (std::optional<BellisSettingValue> number = NumberOfText(*text, &beyond)) {
      value = *std::move(number);
      continue;
    }
    if (beyond) return named + Quoted(*text) + " is beyond the range of a number";
    return named + Quoted(*text) +
           (read.kind == Kind::kFlag ? " is neither a number nor true, false, yes or no"
                                     : " is not a number");
  }
  return {};
}

// Why a beauty parameter names nothing, as its "param" is read by the frame; empty when it names
// one or is no such action. The frame would skip it, and it would take a place in the queue
// that a real setting may need.
std::string BeautyParamRefusal(const BellisSettings& settings) {
  if (IntegerValue(settings, "action") != kActionBeautyParam) return {};
  const int64_t param = IntegerValue(settings, "param");
  if (param >= BellisBeautyParamSkinSmoothing && param <= BellisBeautyParamMosaic) return {};
  return "settings action " + std::to_string(kActionBeautyParam) + " is refused: its \"param\" " +
         std::to_string(param) + " is no beauty parameter (they are " +
         std::to_string(BellisBeautyParamSkinSmoothing) + " to " +
         std::to_string(BellisBeautyParamMosaic) + ")";
}

// Why a face shape, a body shape or a makeup part names nothing, as its "type" is read by the
// frame; empty when it names one or is no such action. The frame would skip it (a makeup reset
// reads no type), and it would take a place in the queue that a real setting may need.
std::string ShapeOrPartRefusal(const BellisSettings& settings) {
  const int64_t action = IntegerValue(settings, "action");
  int64_t lowest = 0;
  int64_t highest = 0;
  const char* what = nullptr;
  switch (action) {
    case kActionFaceShape:
      highest = algorithm::kFaceShapeParamTypeCount - 1;
      what = "face-shape type";
      break;
    case kActionBodyShape:
      lowest = algorithm::kBodyFullBody;
      highest = algorithm::kBodyThinArm;
      what = "body-shape type";
      break;
    case kActionMakeup:
      if (BoolValue(settings, "reset")) return {};
      [[fallthrough]];
    case kActionMakeupAlpha:
    case kActionMakeupBlend:
      highest = kMakeupPartCount - 1;
      what = "makeup type";
      break;
    default:
      return {};
  }
  const int64_t type = IntegerValue(settings, "type");
  if (type >= lowest && type <= highest) return {};
  return "settings action " + std::to_string(action) + " is refused: its \"type\" " +
         std::to_string(type) + " is no " + what + " (they are " + std::to_string(lowest) + " to " +
         std::to_string(highest) + ")";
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
      if (BoolValue(settings, "reset")) return prefix + "reset";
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

std::string RefusalOf(BellisSettings& settings) {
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
  if (std::string why = MissingKeyRefusal(settings); !why.empty()) return why;
  if (std::string why = KindRefusal(settings); !why.empty()) return why;
  if (std::string why = NonFiniteRefusal(settings); !why.empty()) return why;
  if (std::string why = BeautyParamRefusal(settings); !why.empty()) return why;
  if (std::string why = ShapeOrPartRefusal(settings); !why.empty()) return why;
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
