#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/processing/corvyn_apm.h"
#include "audio/processing/corvyn_apm_dumps.h"
#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/echo/corvyn_aec.h"
#include "audio/processing/filters/band_splitter.h"
#include "audio/processing/filters/rmdc.h"
#include "audio/processing/gain/corvyn_agc.h"
#include "audio/processing/howling/howling.h"
#include "audio/processing/noise/corvyn_denoise_impl.h"

namespace corvyn_apm {

// The stages of the module and their settings. Every 10 ms at the processing rate pass through
//
//   split, DC removal, noise analysis, echo cancellation, noise suppression, gain, howling, merge
//
// A stage is made when it is first switched on, and keeps its state while it is off.
class CaptureChain {
 public:
  // 10 ms of each channel; those beyond the channel count are ignored.
  using Frame = std::array<std::span<int16_t>, kApmMaxChannels>;

  explicit CaptureChain(const ApmModules& modules);

  int Init(int rate, int mic_channels, int ref_channels);
  int SetParameter(ApmParameter id, int value);
  int SetConfig(const ApmConfig& config);

  // Works in place. Returns false when a stage refuses the frame.
  bool Process(const Frame& frame);

  const ApmDumps& dumps() const { return dumps_; }

 private:
  struct Channel {
    std::unique_ptr<Aec> echo;
    std::unique_ptr<CorvynNs> noise;
    std::unique_ptr<HowlingDetector> howling;
    DcRemover dc_remover;
    BandSplitter splitter;
    BandSplitter aec_dump_splitter;
    BandSplitter ans_dump_splitter;
  };

  struct EchoSettings {
    bool on = false;
    int nlp_mode = 4;
    int delay_agnostic = 3;
    int extended_filter = 1;
    int refined_filter = 0;
    bool dump = false;
    bool hard_aec_used = false;
  };

  struct NoiseSettings {
    bool requested = false;
    bool on = false;  // As requested, unless something outside suppresses the noise.
    int external_suppression = 0;
    int policy = 3;
    int frame_mode = 1;
  };

  struct GainSettings {
    bool on = false;
    AgcMode mode = AgcMode::kAdaptiveDigital;
    AgcConfig config;
    MicSetting mic = {.level = 210, .boost = -1};
    int min_mic_level = 0;
    int max_mic_level = 255;
  };

  // The time that a stage took since its last periodic log line.
  struct Cost {
    int frames = 0;
    int64_t microseconds = 0;
  };

  std::span<Channel> channels() { return std::span(channels_).first(channel_count_); }
  // The channels that echo cancellation and noise suppression run on.
  size_t cleaned_channels() const { return stereo_copy_ ? 1 : channel_count_; }

  // corvyn_apm_settings.cc
  int InitEchoCanceller(Channel& channel);
  int InitNoiseSuppressor(Channel& channel);
  int InitGainControl();
  void InitHowlingDetector(Channel& channel);
  int ApplyEchoSettings();
  int ApplyNoiseSettings();
  template <typename T, typename Value>
  bool Change(ApmParameter id, T& setting, Value value);
  int SwitchEchoCancellation(bool on);
  int SwitchNoiseSuppression(bool on);
  void SwitchHowlingDetection(bool on);
  void SetHowlingMode(int value);
  std::optional<int> SetEchoParameter(ApmParameter id, int value);
  std::optional<int> SetNoiseParameter(ApmParameter id, int value);
  std::optional<int> SetGainParameter(ApmParameter id, int value);
  std::optional<int> SetBoostParameter(ApmParameter id, int value);
  std::optional<int> SetGeneralParameter(ApmParameter id, int value);

  // corvyn_apm_chain.cc
  void LogParameters() const;
  bool MeasureRawCapture();
  void AnalyzeNoise();
  void CancelEcho();
  bool SuppressNoise();
  bool ControlGain();
  void ReportGain();
  void ControlHowling();
  void DumpBands(ApmDump dump, BandSplitter Channel::*splitter);

  ApmDumps dumps_;
  int rate_ = 0;  // 0 before Init.
  BandLayout layout_;
  size_t channel_count_ = 0;
  int ref_channels_ = 0;

  EchoSettings echo_;
  NoiseSettings noise_;
  GainSettings gain_;
  bool howling_on_ = false;
  HowlingMode howling_mode_ = HowlingMode::kCancelFeedback;
  bool stereo_copy_ = false;
  // Kept only so that the meta dump records their changes.
  bool noise_reserved_ = false;
  bool gain_reserved_ = false;

  std::array<Channel, kApmMaxChannels> channels_;
  CorvynAgc agc_;
  std::array<FloatBands, kApmMaxChannels> bands_;
  std::array<Int16Bands, kApmMaxChannels> pcm_bands_;
  std::array<Int16Bands, kApmMaxChannels> raw_bands_;

  bool parameters_logged_ = false;
  bool saturation_ = false;
  bool music_ = false;
  uint64_t frames_ = 0;
  Cost echo_cost_, gain_cost_;
  int last_howling_result_ = 0;
  std::optional<uint64_t> last_howling_report_;
};

}  // namespace corvyn_apm
