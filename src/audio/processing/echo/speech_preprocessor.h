#pragma once

#include <array>
#include <span>
#include <vector>

#include "audio/processing/dsp/scaled_fft.h"
#include "audio/processing/echo/aec_common.h"
#include "audio/processing/echo/bark_filter_bank.h"
#include "audio/processing/echo/mdf.h"

namespace corvyn_apm {

// A short-time spectral suppressor of the echo that a multi-delay filter leaves behind, with one
// amplitude gain per Bark band. Its output lags by one block. One thread at a time.
class SpeechPreprocessor {
 public:
  using Bins = std::array<float, kAecBlockLength>;  // Without the Nyquist bin.

  struct Settings {
    bool denoise = true;
    bool voice_activity = false;
    // The speech probability at which speech starts, and above which it continues.
    float speech_start = 0.35f;
    float speech_continue = 0.2f;
    // A simple gain control, which moves the RMS of speech toward `gain_level`.
    bool gain_control = false;
    float gain_level = 8000;
    float gain_increment_db = 12;  // Per second.
    float gain_decrement_db = 40;
    float max_gain = 30;
  };

  explicit SpeechPreprocessor(int rate);

  const Settings& settings() const { return settings_; }
  // Values are brought into their ranges.
  void Configure(const Settings& settings);
  // The source of the residual echo, or null. It must outlive its use here.
  void set_echo_state(MdfEcho* echo) { echo_ = echo; }
  void set_residual_mode(NlpMode mode) { mode_ = mode; }

  // Returns whether the block is speech, or true while voice activity is off.
  bool Run(AecPcmBlock& block);

  // All as of the last Run.
  const Bins& gains() const { return gains_; }
  const Bins& power_spectrum() const { return power_; }
  const Bins& noise_spectrum() const { return noise_; }
  float speech_probability() const { return speech_probability_; }
  float loudness() const { return loudness_; }
  float control_gain() const { return control_gain_; }

 private:
  using Bands = BarkFilterBank::Bands;

  void UpdateEchoNoise();
  void TrackMinimum();
  void TrackNoise();
  void ComputeGains();
  void UpdateControlGain();
  void Synthesize(AecWindow& spectrum, AecPcmBlock& block);

  float block_seconds_;
  Settings settings_;
  MdfEcho* echo_ = nullptr;
  NlpMode mode_ = NlpMode::kPreprocessorLight;
  ScaledRealFft fft_{kAecFftSize};
  std::vector<float> window_;
  BarkFilterBank bank_;

  AecWindow input_{};
  AecBlock overlap_{};
  int blocks_ = 0;
  int blocks_in_minimum_ = 0;
  AecBins residual_echo_{};
  Bins power_{}, echo_noise_{}, noise_{}, gains_{};
  Bins smoothed_power_{}, minimum_{}, running_minimum_{};
  Bands clean_power_{};  // The estimate of the speech alone.
  Bands smoothed_prior_{};
  float speech_probability_ = 0;
  bool was_speech_ = false;
  float loudness_ = 0;
  float control_gain_ = 1;
};

// The factor by which the optimal amplitude estimate exceeds the Wiener gain.
float HypergeometricGain(float theta);

}  // namespace corvyn_apm
