// The configuration and status records of the gain control. Levels are in dBFS.

#pragma once

#include <cstdint>

namespace corvyn_apm {

enum class AgcMode {
  kAdaptiveAnalog = 1,  // Also recommends microphone and boost levels.
  kAdaptiveDigital = 2,
};

// How far the compression gain may adapt. The main-speaker modes also adapt that ceiling, so that
// distant voices are not lifted to the level of the nearest one.
enum GainAdaptiveMode : int16_t {
  CorvynAgcGainAdaptiveOff = 0,
  CorvynAgcModeLow = 1,
  CorvynAgcModeModerate = 2,
  CorvynAgcModeHigh = 3,
  CorvynAgcModeMainSpeaker = 4,
  CorvynAgcModeMainSpeakerAggressive = 5,
};

struct AgcConfig {
  uint16_t targetLevelDbfs = 1;  // dB below full scale, 0 to 31.
  int16_t compressionGaindB = 9;
  uint16_t limiterEnable = 1;
  int16_t gainAdaptiveMode = CorvynAgcModeMainSpeakerAggressive;
  // The microphone boost that the platform offers.
  int16_t minBoostLevel = 0;
  int16_t maxBoostLevel = 0;
  int16_t boostLevelStep = 0;
  int16_t boostIsAvailable = 0;
  // What an earlier run learned, or -1.
  int16_t historyBoostLevel = -1;
  int16_t historyMicLevel = -1;
  int16_t historyDigitalGain = -1;
};

struct MicSetting {
  int level = 0;
  int boost = 0;

  bool operator==(const MicSetting&) const = default;
};

// What a level reads until it has been measured.
inline constexpr float kUnmeasuredLeveldB = -50;

struct CorvynAgcStatus {
  int curMicLevel = 180;
  int targetLevelDbfs = 0;  // The compressor's own target.
  int comGain = 0;
  float farEndLeveldB = kUnmeasuredLeveldB;
  float rawDataLeveldB = kUnmeasuredLeveldB;  // Input and output during speech,
  float procdDataLeveldB = kUnmeasuredLeveldB;
  float inputLeveldB = kUnmeasuredLeveldB;  // and over all frames.
  float outputLeveldB = kUnmeasuredLeveldB;
  float noisyDataLeveldB[2] = {kUnmeasuredLeveldB, kUnmeasuredLeveldB};  // Captured, and output.
  float babbleLeveldB = kUnmeasuredLeveldB;
  float mainSpeakerMaxGaindB = 0;
  int speechReliable = 0;  // 0 to 5.
  int babbleClass = 0;     // 0 to 4.
  int saturationEvents = 0;
  bool musicStrategy = false;
  int boostIsAvailable = 0;
  int inMicBoostLevel = 0;
  int minBoostLevel = 0;
  int maxBoostLevel = 0;
  int boostLevelStep = 0;
  int boostAdjustCounter = 0;
  // To be kept for the configuration of the next run.
  int historyBoostLevel = 0;
  int historyMicLevel = 0;
  int historyDigitalGain = 0;
  float olp = 0;  // The share of speech frames that would overload without the limiter.
};

}  // namespace corvyn_apm
