// Checked reads of the values of a package's JSON: each yields nothing when the key is absent
// or holds another kind than asked for, so a hostile package cannot reach an unchecked access.
// For the package readers of the media engine; they only read the document, so any thread that
// holds it.

#pragma once

#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "effects/base/types.h"

namespace bellis::package_json {

inline const rapidjson::Value* Find(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return nullptr;
  const auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

inline bool Has(const rapidjson::Value& object, const char* key) {
  return Find(object, key) != nullptr;
}

inline std::optional<int32_t> Int(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* value = Find(object, key);
  if (value == nullptr || !value->IsInt()) return std::nullopt;
  return value->GetInt();
}

inline std::optional<uint32_t> Uint(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* value = Find(object, key);
  if (value == nullptr || !value->IsUint()) return std::nullopt;
  return value->GetUint();
}

// A number as a float; one beyond a float's range becomes the float nearest to it.
inline float FloatOf(const rapidjson::Value& number) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(number.GetDouble(), -kLargest, kLargest));
}

inline std::optional<float> Number(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* value = Find(object, key);
  if (value == nullptr || !value->IsNumber()) return std::nullopt;
  return FloatOf(*value);
}

inline std::optional<std::string> String(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* value = Find(object, key);
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return std::string(value->GetString(), value->GetStringLength());
}

inline const rapidjson::Value* Array(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* value = Find(object, key);
  return value != nullptr && value->IsArray() ? value : nullptr;
}

inline const rapidjson::Value* Object(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* value = Find(object, key);
  return value != nullptr && value->IsObject() ? value : nullptr;
}

// The first `count` elements of an array of at least that many numbers.
template <size_t count>
std::optional<std::array<float, count>> Numbers(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value* value = Array(object, key);
  if (value == nullptr || value->Size() < count) return std::nullopt;
  std::array<float, count> numbers{};
  for (size_t i = 0; i < count; ++i) {
    const rapidjson::Value& element = (*value)[static_cast<rapidjson::SizeType>(i)];
    if (!element.IsNumber()) return std::nullopt;
    numbers[i] = FloatOf(element);
  }
  return numbers;
}

}  // namespace bellis::package_json
