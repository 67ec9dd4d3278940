// Action trees and trigger names of effect packages.

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "effects/base/log.h"
#include "effects/media/media_ai_sticker.h"
#include "effects/media/package_json.h"

namespace bellis {
namespace {

namespace pj = package_json;

// Builds timed actions from JSON and maps trigger names to their kinds and back. ParseAction looks
// at the "action" key and passes groups and repeats to their own parsers, which call it again for
// their children one level deeper; other kinds become leaves through a KeyReader. A null result
// means that nothing was built: a group leaves such a child out, a repeat fails with it. The
// trigger tables are indexed by kind, so the order of their names is part of the mapping.
constexpr int kForever = FiniteTimeComponent::kRepeatForever;

// The trigger names of each type, in the order of their kinds.
constexpr std::array<std::string_view, 7> kFaceTriggers = {
    "FACE_APPEAR",     "FACE_DISAPPEAR",    "MOBILE_EYE_BLINK", "MOBILE_MOUTH_AH",
    "MOBILE_HEAD_YAW", "MOBILE_HEAD_PITCH", "MOBILE_BROW_JUMP",
};
// The kind is kTriggerHandAppear plus the position: "HAND_OK" stands at 1 and gives 8, the last
// name stands at 29 and gives 36.
constexpr std::array<std::string_view, 30> kGestureTriggers = {
    "HAND_APPEAR",
    "HAND_OK",
    "HAND_PALM",
    "HAND_FINGER",
    "HAND_NUM8",
    "HAND_HEART",
    "HAND_FIST",
    "HAND_HOLDUP",
    "HAND_CONGRATULATE",
    "HAND_YEAH",
    "HAND_LOVE",
    "HAND_GOOD",
    "HAND_ROCK",
    "HAND_NUM3",
    "HAND_NUM4",
    "HAND_NUM6",
    "HAND_NUM7",
    "HAND_NUM9",
    "HAND_GREETING",
    "HAND_PRAY",
    "HAND_UNKNOWN",
    "HAND_BLUR",
    "HAND_THUMBS_DOWN",
    "HAND_THUMBS_LEFT",
    "HAND_THUMBS_RIGHT",
    "HAND_MOTION_UNKNOWN",
    "HAND_MOTION_SWIPE_LEFT",
    "HAND_MOTION_SWIPE_RIGHT",
    "HAND_MOTION_SWIPE_UP",
    "HAND_MOTION_SWIPE_DOWN",
};
// These two tie the tables to the enum: faces take 0 to 6, gestures 7 to 36, and kTriggerNone is
// 37. They compare declared sizes only; names in the wrong order, or too few of them (the rest
// would be empty), still compile.
static_assert(kFaceTriggers.size() == kTriggerHandAppear);
static_assert(kTriggerHandAppear + kGestureTriggers.size() == kTriggerNone);

// The index of `name` in `names`, or -1.
template <size_t n>
int IndexOf(const std::array<std::string_view, n>& names, const std::string& name) {
  for (size_t i = 0; i < n; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Reads the further keys of a timed action in order. The first key that is missing, or holds
// another kind of value, fails the action with one error line.
class KeyReader {
 public:
  // Keeps a reference and a bare pointer, so the action and the text of `kind` must outlive the
  // reader.
  KeyReader(const rapidjson::Value& action, const char* kind) : action_(action), kind_(kind) {}

  // To be asked after the last read; until then a true result covers only the keys read so far.
  bool ok() const { return ok_; }

  float Duration() { return Read(pj::Number(action_, "duration"), "duration", 0.0f); }
  uint8_t Opacity(const char* key) {
    return static_cast<uint8_t>(Read(pj::Int(action_, key), key, 0));
  }
  std::array<float, 2> Position(const char* key) {
    return Read(pj::Numbers<2>(action_, key), key, std::array<float, 2>{});
  }
  Vec3 Triple(const char* key) {
    const auto v = Read(pj::Numbers<3>(action_, key), key, std::array<float, 3>{});
    return {v[0], v[1], v[2]};
  }

 private:
  template <class T>
  T Read(const std::optional<T>& value, const char* key, T fallback) {
    // After the first failure the later reads return their fallback silently, which keeps it to
    // one error line per action. Fallbacks never reach a component, because Built tests ok()
    // first.
    if (!ok_) return fallback;
    if (!value) {
      if (pj::Has(action_, key)) {
        BELLIS_LOGE("%s: %s has the wrong kind of value!", kind_, key);
      } else {
        BELLIS_LOGE("%s: %s do not exit!", kind_, key);
      }
      ok_ = false;
      return fallback;
    }
    return *value;
  }

  const rapidjson::Value& action_;
  const char* kind_;
  bool ok_ = true;
};

// Calls `make` only when all keys were read, and at once, so the lambdas may capture the caller's
// locals by reference.
template <class T>
SharedRef<FiniteTimeComponent> Built(const KeyReader& keys, T&& make) {
  if (!keys.ok()) return nullptr;
  return make();
}

// A leaf action of a timed kind (move, fade, scale, rotate, delay); null for an unknown kind or
// when one of its keys fails.
SharedRef<FiniteTimeComponent> ParseTimedAction(const rapidjson::Value& action,
                                                const std::string& kind, Engine* engine) {
  // In each branch the keys are read into locals, one statement each. Read as arguments of a
  // single call, their order would be unspecified, and with it the key that gets reported.
  KeyReader keys(action, kind.c_str());
  if (kind == "Delay") {
    const float duration = keys.Duration();
    return Built(keys, [&] { return MakeRef<DelayComponent>(engine, duration); });
  }
  if (kind == "MoveBy") {
    const float duration = keys.Duration();
    const auto delta = keys.Position("deltaPosition");
    return Built(keys,
                 [&] { return MakeRef<MoveByComponent>(engine, delta[0], delta[1], duration); });
  }
  if (kind == "MoveTo") {
    const float duration = keys.Duration();
    const auto to = keys.Position("dstPosition");
    return Built(keys, [&] { return MakeRef<MoveToComponent>(engine, to[0], to[1], duration); });
  }
  if (kind == "MoveFromTo") {
    const float duration = keys.Duration();
    const auto from = keys.Position("startPosition");
    const auto to = keys.Position("dstPosition");
    return Built(keys, [&] {
      return MakeRef<MoveFromToComponent>(engine, from[0], from[1], to[0], to[1], duration);
    });
  }
  if (kind == "FadeTo") {
    const float duration = keys.Duration();
    const uint8_t opacity = keys.Opacity("opacity");
    return Built(keys, [&] { return MakeRef<FadeToComponent>(engine, opacity, duration); });
  }
  if (kind == "FadeFromTo") {
    const float duration = keys.Duration();
    const uint8_t from = keys.Opacity("fromOpacity");
    const uint8_t to = keys.Opacity("toOpacity");
    return Built(keys, [&] { return MakeRef<FadeFromToComponent>(engine, from, to, duration); });
  }
  if (kind == "FadeIn" || kind == "FadeOut") {
    const float duration = keys.Duration();
    // The return type is spelled out because the two returns have different types, from which a
    // lambda cannot deduce one.
    return Built(keys, [&]() -> SharedRef<FiniteTimeComponent> {
      if (kind == "FadeIn") return MakeRef<FadeInComponent>(engine, duration);
      return MakeRef<FadeOutComponent>(engine, duration);
    });
  }
  if (kind == "ScaleTo" || kind == "ScaleBy") {
    const float duration = keys.Duration();
    const Vec3 scale = keys.Triple("scale");
    return Built(keys, [&]() -> SharedRef<FiniteTimeComponent> {
      if (kind == "ScaleTo") {
        // The scale components take the duration before the values, the move, fade and rotate ones
        // after them. All are floats here, so a swapped order would compile unnoticed.
        return MakeRef<ScaleToComponent>(engine, duration, scale.x, scale.y, scale.z);
      }
      return MakeRef<ScaleByComponent>(engine, duration, scale.x, scale.y, scale.z);
    });
  }
  if (kind == "RotateTo" || kind == "RotateBy") {
    const float duration = keys.Duration();
    const Vec3 angles = keys.Triple("eulerAngle");
    return Built(keys, [&]() -> SharedRef<FiniteTimeComponent> {
      if (kind == "RotateTo") return MakeRef<RotateToComponent>(engine, angles, duration);
      return MakeRef<RotateByComponent>(engine, angles, duration);
    });
  }
  // No error line is written for an unknown kind; the enclosing group or repeat reports the null
  // child.
  return nullptr;
}

}  // namespace

SharedRef<FiniteTimeComponent> MediaAISticker::ParseAction(const rapidjson::Value& action,
                                                           Engine* engine) {
  // The outermost action counts as level 1.
  return ParseAction(action, engine, 1);
}

SharedRef<FiniteTimeComponent> MediaAISticker::ParseAction(const rapidjson::Value& action,
                                                           Engine* engine, int depth) {
  // Level 64 is still built and 65 is not, which bounds the recursion. A leaf inside 63 nested
  // repeats is the deepest that works; inside 64 it is null, and since a repeat needs its child,
  // the whole chain becomes null.
  if (depth > kMaxActionDepth) {
    BELLIS_LOGE("action nested deeper than %d!", kMaxActionDepth);
    return nullptr;
  }
  const std::optional<std::string> kind = pj::String(action, "action");
  if (!kind) {
    BELLIS_LOGE("action do not exit!");
    return nullptr;
  }
  // "Sequene" is the spelling that packages are matched against. "Sequence" would go on to
  // ParseTimedAction and build nothing.
  if (*kind == "Sequene" || *kind == "Spawn") return ParseGroupAction(action, *kind, engine, depth);
  if (*kind == "Repeat") return ParseRepeatAction(action, engine, depth);
  return ParseTimedAction(action, *kind, engine);
}

SharedRef<FiniteTimeComponent> MediaAISticker::ParseGroupAction(const rapidjson::Value& action,
                                                                const std::string& kind,
                                                                Engine* engine, int depth) {
  std::vector<SharedRef<FiniteTimeComponent>> children;
  if (const rapidjson::Value* list = pj::Array(action, "actionList")) {
    for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
      SharedRef<FiniteTimeComponent> child = ParseAction((*list)[i], engine, depth + 1);
      if (!child) {
        BELLIS_LOGE("action is null! actionName:%s index:%u", kind.c_str(), i);
        // The other children move up and keep their order: if the second of three fails, the group
        // holds the first and the third.
        continue;
      }
      children.push_back(std::move(child));
    }
  } else {
    BELLIS_LOGE("%s: %s do not exit!", kind.c_str(), "actionList");
  }
  // Never null: with no list, or with no usable child, the result is a group without children,
  // which a surrounding repeat accepts as its child.
  if (kind == "Spawn") return MakeRef<SpawnComponent>(engine, std::move(children));
  return MakeRef<SequenceComponent>(engine, std::move(children));
}

SharedRef<FiniteTimeComponent> MediaAISticker::ParseRepeatAction(const rapidjson::Value& action,
                                                                 Engine* engine, int depth) {
  // Stays in force only when "repeatNum" is absent; a value of the wrong kind fails the action
  // instead of repeating for ever.
  int count = kForever;
  if (pj::Has(action, "repeatNum")) {
    const std::optional<int32_t> value = pj::Int(action, "repeatNum");
    if (!value) {
      BELLIS_LOGE("Repeat: repeatNum has the wrong kind of value!");
      return nullptr;
    }
    count = *value;
  }
  const rapidjson::Value* list = pj::Array(action, "actionList");
  if (list == nullptr) {
    BELLIS_LOGE("%s: %s do not exit!", "Repeat", "actionList");
    return nullptr;
  }
  // Several actions are repeated by wrapping them in one group: a list of two fails here, while a
  // list holding one "Spawn" of two passes.
  if (list->Size() != 1) {
    BELLIS_LOGE("Repeat: actionNum not equal 1 actionNum:%u", list->Size());
    return nullptr;
  }
  SharedRef<FiniteTimeComponent> child = ParseAction((*list)[0], engine, depth + 1);
  // Unlike a group, a repeat has nothing left without its child.
  if (!child) {
    BELLIS_LOGE("Repeat: subaction is null! ");
    return nullptr;
  }
  return MakeRef<RepeatComponent>(engine, std::move(child), count);
}

int32_t MediaAISticker::GetTriggerType(const std::string& type, const std::string& name) {
  // Names are looked up only in the table of their type, so "HAND_OK" with type "face" gives
  // kTriggerNone.
  if (type == "gesture") {
    const int index = IndexOf(kGestureTriggers, name);
    return index < 0 ? kTriggerNone : kTriggerHandAppear + index;
  }
  if (type == "face") {
    const int index = IndexOf(kFaceTriggers, name);
    BELLIS_LOGI("face animation add success!");
    // Face kinds start at 0, so the position is the kind itself: "FACE_DISAPPEAR" gives 1.
    return index < 0 ? kTriggerNone : index;
  }
  return kTriggerNone;
}

std::string_view MediaAISticker::GetTriggerName(int32_t kind) {
  // The inverse of GetTriggerType: 1 gives "FACE_DISAPPEAR", and 8 gives the gesture at 8 - 7 = 1,
  // "HAND_OK". The range tests keep negative kinds and kTriggerNone away from the tables. The
  // views point at string literals and stay valid for the whole run.
  if (kind >= 0 && kind < kTriggerHandAppear) return kFaceTriggers[kind];
  if (kind >= kTriggerHandAppear && kind < kTriggerNone) {
    return kGestureTriggers[kind - kTriggerHandAppear];
  }
  return {};
}

}  // namespace bellis
