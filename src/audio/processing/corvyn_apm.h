// The audio processing module: echo cancellation, noise suppression, gain control and howling
// control of captured 16-bit PCM, behind one object with numbered parameters.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/processing/debug/module_log.h"

namespace corvyn_apm {

// Results. SetParameter also passes on the codes of the stage that refuses a value.
inline constexpr int kApmOk = 0;
inline constexpr int kApmUnsupportedRate = 1;
inline constexpr int kApmNotInitialized = 1;
inline constexpr int kApmResamplerFailed = 2;
inline constexpr int kApmEchoCancellerFailed = 2;
inline constexpr int kApmNoiseSuppressorFailed = 3;
inline constexpr int kApmGainControlFailed = 4;
inline constexpr int kApmProcessingFailed = 6;
inline constexpr int kApmTooManyChannels = 7;
inline constexpr int kApmMissingObject = 201;  // A null buffer, or a stage that was never made.

inline constexpr int kApmMaxChannels = 2;

// The ids of CorvynAP::SetParameter. Switches take 0 or 1.
enum class ApmParameter {
  kEchoCancellation = 101,
  kNlpMode = 102,  // 0..6. This and the next three are ignored while echo cancellation is off.
  kDelayAgnostic = 103,
  kExtendedFilter = 104,
  kRefinedFilter = 105,
  kEchoReserved = 106,
  kEchoDump = 107,
  kHardAecUsed = 108,

  kNoiseSuppression = 201,
  kNoisePolicy = 202,     // 0..3
  kNoiseFrameMode = 203,  // 1 for 20 ms blocks, 0 for 10 ms.
  kNoiseReserved = 204,
  kHowlingDetectionAlias = 205,
  kExternalSuppression = 206,  // Above 0, something else suppresses noise and the module does not.

  kGainControl = 301,
  kAgcMode = 302,  // 1 for adaptive analog, anything else for adaptive digital.
  kTargetLevelDbfs = 303,
  kCompressionGaindB = 304,
  kLimiterEnable = 305,
  kGainAdaptiveMode = 306,  // 0..5
  kMicLevel = 307,
  kMinMicLevel = 309,
  kMaxMicLevel = 310,
  kBoostIsAvailable = 311,
  kMicBoostLevel = 312,
  kMinBoostLevel = 314,
  kMaxBoostLevel = 315,
  kBoostLevelStep = 316,
  kGainReserved = 317,
  kHistoryBoostLevel = 318,
  kHistoryMicLevel = 319,
  kHistoryDigitalGain = 320,

  kHowlingDetection = 401,
  kHowlingWorkMode = 403,  // 1..4

  // 501 is the overload of SetParameter that takes an ApmConfig.
  kDumps = 502,       // Raw PCM from several points of the chain, under $HOME/Documents.
  kStereoCopy = 505,  // Cancel echo and suppress noise on the left channel only, then copy it.
};

// The stages that run from the start.
struct ApmModules {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool gain_control = false;
  bool howling_detection = false;
};

// The main switches and settings, to be set in one call.
struct ApmConfig {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool gain_control = false;
  int nlp_mode = 4;
  int delay_agnostic = 3;
  int extended_filter = 1;
  int refined_filter = 0;
  int noise_policy = 3;
  int noise_frame_mode = 1;
  int agc_mode = 2;
  int target_level_dbfs = 1;
  int compression_gain_db = 9;
  int limiter_enable = 1;
  int gain_adaptive_mode = 5;
};

class CaptureChain;
class CaptureFramer;

// Processes the sound of one microphone. It has no threads and no locks: use each object from one
// thread at a time. Processing allocates nothing.
class CorvynAP {
 public:
  explicit CorvynAP(const ApmModules& modules);
  ~CorvynAP();
  CorvynAP(const CorvynAP&) = delete;
  CorvynAP& operator=(const CorvynAP&) = delete;

  static const char* GetVersion();
  // Redirects the log lines of every instance. Null restores standard output.
  static void SetLogCallback(LogSink sink);

  // Rates are 8000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz. May be called again to change
  // the format; after a failure nothing is processed until a call succeeds.
  int Init(int mic_channels, int ref_channels, int near_rate, int far_rate, int out_rate);

  // Before or after Init. An unknown id is logged and accepted.
  int SetParameter(ApmParameter id, int value);
  // Stores everything, but stops applying it at a stage that has never been switched on.
  int SetParameter(const ApmConfig& config);

  // Processes interleaved samples; `in` and `out` may be the same memory. A block of exactly one
  // frame (10 ms, or 20 ms when a rate is 22050) comes straight back. Other lengths are queued, and
  // while the queue is short `out` gets silence and `out_count` is 0.
  int ProcessCaptureAudio(std::span<const int16_t> in, std::span<int16_t> out, size_t& out_count);

 private:
  std::unique_ptr<CaptureChain> chain_;
  std::unique_ptr<CaptureFramer> framer_;  // Null until Init succeeds.
};

}  // namespace corvyn_apm
