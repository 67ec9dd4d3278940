#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "audio/processing/analysis/envelope.h"
#include "audio/processing/analysis/music_detector.h"
#include "audio/processing/analysis/noiselevel.h"
#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/filters/rmdc.h"
#include "audio/processing/gain/agc_types.h"
#include "audio/processing/gain/digital_agc.h"
#include "audio/processing/gain/voicing.h"

namespace corvyn_apm {

inline constexpr int kAgcOk = 0;
inline constexpr int kAgcRefused = -1;
inline constexpr int kAgcBadFormat = -2;
inline constexpr int kAgcGainTableFailed = -2;
inline constexpr int kAgcBadMode = -3;

// Automatic gain control. It measures the speech level, steers the gain of a compressor so that
// speech comes out near the target level, and in analog mode also steers the microphone.
//
// For every 10 ms, call ProcessCaptureRawAudio on the untouched capture, then AnalyzeCaptureAudio
// and ProcessCaptureAudio on the cleaned one. Each takes one frame per channel. One thread at a
// time.
class CorvynAgc {
 public:
  CorvynAgc() = default;
  ~CorvynAgc();
  CorvynAgc(const CorvynAgc&) = delete;
  CorvynAgc& operator=(const CorvynAgc&) = delete;

  // Forgets everything but the state of the music and voicing analyses.
  int Init(int fs, int channels, int min_mic_level, int max_mic_level, AgcMode mode);
  int SetConfig(const AgcConfig& config);
  // Applies only the target level, compression gain and limiter switch, as they stand.
  int UpdateConfig(const AgcConfig& config);

  // Both read band 0 only. `saturation` is raised by eight clipped frames in a row and cleared by
  // one that is not.
  int ProcessCaptureRawAudio(std::span<const Int16Bands> raw, std::span<const Int16Bands> frames,
                             bool high_pass_on, bool& saturation);
  int AnalyzeCaptureAudio(std::span<const Int16Bands> frames, bool ns_active);
  // `recommended` gets the setting that the microphone should have for the next frame.
  int ProcessCaptureAudio(std::span<Int16Bands> frames, MicSetting current, MicSetting& recommended,
                          bool music);

  CorvynAgcStatus GetStatus() const;

 private:
  static constexpr int kFrameMs = 10;
  static constexpr float kMeterReleaseMs = 15000;
  // A pitch period above this many ms counts as speech.
  static constexpr float kSpeechVoicingScore = 3.5f;
  // Below this level, noise does not stand in the way of more gain.
  static constexpr float kQuietRoomDb = -41;
  static constexpr uint64_t kDecisionsBeforeLearning = 20;

  struct Settings {
    int compressionGaindB = 9;
    int targetLevelDbfs = 9;  // Of the compressor; alph lowers its output to the configured level.
    bool limiterEnable = true;
    int gainAdaptiveMode = CorvynAgcGainAdaptiveOff;
    int requested_mode = CorvynAgcGainAdaptiveOff;
    int tarCompGaindB = 9;
    int maxCompGain = 35;
    float alph = 1;
    float offset = 0;  // alph in dB of attenuation.
    float target_amplitude = 29000;
    bool limiter_only = false;
    bool fixed_digital_only = false;

    bool adaptive() const { return !limiter_only && !fixed_digital_only; }
  };

  struct Levels {
    float rawDataLeveldB = kUnmeasuredLeveldB;
    float procdDataLeveldB = kUnmeasuredLeveldB;
    float inputLeveldB = kUnmeasuredLeveldB;
    float outputLeveldB = kUnmeasuredLeveldB;
    float captureNoiseLeveldB = kUnmeasuredLeveldB;
    float babble_accumulator = kUnmeasuredLeveldB;
    float babbleLeveldB = kUnmeasuredLeveldB;
    float outputNoiseLeveldB = kUnmeasuredLeveldB;
    float speechLevelDbfs = kUnmeasuredLeveldB;
  };

  // How much of the time since it was last evaluated was of one kind.
  struct Window {
    static constexpr int kCeilingMs = INT16_MAX;  // The counts stop here.
    static constexpr int kStaleMs = 3960;

    void CountActive() { active_ms = std::min(active_ms + kFrameMs, kCeilingMs); }
    void CountFrame() { total_ms = std::min(total_ms + kFrameMs, kCeilingMs); }
    bool stale() const { return total_ms > kStaleMs; }
    // Starts the next window.
    float TakeRatio() {
      const double ratio = active_ms / (total_ms + 0.00001);
      *this = {};
      return static_cast<float>(ratio);
    }

    int active_ms = 0;
    int total_ms = 0;
  };

