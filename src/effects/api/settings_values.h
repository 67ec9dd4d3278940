// Reading the values of a settings action as the action needs them: any number converts to the
// kind asked for, the way a stored number object answers each accessor; an absent key reads as 0,
// false or empty. A value of another kind never gets this far from a caller: addSettings turns a
// number written as text into the number and refuses any other kind, naming the key
// (RefusalOf), so that no value the caller set is read as 0; here it would read as 0, false or
// empty. For the interface's own sources; any thread, on a settings list that no other thread
// changes meanwhile.

#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "nexo/effects/bellis_settings.h"

namespace bellis {

namespace settings_detail {

template <class T>
T Number(const BellisSettings& settings, const std::string& key) {
  const auto found = settings.find(key);
  if (found == settings.end()) return T{};
  return std::visit(
      [](const auto& value) -> T {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_arithmetic_v<V>) {
          if constexpr (std::is_integral_v<T> && std::is_floating_point_v<V>) {
            // Out-of-range numbers saturate rather than being undefined.
            if (!(value == value)) return T{};
            if (value >= static_cast<V>(std::numeric_limits<T>::max())) {
              return std::numeric_limits<T>::max();
            }
            if (value <= static_cast<V>(std::numeric_limits<T>::min())) {
              return std::numeric_limits<T>::min();
            }
          }
          return static_cast<T>(value);
        } else {
          return T{};
        }
      },
      found->second);
}

}  // namespace settings_detail

inline int64_t IntegerValue(const BellisSettings& settings, const std::string& key) {
  return settings_detail::Number<int64_t>(settings, key);
}
inline int32_t IntValue(const BellisSettings& settings, const std::string& key) {
  return static_cast<int32_t>(IntegerValue(settings, key));
}
inline bool BoolValue(const BellisSettings& settings, const std::string& key) {
  return IntegerValue(settings, key) != 0 || settings_detail::Number<double>(settings, key) != 0;
}
inline float FloatValue(const BellisSettings& settings, const std::string& key) {
  return settings_detail::Number<float>(settings, key);
}
inline std::string StringValue(const BellisSettings& settings, const std::string& key) {
  const auto found = settings.find(key);
  if (found == settings.end()) return {};
  const std::string* text = std::get_if<std::string>(&found->second);
  return text != nullptr ? *text : std::string();
}
inline std::vector<std::string> ArrayValue(const BellisSettings& settings, const std::string& key) {
  const auto found = settings.find(key);
  if (found == settings.end()) return {};
  const auto* list = std::get_if<std::vector<std::string>>(&found->second);
  return list != nullptr ? *list : std::vector<std::string>();
}

}  // namespace bellis
