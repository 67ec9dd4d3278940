#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "audio/processing/analysis/envelope.h"
#include "audio/processing/analysis/vadlevel.h"
#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/dsp/scaled_fft.h"
#include "audio/processing/echo/aec_common.h"

namespace corvyn_apm {

// What the multi-delay filter knows after a block.
struct MdfSignals {
  AecWindow near{};
  AecWindow far{};
  AecWindow output{};
  AecWindow rounded_echo{};  // The echo estimate as it would sound.
  // These three are pre-emphasised.
  AecWindow echo{};
  AecWindow emphasized_far{};
  AecBlock emphasized_near{};

  int rate = kBandRate;
  float leak = 0;  // The power of the remaining echo over that of the echo estimate.
  float pey = 1;   // How much the powers of error and echo estimate vary together.
  bool adapted = false;
};

// Two estimates of the power spectrum of the echo that the multi-delay filter has left in its
// output. Call either of them once after every block.
class MdfResidualEstimator {
 public:
  MdfResidualEstimator();

  // Forgets the coherences only.
  void Reset();
  void set_mode(NlpMode mode) { mode_ = mode; }
  void set_start_up_counter(int blocks) { start_up_counter_ = blocks; }
  bool start_up_done() const { return start_up_done_; }

  // Scales the spectrum of the echo estimate by how much the output still resembles it. Until the
  // filter has adapted it puts the far end in the place of that estimate.
  AecBins ScaleEchoEstimate(MdfSignals& signals);
  // Follows the transfer from a reference to the output in each bin, and watches for blocks that
  // hold nothing but echo. `noise` is the noise power of the lowest bins.
  AecBins TrackTransfer(const MdfSignals& signals, std::span<const float> noise);

 private:
  // The smoothed coherence of a signal with the reference.
  struct Coherence {
    AecBins Update(const Spectrum& signal, const Spectrum& reference);

    AecBins signal_power{};
    AecBins reference_power{};
    Spectrum cross;
  };

  // The smoothed share of the output's power that a residual estimate leaves unexplained.
  struct UnexplainedShare {
    float Update(const AecBins& output, const AecBins& residual, size_t begin, size_t end);

    AecBins difference{};
    AecBins power{};
    float total = 0;
    float unexplained = 0;
  };

  struct Measures {
    float low_share = 0;   // Unexplained, between 100 and 500 Hz,
    float full_share = 0;  // and over all bins.
    float output_coherence = 0;
    float near_coherence = 0;
  };

  // The working values of one call of TrackTransfer.
  struct Block;

  Spectrum Transform(AecWindow samples);
  Spectrum WindowedTransform(AecWindow samples);
  void TrackFarEnd(const MdfSignals& signals, Block& block);
  AecWindow ChooseReference(const MdfSignals& signals);
  void MeasureSpectra(const MdfSignals& signals, Block& block);
  void MeasureLowBand(const MdfSignals& signals, Block& block);
  float TransferBound(const MdfSignals& signals, std::span<const float> noise, const Block& block);
  void RefineResidual(const MdfSignals& signals, Block& block);
  bool TrackEchoEnergy(const MdfSignals& signals, const Block& block);
  void SetEnergyAverage(float average);
  bool HoldsOnlyEcho(const Block& block);
  bool NearEndIsEmerging(const Measures& now);
  int EchoCountChange(float remaining_db, const Block& block) const;
  bool PrefersFirstEstimate(const Block& block, bool silent);

  ScaledRealFft fft_{kAecFftSize};
  std::vector<float> window_;
  NlpMode mode_ = NlpMode::kPreprocessorLight;

  EnvelopeMeter far_meter_;
  LevelVad far_vad_{1, kBandRate, LevelVadPreset::kMinus56};
  bool far_was_loud_ = false;
  int far_onset_hold_ = 0;
  float far_magnitude_ = 0;
  int start_up_counter_ = kAecStartUpBlocks;
  int start_up_hold_ = 0;
  bool start_up_done_ = false;
  int warm_up_blocks_ = 0;

  AecWindow rectified_reference_{};
  float near_correlation_ = 0;    // Of the echo estimate with the near end,
  float output_correlation_ = 0;  // and with the output.
  Coherence near_coherence_, output_coherence_, cleaned_coherence_;
  UnexplainedShare low_share_, full_share_;
  Measures previous_;

  int echo_only_count_ = 0;
  int emerging_run_ = 0;
  AecBins residual_peak_{};
  float energy_average_ = 0;
  float echo_threshold_db_ = 0;
  int echo_count_ = 0;
};

}  // namespace corvyn_apm
