// Messages from a plugin to another plugin (`MicroCoreHandler::SendMsg`) or to the engine
// (`MicroCoreHandler::SendExternMsg`). A message does not change once it has been sent.

#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace avcore {

enum class PluginMsgType : int64_t {
  kDirect = -1,  // Handed to a plugin by a call, not through the message centre.
  kEvent = 9,
  kExEvent = 10,
  kEventNotify = 11,
  kCaptureEvent = 12,
  kAudioEncoderState = 13,
  kVideoEncoderState = 14,
  kVrtcQosBitrateUpdate = 15,
  kAudioPlayBgm = 18,
};

class PluginMsg {
 public:
  explicit PluginMsg(PluginMsgType type = PluginMsgType::kDirect) : type_(type) {}
  virtual ~PluginMsg() = default;

  PluginMsgType type() const { return type_; }

 private:
  PluginMsgType type_;
};

// The parameters of an event, as the application's callback receives them. core/event_codes.h
// says which of them each event fills.
struct LivePusherCallbackData {
  int32_t param1 = 0;
  int32_t param2 = 0;
  int32_t param3 = 0;
  int32_t param4 = 0;
  int32_t param5 = 0;
  int64_t param6 = 0;
  std::string text1 = {};
  std::string text2 = {};
};

using LivePusherEventCallback = void (*)(int32_t code, LivePusherCallbackData& data, void* context);

struct EventMsg : PluginMsg {
  explicit EventMsg(PluginMsgType type = PluginMsgType::kEvent) : PluginMsg(type) {}
};

// An event for the application, or one of the requests below for another plugin.
struct ExEventMsg : EventMsg {
  explicit ExEventMsg(int64_t code, LivePusherCallbackData params = {})
      : EventMsg(PluginMsgType::kExEvent), code(code), params(std::move(params)) {}

  int64_t code;
  LivePusherCallbackData params;
};

// Codes of an `ExEventMsg` to the video encoder plugin.
inline constexpr int64_t kMsgForceKeyFrame = 1;
inline constexpr int64_t kMsgSetBitrate = 2;  // param1: bit/s.
// Codes of an `ExEventMsg` from the video encoder plugin to the render plugin.
inline constexpr int64_t kMsgEncoderSurface = 3;  // param6: the window.
inline constexpr int64_t kMsgEncoderChosen = 4;   // param1: 1 if hardware; param2: `ImageFormat`.

// A notification. Only its code reaches the application, and a restart filters it.
struct EventNotifyReq : PluginMsg {
  explicit EventNotifyReq(int64_t code, int32_t value = 0, int32_t value2 = 0)
      : PluginMsg(PluginMsgType::kEventNotify), code(code), value(value), value2(value2) {}

  int64_t code;
  int32_t value;
  int32_t value2;
};

// A notification from the audio device plugin.
struct CaptureEventNotifyReq : PluginMsg {
  explicit CaptureEventNotifyReq(int64_t code, int64_t value = 0, std::string cause = {})
      : PluginMsg(PluginMsgType::kCaptureEvent),
        code(code),
        value(value),
        cause(std::move(cause)) {}

  int64_t code;
  int64_t value;
  // For a failure, what the device met, naming it: "ALSA device "x": busy". May be empty.
  std::string cause;
};

struct AudioEncoderStateRsp : PluginMsg {
  explicit AudioEncoderStateRsp(int32_t code)
      : PluginMsg(PluginMsgType::kAudioEncoderState), code(code) {}

  int32_t code;
};

struct VideoEncoderStateRsp : PluginMsg {
  explicit VideoEncoderStateRsp(int32_t code, int32_t target_fps = 0, int32_t encoder_result = 0)
      : PluginMsg(PluginMsgType::kVideoEncoderState),
        code(code),
        target_fps(target_fps),
        encoder_result(encoder_result) {}

  int32_t code;
  int32_t target_fps;  // With `kEncoderQueueFull`: the frame rate the encoder can sustain.
  int32_t encoder_result;
};

// The real-time transport asks for another bitrate; the plugin has the value.
struct VrtcQosBitrateUpdateMsg : PluginMsg {
  VrtcQosBitrateUpdateMsg() : PluginMsg(PluginMsgType::kVrtcQosBitrateUpdate) {}
};

// The playout device wants more background music.
struct AudioPlayBGMReq : PluginMsg {
  AudioPlayBGMReq(int32_t channels, int32_t sample_rate, int32_t size_bytes)
      : PluginMsg(PluginMsgType::kAudioPlayBgm),
        channels(channels),
        sample_rate(sample_rate),
        size_bytes(size_bytes) {}

  int32_t channels;
  int32_t sample_rate;
  int32_t size_bytes;
};

}  // namespace avcore
