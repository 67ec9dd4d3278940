#include "effects/api/settings_queue.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "effects/api/settings_actions.h"
#include "effects/api/settings_values.h"
#include "effects/base/log.h"
#include "nexo/effects/bellis_engine.h"
#include "vision/faceshape/alg_face_aai.h"

namespace bellis {
namespace {

constexpr float kHighestBeautyParam = 1.0f;
constexpr float kBodyShapeLimit = 1.0f;
// The mosaic is switched off, not only weakened, by a strength from 0 up to this.
constexpr float kMosaicOff = 0.01f;

// A number within [lowest, highest]; one that is not a number reads as 0.
float Within(float value, float lowest, float highest) {
  if (std::isnan(value)) return 0;
  return std::clamp(value, lowest, highest);
}

void CapValue(BellisSettings& settings, const char* key, float lowest, float highest) {
  settings[key] = Within(FloatValue(settings, key), lowest, highest);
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

void CapSettings(BellisSettings& settings) {
  switch (IntegerValue(settings, "action")) {
    case kActionBeautyParam: {
      // No lower bound: the mosaic's strength is negative for outside the faces.
      const float value = FloatValue(settings, "value");
      settings["value"] = std::isnan(value) ? 0.0f : std::min(value, kHighestBeautyParam);
      return;
    }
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
  if (replaced != entries_.end()) {
    entries_.erase(replaced);
  } else if (entries_.size() >= kMaxActions) {
    if (!warned_full_) {
      BELLIS_LOGW("%zu settings wait for a frame: action %lld and those after it are dropped",
                  entries_.size(), static_cast<long long>(action));
      warned_full_ = true;
    }
    return false;
  }
  const uint64_t arrival = next_++;
  if (value.empty()) {
    last_order_bound_ = arrival;
  } else {
    last_of_value_[value] = arrival;
  }
  entries_.emplace(arrival, Entry{std::move(settings), std::move(value), std::move(group)});
  return true;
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
