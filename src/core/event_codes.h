// The codes that plugins and the engine raise towards the application.
//
// Errors (`kErr…`) are also returned from operations, so they are `int`. Information events
// (`kEvent…`) are `int64_t` like the code of a message; the application sees their low 32 bits.
// Parameters that a comment does not name are zero.

#pragma once

#include <cstdint>

namespace avcore {

// Stands for "no event" while a message is being decoded.
inline constexpr int64_t kEventNone = 0xfffe;

// Encoder states. They reach the engine, never the application.
inline constexpr int kEncoderQueueEmpty = 0x10003001;
inline constexpr int kEncoderQueueFull = 0x10003002;
inline constexpr int kErrVideoEncoderInterrupted = 0x10003006;
inline constexpr int kErrVideoEncoderWrongState = 0x10003101;
inline constexpr int kErrVideoEncoderInput = 0x10003102;
inline constexpr int kErrAudioEncoderOpen = 0x10003203;
inline constexpr int kErrAudioEncoderWrongState = 0x10003204;
inline constexpr int kErrAudioEncoderInput = 0x10003205;
inline constexpr int kErrAudioEncoderEncode = 0x10003206;
inline constexpr int kErrAudioEncoderNoHandler = 0x10003207;
inline constexpr int kErrAudioEncoderMissing = 0x10003208;

// Rendering.
inline constexpr int64_t kEventFirstFrameRendered = 0x10004001;
inline constexpr int kErrRenderEmptyFrame = 0x10004004;

// Camera and sound devices.
inline constexpr int kErrCaptureWrongState = 0x10005001;
inline constexpr int kErrCameraOpen = 0x10005003;
inline constexpr int kErrMicrophoneOpen = 0x10005004;
inline constexpr int kErrPlayoutOpen = 0x10005008;
inline constexpr int kErrPlayoutWrongState = 0x10005009;
inline constexpr int64_t kEventMicrophoneOpened = 0x10005502;
inline constexpr int64_t kEventCameraClosed = 0x10005503;

// The engine's life cycle and control loop.
inline constexpr int64_t kEventInitialized = 0xf0030201;
inline constexpr int64_t kEventPreviewStarted = 0xf0030202;
inline constexpr int64_t kEventPreviewStopped = 0xf0030203;
inline constexpr int64_t kEventPushPaused = 0xf0030204;
inline constexpr int64_t kEventPushResumed = 0xf0030205;
inline constexpr int64_t kEventPushRestarted = 0xf0030206;
inline constexpr int64_t kEventVideoEncoderInitialized = 0xf0030207;
// param1: the encoder's measured bitrate; param2: the new target, both in bit/s.
inline constexpr int64_t kEventBitrateAdjusted = 0xf0030209;
// param1: the capture frame rate before; param2: now.
inline constexpr int64_t kEventFrameRateChanged = 0xf003020a;
// param1, param2: the output width and height before; param3, param4: now.
inline constexpr int64_t kEventResolutionChanged = 0xf003020b;
// param6: the graphics context.
inline constexpr int64_t kEventVideoOutputAttached = 0xf003020c;
inline constexpr int64_t kEventVideoOutputReleased = 0xf003020d;
// param1: the target in kbit/s.
inline constexpr int64_t kEventRealtimeTargetChanged = 0xf003020e;
// param6: the group; text1: the name; text2: the record as JSON. See core/biz_event.h.
inline constexpr int64_t kEventBusiness = 0xf003090d;
inline constexpr int64_t kEventMediaInfoDue = 0xf003090e;
inline constexpr int kErrLowPerformance = 0x30020303;

// Verdicts of bitrate control. param1: the encoder's measured bitrate; param2: the pusher's.
inline constexpr int kErrNetworkTooPoor = 0x30020301;
inline constexpr int kErrBitrateControlFailed = 0x30020302;
inline constexpr int kErrRealtimeNetworkReset = 0x30020304;
inline constexpr int kErrNetworkStillPoor = 0x30020305;
inline constexpr int64_t kEventNetworkRecovered = 0xf0030904;

// Background music.
inline constexpr int kErrBgmOpen = 0x30010501;
inline constexpr int64_t kEventBgmOpened = 0xf0030301;
inline constexpr int64_t kEventBgmStopped = 0xf0030302;
inline constexpr int64_t kEventBgmPaused = 0xf0030303;
inline constexpr int64_t kEventBgmResumed = 0xf0030304;
inline constexpr int64_t kEventBgmCompleted = 0xf0030305;
// param1, param2: the position and the duration that the player reports.
inline constexpr int64_t kEventBgmProgress = 0xf0030306;

// The pusher plugins.
inline constexpr int64_t kEventPushStarted = 0xf0030901;
inline constexpr int64_t kEventPushStopped = 0xf0030902;
inline constexpr int64_t kEventReconnectStarted = 0xf0030905;
inline constexpr int64_t kEventReconnectSucceeded = 0xf0030906;
// param1, param3: counters of the send queue.
inline constexpr int64_t kEventFramesDropped = 0xf0030907;
inline constexpr int64_t kEventFirstFrameSent = 0xf0030908;
inline constexpr int64_t kEventSeiSent = 0xf0030909;
inline constexpr int64_t kEventConnectionLost = 0xf003090a;
inline constexpr int kErrPusherWrongState = 0x30020901;
// The start's failures. text1, text2: the code and description of the server's refusal, if it
// sent one; else param1: the seconds it had to answer, if it took the connection and never did.
inline constexpr int kErrRtmpConnect = 0x30010901;        // The connection attempt returned -1.
inline constexpr int kErrRtmpConnectStream = 0x30020902;  // It returned -2.
inline constexpr int kErrRtmpBadUrl = 0x30020903;
inline constexpr int kErrRtmpUnusable = 0x30020904;
// text1, text2: the status and meaning of the real-time server's last refusal, if one ended it.
inline constexpr int kErrReconnectFailed = 0x30020906;
inline constexpr int kErrSendTimeout = 0x30020907;
inline constexpr int kErrRealtimeWrongState = 0x30020909;
// The notification's first value, and the event's param1, says why the real-time push ended.
inline constexpr int kErrFallbackToRtmp = 0x3002090a;
inline constexpr int kFallbackServerAsked = -8;     // The server answered with status 611.
inline constexpr int kFallbackNoAnswer = -4;        // The publish had no final answer in time.
inline constexpr int kFallbackNameUnresolved = -6;  // The server's name did not resolve.

// Whether a notification with this code still reaches the application during a restart.
constexpr bool PassesRestartFilter(int64_t code) {
  return code >= 0x30000000 && code <= 0x30030900;
}

}  // namespace avcore
