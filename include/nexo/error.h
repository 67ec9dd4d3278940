#pragma once

#include <cstdint>
#include <string>

namespace nexo {

// The values are stable. A code that is not listed here comes from deeper in the library; the
// description says what it means.
enum class NexoErrorCode : int32_t {
  kNone = 0,

  // A call was refused, or one of its steps failed.
  kFailed = -1,
  kInvalidArgument = -2,
  kWrongState = -4,
  kAlreadyPushing = -5,

  // Devices and files.
  kCameraOpenFailed = 0x10005003,
  kMicrophoneOpenFailed = 0x10005004,
  kSpeakerOpenFailed = 0x10005008,
  kMusicOpenFailed = 0x30010501,

  // The machine cannot keep up.
  kBitrateControlFailed = 0x30020302,
  kLowPerformance = 0x30020303,

  // The connection.
  kConnectFailed = 0x30010901,
  kUrlMalformed = 0x30020902,
  kServerUnreachable = 0x30020903,
  kPublishRefused = 0x30020904,
  kReconnectFailed = 0x30020906,
  kRealtimeFailed = 0x3002090a,
};

// The outcome of a call. Like `std::error_code`, it is true if something went wrong:
//
//   if (const auto error = pusher.startPush(url)) std::cerr << error.description << '\n';
struct NexoLivePushError {
  explicit operator bool() const { return code != NexoErrorCode::kNone; }

  NexoErrorCode code = NexoErrorCode::kNone;
  // An English sentence for a log. It names the field or the state that is at fault.
  std::string description = {};
};

// The outcome of a call that adds something to the push.
struct NexoIdResult {
  int id = -1;  // Meaningful only without an error.
  NexoLivePushError error = {};
};

}  // namespace nexo
