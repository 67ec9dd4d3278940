#pragma once

#include <cstddef>

namespace rtqos {

// What a published stream is, by its track label.
enum class StreamType { kAudio = 0, kSmall = 1, kLarge = 2, kSuper = 3, kScreen = 4 };
inline constexpr size_t kStreamTypeCount = 5;

constexpr bool IsCamera(StreamType type) {
  return type != StreamType::kAudio && type != StreamType::kScreen;
}

}  // namespace rtqos
