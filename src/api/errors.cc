#include "api/errors.h"

#include "base/string_format.h"
#include "core/event_codes.h"
#include "engine/results.h"

namespace nexo::api {
namespace {

struct Meaning {
  int code;
  const char* text;
};

constexpr Meaning kMeanings[] = {
    {engine::kOk, ""},
    {engine::kErrFailed, "a step failed; the log has the details."},
    {engine::kErrInvalidParam, "an argument is not valid."},
    {engine::kErrAlreadyPushing, "the pusher is pushing already."},
    {avcore::kErrVideoEncoderInterrupted, "the video encoder failed."},
    {avcore::kErrAudioEncoderOpen, "the audio encoder does not support these settings."},
    {avcore::kErrAudioEncoderMissing, "the audio encoder does not support these settings."},
    {avcore::kErrRenderEmptyFrame, "the renderer was given an empty frame."},
    {avcore::kErrCaptureWrongState, "capture invalid state."},
    {avcore::kErrCameraOpen, "capture camera open failed."},
    {avcore::kErrMicrophoneOpen, "capture mic open failed."},
    {avcore::kErrPlayoutOpen, "playout mic open failed."},
    {avcore::kErrPlayoutWrongState, "playout invalid state."},
    {avcore::kErrBgmOpen, "bgm file open failed."},
    {avcore::kErrBitrateControlFailed, "the encoder does not follow its target bitrate."},
    {avcore::kErrLowPerformance, "the machine cannot sustain the minimum frame rate."},
    {avcore::kErrPusherWrongState, "push invalid state."},
    {avcore::kErrRtmpConnect, "the URL is too short or too long: it takes 8 to 1023 characters."},
    {avcore::kErrRtmpConnectStream, "the URL is malformed."},
    {avcore::kErrRtmpBadUrl, "the server cannot be reached."},
    {avcore::kErrRtmpUnusable, "the server did not accept the stream."},
    {avcore::kErrReconnectFailed, "reconnecting failed."},
    {avcore::kErrRealtimeWrongState, "the real-time pusher is in the wrong state."},
    {avcore::kErrFallbackToRtmp, "the real-time push failed, and there is no fallback URL."},
};

// Why a real-time push falls back, by the value that the event carries.
std::string_view FallbackReason(int value) {
  switch (value) {
    case avcore::kFallbackServerAsked:
      return "the server answered 611 (use the fallback)";
    case avcore::kFallbackNoAnswer:
      return "no server answered the publish in time";
    case avcore::kFallbackNameUnresolved:
      return "the server's name did not resolve";
    default:
      return {};
  }
}

}  // namespace

NexoLivePushError ErrorOf(int code) {
  for (const Meaning& meaning : kMeanings) {
    if (meaning.code == code) return {NexoErrorCode{code}, meaning.text};
  }
  return {NexoErrorCode{code}, rtc::StringPrintf("internal error 0x%08x.", code)};
}

NexoLivePushError WithServerAnswer(int code, const avcore::LivePusherCallbackData& event) {
  NexoLivePushError error = ErrorOf(code);
  std::string& text = error.description;
  if (code == avcore::kErrFallbackToRtmp) {
    if (const std::string_view why = FallbackReason(event.param1); !why.empty()) {
      text = "the real-time push failed: " + std::string(why) + ", and there is no fallback URL.";
    }
  } else if (!event.text1.empty()) {
    if (text.ends_with('.')) text.pop_back();
    text += code == avcore::kErrReconnectFailed ? ": the server answered " : ": it answered ";
    text += event.text1;
    if (!event.text2.empty()) text += " (" + event.text2 + ")";
    text += '.';
  } else if (!event.text2.empty()) {
    // What the pusher met, where no server answered.
    if (text.ends_with('.')) text.pop_back();
    text += ": " + event.text2 + ".";
  } else if (IsConnectError(code) && event.param1 > 0) {
    text = rtc::StringPrintf("the server took the connection but did not answer within %d s.",
                             event.param1);
  }
  return error;
}

NexoLivePushError CheckRange(std::string_view field, int value, int min, int max) {
  if (value >= min && value <= max) return {};
  return InvalidArgument(std::string(field) +
                         rtc::StringPrintf(" is %d, but must be from %d to %d.", value, min, max));
}

bool IsDeviceError(int code) {
  return code == avcore::kErrCameraOpen || code == avcore::kErrMicrophoneOpen ||
         code == avcore::kErrPlayoutOpen;
}

bool IsConnectError(int code) {
  return code == avcore::kErrRtmpConnect || code == avcore::kErrRtmpConnectStream ||
         code == avcore::kErrRtmpBadUrl || code == avcore::kErrRtmpUnusable;
}

NexoLivePushError FirstOf(std::initializer_list<NexoLivePushError> errors) {
  for (const NexoLivePushError& error : errors) {
    if (error) return error;
  }
  return {};
}

}  // namespace nexo::api