  struct Tracking {
    uint64_t frames = 1;
    int holdFrames = 300;  // While above 0, levels are not trusted and gain does not adapt.
    bool converged = false;
    bool reinit_requested = false;
    bool ns_active = true;
    float voicing_score = 0;
    float mainSpeakerMaxGaindB = 30;
    float maxGainTrend = kUnmeasuredLeveldB;

    Window speech, noise, music;
    float speech_ratio = 0;  // Non-zero only in a frame that completes a speech window.
    int speechReliable = 0;
    std::array<float, 4> noise_ratios{};  // Newest last.
    float babble_sum = 0;
    int babble_count = 0;
    int babble_class = 0;
    float music_ratio = 0;
    int music_frames = 0;
    bool musicStrategy = false;

    int clipped_frames = 0;
    int saturation_events = 0;
    uint64_t speech_frames = 0;
    uint64_t overload_frames = 0;
    float olp = 0;
  };

  struct Microphone {
    void StartFastDecisions() {
      micLevelStep = 16;
      decision_period = 4;
      fast_decisions_left = 4;
    }

    int minMicLevel = 0;
    int maxMicLevel = 0;
    MicSetting current = {.level = 225};
    uint64_t decisionCounter = 1;
    int micLevelStep = 16;
    unsigned decision_period = 4;
    int fast_decisions_left = 4;
    int saturation_hold = 0;
    int noise_limit_events = 0;
    int at_floor_count = 0;
    int at_maximum_count = 0;
    bool boost_lower_requested = false;
    int boostAdjustCounter = 0;
    bool calibrated = false;
  };

  static bool IsUnmeasured(float level_db, float tolerance = 0.01f) {
    return std::abs(level_db - kUnmeasuredLeveldB) < tolerance;
  }
  // Smooths toward `value`, or takes it when it is the first.
  static void Track(float& level_db, float value, float rate) {
    level_db += (IsUnmeasured(level_db) ? 1 : rate) * (value - level_db);
  }

  // corvyn_agc.cc
  bool Accepts(const char* operation, const AgcConfig& config) const;
  void SelectMode(const AgcConfig& config);
  void SelectTarget(int target_level_dbfs);
  bool BuildGainTables(const char* operation);
  bool SetCompressionGain(int gain_db);

  // corvyn_agc_frame.cc
  bool Accepts(const char* operation, std::span<const Int16Bands> frames) const;
  std::span<int16_t> InterleaveLowBands(std::span<const Int16Bands> frames);
  void DetectSaturation(int peak, bool& saturation);
  void ClassifyPreviousFrame();
  void Reinit();
  void TrackMusicFlag(bool music);
  void PredictOverload(const Int16Bands& frame);
  void AnalyzeOutput(std::span<const Int16Bands> frames);
  void TrackOverallLevels();
  void ScaleToTarget(std::span<Int16Bands> frames) const;

  // corvyn_agc_adaptation.cc
  void EvaluateSpeechWindow();
  void TrackSpeechLevel();
  void TrackSpeechGatedLevels();
  void EvaluateNoiseWindow();
  void TrackBabble();
  void EvaluateMusicWindow();
  void AdaptCeiling();
  bool StepCompressionGain();
  bool LimitOutputNoise();

  // corvyn_agc_microphone.cc
  bool SteerMicrophone(MicSetting& next);
  void DecideMicLevel(MicSetting& next);
  void BackOffFromSaturation(MicSetting& next);
  void FollowSpeechLevel(MicSetting& next);
  void AdjustBoost(MicSetting& next);
  void ChooseStartingPoint(MicSetting& next);
  bool Calibrate(MicSetting& next);
  void LearnForNextRun(const MicSetting& next);

  bool initialized_ = false;
  int fs_ = 0;
  size_t channels_ = 1;
  BandLayout layout_;
  AgcMode mode_ = AgcMode::kAdaptiveDigital;

  AgcConfig saved_;    // As last given to SetConfig.
  AgcConfig applied_;  // As in effect; its history fields hold what this run has learned.
  Settings settings_;
  Levels levels_;
  Tracking tracking_;
  Microphone mic_;

  DcRemover dc_remover_;
  NoiseLevelEstimator noise_estimator_{1, kBandRate};
  EnvelopeMeter input_meter_{1, kBandRate, kMeterReleaseMs};
  EnvelopeMeter output_meter_{1, kBandRate, kMeterReleaseMs};
  VoicingEstimator voicing_;
  CorvynMusicDetector music_detector_{MusicNetworkMode::kGainControl};
  float music_probability_ = 0;
  std::array<DigitalAgc, 2> digital_;
  std::array<int16_t, 2 * kMaxBandLength> scratch_{};
};

}  // namespace corvyn_apm
