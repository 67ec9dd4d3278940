#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace platform {

// The outcome of an operation on a sound device or on the audio session.
struct SoundStatus {
  enum Code : int32_t {
    kOk = 0,
    kNoSuchDevice = 1,
    kFormatNotSupported = 2,
    kWrongState = 3,
    kBadParameter = 4,
    // Refusals of the system, which spell four characters.
    kAssistantIsRecording = 0x73697269,
    kInsufficientPriority = 0x21707269,
    kCannotStartRecording = 0x21726563,
    kCannotStartPlaying = 0x21706c61,
  };

  SoundStatus() = default;
  SoundStatus(int32_t error, std::string text) : code(error), description(std::move(text)) {}

  bool ok() const { return code == kOk; }

  int32_t code = kOk;  // A `Code`, or a negative code of the caller's own.
  std::string description;
};

}  // namespace platform
