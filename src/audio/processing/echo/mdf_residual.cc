/*
 * Turns one block of filter signals into the power spectrum of the echo left in the output, by two
 * separate routes. The simple one multiplies the spectrum of the echo estimate by a scale picked
 * from the leak and two correlations. The other multiplies a reference by a transfer for each bin.
 * It measures far end, spectra and low band, bounds the transfer, refines it, and then picks the
 * first estimate, the refined one or the whole output. Averages, holds and counters carry over
 * between blocks, and both routes write the same two correlations.
 */
#include "audio/processing/echo/mdf_residual.h"

#include <cmath>
#include <utility>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/dsp/windows.h"

namespace corvyn_apm {
namespace {

constexpr float kRate = 0.1f;  // Of all smoothers here.
constexpr float kPeyScale = 16384;
constexpr float kFullScalePower = kFullScale * kFullScale;
constexpr float kPureEchoCorrelation = 0.98f;

constexpr float kFarReleaseMs = 100;
constexpr float kLoudFarDb = -28;
constexpr float kAudibleFarDb = -60;
constexpr int kFarOnsetBlocks = 9;
constexpr float kActiveFarMagnitude = 200;
constexpr int kStartUpHoldBlocks = 62;
constexpr int kWarmUpBlocks = 250;

constexpr float kMaxTransfer = 120;
constexpr size_t kFirstDistortionBin = 8;
constexpr int kMaxEchoCount = 20;

float Decibels(float power) { return 10 * std::log10(power + kAecEpsilon); }
float Dbfs(float power) { return Decibels(power / kFullScalePower); }

// From 0 to 1; 0 when either is silent.
float Correlation(std::span<const float> a, std::span<const float> b) {
  const float correlation = NormalizedCorrelation(a, b);
  // A result that is not finite has to stop here. Once in the smoothed correlations of
  // MeasureSpectra it would never leave them.
  return std::isfinite(correlation) ? std::abs(correlation) : 0;
}

AecBins PowerOf(const Spectrum& spectrum) {
  AecBins power;
  for (size_t k = 0; k < kAecBins; ++k) power[k] = Norm(spectrum.At(k));
  return power;
}

// These sum over the bins `first` to `last`, both included.
float SumOf(const AecBins& values, size_t first, size_t last) {
  return Sum(std::span(values).subspan(first, last + 1 - first));
}
float Excess(const AecBins& power, const AecBins& removed, size_t first, size_t last) {
  float sum = 0;
  for (size_t k = first; k <= last; ++k) sum += std::max(power[k] - removed[k], 0.f);
  return sum;
}

size_t BinOf(int hz, int rate) {
  // The cap matters at low rates. RefineResidual goes up to four times the 500 Hz bin, and 4 *
  // (kAecBins / 4 - 1) still lies below the last bin. `rate` must be above 0.
  const long bin = std::lround(static_cast<double>(kAecFftSize) * hz / rate);
  return std::min(static_cast<size_t>(bin), kAecBins / 4 - 1);
}

// Zero counts as positive. A tone with a period of 10 samples changes sign twice in each period
// and so scores about 0.2, which is the limit in TrackEchoEnergy.
float SignChangeRate(const AecWindow& samples) {
  int changes = 0;
  for (size_t i = 1; i < samples.size(); ++i) changes += (samples[i] < 0) != (samples[i - 1] < 0);
  return static_cast<float>(changes) / kAecFftSize;
}

// `near` and `output` are the correlations of those signals with the echo estimate.
float EchoScale(const MdfSignals& signals, float near, float output) {
  // The more the output resembles the echo estimate, the larger the multiple of the leak. With
  // `near` at 0.85 and `output` at 0.12 the middle case takes row 1, column 1, a factor of 10. A
  // leak of 0.2 and a `p` of 3 then give 2. There `p` competes with the factor, but in the last
  // case with the finished product.
  const float leak = signals.leak;
  const float p = signals.pey / kPeyScale;
  float scale;
  if (near < 0.5f && output < 0.15f) {
    scale = 2 * leak;
  } else if (near <= kPureEchoCorrelation && output < (near > 0.9f ? 0.1f : 0.25f)) {
    constexpr float kFactors[3][2] = {{2.5f, 5}, {5, 10}, {10, 15}};
    scale = std::max(kFactors[(output >= 0.1f) + (output >= 0.15f)][near > 0.8f], p) * leak;
  } else {
    constexpr float kFactors[] = {20, 25, 30};
    scale = std::max(kFactors[(output >= 0.4f) + (output >= 0.5f)] * leak, p);
  }
  if (signals.adapted) return scale;
  // Before adaptation the scale has a floor that climbs in steps with the leak. A leak of 0.35
  // gives ceil(3.5) - 1 = 3 and a floor of 10 * 3 * 0.35 = 10.5, while one below 0.1 gives a floor
  // of 0.
  const float tenths_exceeded = std::clamp(std::ceil(10 * leak) - 1, 0.f, 9.f);
  return std::max(scale, 10 * tenths_exceeded * leak);
}

}  // namespace

// TrackTransfer sets the bins and the covariation, and its steps fill in the rest for one another.
// `reference_power` starts as the power of `reference`, but MeasureSpectra may raise it, so the
// two need not agree afterwards.
struct MdfResidualEstimator::Block {
  // The residual is the reference times the transfer, but never more than the output.
  void LimitResidual() {
    // This uses the transfer as it stands, so it has to run again after each change to it. The cap
    // keeps output less residual from falling below 0, which keeps the unexplained shares between
    // 0 and 1.
    for (size_t k = 0; k < kAecBins; ++k) {
      residual[k] = std::min(output_power[k], transfer[k] * reference_power[k]);
    }
  }

  size_t low_bin, high_bin, mid_bin;  // 100, 500 and 1000 Hz.
  float covariation;                  // Pey on a scale where 1 is substantial.
  bool far_active = false;
  float return_loss_db = 0;
  float reference_to_output = 0;  // Between 100 and 500 Hz.
  Spectrum reference, output;
  AecBins reference_power, output_power, output_coherence, transfer, residual;
  Measures measures;
};

AecBins MdfResidualEstimator::Coherence::Update(const Spectrum& signal, const Spectrum& reference) {
  // Only the smoothing makes this informative, because a single block is fully coherent with
  // anything. The first block after a reset therefore gives about 1 in each bin where both signals
  // have power, and lower values appear as the phases of later blocks disagree.
  AecBins coherence;
  for (size_t k = 0; k < kAecBins; ++k) {
    const auto product = Conj(signal.At(k)) * reference.At(k);
    Smooth(signal_power[k], Norm(signal.At(k)), kRate);
    Smooth(reference_power[k], Norm(reference.At(k)), kRate);
    Smooth(cross.re[k], product.re, kRate);
    Smooth(cross.im[k], product.im, kRate);
    coherence[k] = Norm(cross.At(k)) / (signal_power[k] * reference_power[k] + kAecEpsilon);
  }
  return coherence;
}

// `end` itself is left out, unlike `last` in SumOf. Each bin's smoothed share is weighted by its
// present output: a difference of 2 on a power of 10 makes an output of 20 add 4 to the
// unexplained sum and 20 to the total. The sums are smoothed before the division, so a quiet block
// hardly moves the result.
float MdfResidualEstimator::UnexplainedShare::Update(const AecBins& output, const AecBins& residual,
                                                     size_t begin, size_t end) {
  float block_total = 0;
  float block_unexplained = 0;
  for (size_t k = begin; k < end; ++k) {
    Smooth(difference[k], output[k] - residual[k], kRate);
    Smooth(power[k], output[k], kRate);
    block_total += output[k];
    block_unexplained += difference[k] / std::max(power[k], kAecEpsilon) * output[k];
  }
  Smooth(total, block_total, kRate);
  Smooth(unexplained, block_unexplained, kRate);
  return unexplained / (total + kAecEpsilon);
}

MdfResidualEstimator::MdfResidualEstimator()
    : window_(PowerComplementaryWindow(kAecFftSize)), far_meter_(1, kBandRate, kFarReleaseMs) {}

// The shares, the echo counters and the start-up and warm-up counts carry on from where they were.
void MdfResidualEstimator::Reset() {
  near_correlation_ = 0;
  near_coherence_ = output_coherence_ = cleaned_coherence_ = {};
}

Spectrum MdfResidualEstimator::Transform(AecWindow samples) {
  // The transform overwrites this function's own copy of the samples. The first and last bins are
  // real and sit at the two ends of the array. Between them, bin k has its real part at 2k - 1 and
  // its imaginary part at 2k.
  fft_.Forward(samples, samples);
  Spectrum spectrum;
  spectrum.re.front() = samples.front();
  spectrum.re.back() = samples.back();
  for (size_t k = 1; k < kAecBins - 1; ++k) {
    spectrum.Set(k, Complex<float>{samples[2 * k - 1], samples[2 * k]});
  }
  return spectrum;
}

Spectrum MdfResidualEstimator::WindowedTransform(AecWindow samples) {
  ApplyWindow(window_, samples, samples);
  return Transform(samples);
}

AecBins MdfResidualEstimator::ScaleEchoEstimate(MdfSignals& signals) {
  // This overwrites the newer half of the caller's echo, so the correlations and the spectrum
  // below then describe the far end. Unlike in MeasureSpectra, the correlations are those of this
  // block alone.
  if (!signals.adapted) {
    for (size_t i = 0; i < kAecBlockLength; ++i) {
      signals.echo[kAecBlockLength + i] = 5 * signals.emphasized_far[i];
    }
  }
  near_correlation_ = Correlation(NewerHalf(signals.echo), signals.emphasized_near);
  output_correlation_ = Correlation(NewerHalf(signals.echo), NewerHalf(signals.output));
  const float scale = Square(1.5f) * EchoScale(signals, near_correlation_, output_correlation_);

  AecBins residual = PowerOf(Transform(signals.echo));
  for (float& power : residual) power *= scale;
  return residual;
}

AecBins MdfResidualEstimator::TrackTransfer(const MdfSignals& signals,
                                            std::span<const float> noise) {
  Block block = {.low_bin = BinOf(100, signals.rate),
                 .high_bin = BinOf(500, signals.rate),
                 .mid_bin = BinOf(1000, signals.rate),
                 .covariation = signals.pey / kPeyScale};
  // The order matters. The low band needs the onset hold and the powers from the first two steps,
  // and the bound needs `far_active` and the low band's share.
  TrackFarEnd(signals, block);
  MeasureSpectra(signals, block);
  MeasureLowBand(signals, block);

  const float bound = TransferBound(signals, noise, block);
  // This replaces the flat transfer that MeasureLowBand tried out. A coherence up to 0.1 leaves
  // the bound as it is and a full one makes it tenfold, so a bound of 4 at a coherence of 0.5
  // gives 20.
  for (size_t k = 0; k < kAecBins; ++k) {
    block.transfer[k] = std::max(block.output_coherence[k], 0.1f) * 10 * bound;
  }
  block.LimitResidual();
  // Kept because the refinement can only raise the transfer, and PrefersFirstEstimate may call for
  // the milder version.
  const AecBins first_estimate = block.residual;

  RefineResidual(signals, block);
  block.measures.full_share = full_share_.Update(block.output_power, block.residual, 1, kAecBins);
  const bool silent = !TrackEchoEnergy(signals, block);
  // HoldsOnlyEcho has to come first in this condition. It advances counters, and behind the
  // correlation test it would be skipped on some blocks.
  if (HoldsOnlyEcho(block) || near_correlation_ >= kPureEchoCorrelation) {
    block.residual = block.output_power;
  }
  return PrefersFirstEstimate(block, silent) ? first_estimate : block.residual;
}

void MdfResidualEstimator::TrackFarEnd(const MdfSignals& signals, Block& block) {
  AecPcmBlock samples;
  const float level_db = far_meter_.Process(FloatToInt16(NewerHalf(signals.far), samples)).mean;
  const bool loud = level_db > kLoudFarDb;
  // Only a rise from below the loud level starts the hold. It lasts nine blocks, counting the one
  // with the onset, and MeasureLowBand allows the full transfer meanwhile.
  far_onset_hold_ = loud && !far_was_loud_ ? kFarOnsetBlocks : std::max(far_onset_hold_ - 1, 0);
  far_was_loud_ = loud;

  for (size_t i = 0; i < kAecBlockLength; ++i) {
    samples[i] = SaturateToInt16(NewerHalf(signals.far)[i] + NewerHalf(signals.rounded_echo)[i]);
  }
  block.far_active = far_vad_.Process(samples) && level_db > kAudibleFarDb;
}

// While the echo estimate cannot be trusted yet, the far end itself stands in for it.
AecWindow MdfResidualEstimator::ChooseReference(const MdfSignals& signals) {
  const AecWindow& echo = signals.rounded_echo;
  const AecWindow& far = signals.emphasized_far;
  float magnitude = 0;
  for (size_t i = 0; i < kAecBlockLength; ++i) {
    magnitude += std::max(std::abs(far[i]), std::abs(echo[i]));
  }
  Smooth(far_magnitude_, magnitude / kAecBlockLength, 0.9f, 0.1f);
  // Only blocks with enough signal count the start-up down. Each one renews the hold, so with an
  // adapted filter the start-up treatment outlasts a pause of up to 61 blocks. It ends once the
  // counter reaches 0.
  if (far_magnitude_ > kActiveFarMagnitude && start_up_counter_ > 0) {
    start_up_hold_ = kStartUpHoldBlocks;
    if (--start_up_counter_ == 0) start_up_done_ = true;
  }
  const bool starting = start_up_counter_ > 0 && (!signals.adapted || start_up_hold_ > 0);
  start_up_hold_ = std::max(start_up_hold_ - 1, 0);

  AecWindow reference = echo;
  for (size_t i = 0; i < kAecFftSize; ++i) {
    // The light mode takes a hundredth of the echo, so a ten-thousandth of its power, and ignores
    // the far end even during start-up. In the other modes an adapted filter gets some far end
    // mixed in, and an unadapted one the larger of the two at each sample.
    if (mode_ == NlpMode::kPreprocessorLight) {
      reference[i] *= 0.01f;
    } else if (starting && signals.adapted) {
      Smooth(reference[i], far[i], 0.1f);
    } else if (starting && std::abs(far[i]) >= std::abs(echo[i])) {
      reference[i] = far[i];
    }
  }
  return reference;
}

void MdfResidualEstimator::MeasureSpectra(const MdfSignals& signals, Block& block) {
  const AecWindow reference = ChooseReference(signals);
  AecBlock rectified;
  std::ranges::transform(NewerHalf(reference), rectified.begin(),
                         [](float x) { return std::abs(x); });
  ShiftIn(rectified_reference_, rectified);
  // These compare with the echo estimate and not with `reference`, so neither the mode nor the
  // start-up mix affects them.
  Smooth(near_correlation_, Correlation(signals.rounded_echo, signals.near), kRate);
  Smooth(output_correlation_, Correlation(signals.rounded_echo, signals.output), kRate);

  const Spectrum near = WindowedTransform(signals.near);
  block.reference = WindowedTransform(reference);
  block.output = WindowedTransform(signals.output);
  block.reference_power = PowerOf(block.reference);
  block.output_power = PowerOf(block.output);
  block.output_coherence = output_coherence_.Update(block.output, block.reference);
  const float coherence = block.measures.output_coherence = Mean(block.output_coherence);
  block.measures.near_coherence = Mean(near_coherence_.Update(near, block.reference));
  block.return_loss_db = std::min(
      Decibels(Energy(NewerHalf(signals.near))) - Decibels(Energy(NewerHalf(signals.output))),
      30.f);

  // Where the filter made things worse the path is not linear. The rectified reference has the
  // harmonics that such a path adds.
  const bool misadjusted = block.covariation > 1 || block.return_loss_db < 0;
  if (!misadjusted || near_correlation_ <= 0.1f || coherence <= 0.1f) return;
  const AecBins harmonics = PowerOf(WindowedTransform(rectified_reference_));
  for (size_t k = kFirstDistortionBin; k < kAecBins; ++k) {
    // Only bins that the filter made louder are changed. The coherence is above 0.1 here, so the
    // last factor exceeds 1 and the power can only rise. With a growth of 2, harmonics of 50, a
    // reference of 60 and a coherence of 0.3 it becomes max(60, 100) * 3 = 300.
    const float growth = block.output_power[k] / std::max(Norm(near.At(k)), kAecEpsilon);
    if (growth <= 1) continue;
    block.reference_power[k] =
        std::max(block.reference_power[k], growth * harmonics[k]) * coherence * 10;
  }
}

void MdfResidualEstimator::MeasureLowBand(const MdfSignals& signals, Block& block) {
  const float ratio = block.reference_to_output =
      SumOf(block.reference_power, block.low_bin, block.high_bin) /
      std::max(SumOf(block.output_power, block.low_bin, block.high_bin), kAecEpsilon);
  const float strength = std::min(block.covariation, 16.f);
  const float expected = ratio / (DbToAmplitude(block.return_loss_db) + kAecEpsilon);
  const float coherence = block.measures.output_coherence;

  // A provisional transfer, used just to measure `low_share`. With a ratio of 0.5, a return loss
  // of 0 dB and a strength of 4 it is 2, which a coherence of 0.3 leaves alone, as its range is
  // 0.3 to 30. An onset bypasses that range.
  float limit = ratio <= 1 || strength <= 1 ? strength * expected : std::min(expected, 1.f);
  limit = far_onset_hold_ > 0 ? kMaxTransfer : std::clamp(limit, coherence, 100 * coherence);
  if (!signals.adapted) limit = std::max(limit, 1000 * near_correlation_);

  block.transfer.fill(limit);
  block.LimitResidual();
  block.measures.low_share =
      low_share_.Update(block.output_power, block.residual, block.low_bin, block.high_bin);
}

// The more of the low band is unexplained, the likelier the near end is talking, and the less of
// the output may be taken for echo.
float MdfResidualEstimator::TransferBound(const MdfSignals& signals, std::span<const float> noise,
                                          const Block& block) {
  // Only blocks with an active far end use up the warm-up, so silence does not shorten it. The
  // bound may exceed kMaxTransfer here.
  if (!signals.adapted && warm_up_blocks_ < kWarmUpBlocks && block.far_active) {
    ++warm_up_blocks_;
    return std::max(1000 * near_correlation_, 150.f);
  }
  const float share = std::max(block.measures.low_share, kAecEpsilon);
  // Equals about 0.126 * share^-1.5. A share of 1 gives 0.126, one of 0.1 gives about 4, and one
  // of 0.01 gives 126, which is cut to 120.
  float bound = std::pow(10.f, (-15 * std::log10(share) - 9) / 10);
  bound = std::min(std::max(bound, output_correlation_), kMaxTransfer);

  // `noise` must hold at least `high_bin` values. That bin is left out, as it is in `low_share_`,
  // so both sums cover the same bins.
  const float low_noise = Sum(noise.subspan(block.low_bin, block.high_bin - block.low_bin));
  const bool near_speech =
      share > 0.1f && low_share_.unexplained > 43 * std::max(low_noise, kAecEpsilon);
  return near_speech ? std::min(bound, 4.f) : bound;
}

// Raises the transfer where the output would still resemble the reference after suppression, and
// everywhere when mostly high frequencies would remain, which speech does not leave.
void MdfResidualEstimator::RefineResidual(const MdfSignals& signals, Block& block) {
  Spectrum cleaned;
  for (size_t k = 0; k < kAecBins; ++k) {
    const float power = block.output_power[k];
    const float gain = std::max(power - block.residual[k], 0.f) / std::max(power, kAecEpsilon);
    cleaned.Set(k, block.output.At(k) * gain);
  }
  // Updated even when the result goes unused below, so that the averages have no gaps.
  const AecBins coherence = cleaned_coherence_.Update(cleaned, block.reference);
  if (block.measures.output_coherence > 0.1f) {
    // The multiplier in the loop is at least 1. A covariation of 8 with a small leak gives a
    // factor of 2, and a bin with a coherence of 0.3 then has its transfer raised sixfold.
    const float factor =
        std::max(std::max(std::min(block.covariation, 16.f), signals.leak) / 4, 1.f);
    for (size_t k = 0; k < kAecBins; ++k) {
      block.transfer[k] *= std::max(coherence[k], 0.1f) * 10 * factor;
    }
    block.LimitResidual();
  }

  const auto lowest_split = static_cast<float>(block.high_bin);
  // A larger covariation moves the split upwards, so more of the spectrum counts as low and the
  // tilt is less likely to exceed 1.
  const auto split =
      static_cast<size_t>(std::clamp(block.covariation, lowest_split, 4 * lowest_split));
  const float tilt = Excess(block.output_power, block.residual, split + 1, kAecBins - 1) /
                     (Excess(block.output_power, block.residual, block.low_bin, split) + 1);
  if (tilt > 1 && (!signals.adapted || block.measures.output_coherence > 0.05f)) {
    for (float& transfer : block.transfer) transfer *= std::min(tilt, 1000.f);
    block.LimitResidual();
  }
}

// Learns the level of voiced sound that is not echo. Returns whether this block had any.
bool MdfResidualEstimator::TrackEchoEnergy(const MdfSignals& signals, const Block& block) {
  const float total = SumOf(block.output_power, 1, kAecBins - 1);
  const float sign_changes = SignChangeRate(signals.output);
  // Relative to full scale, loud means above -30 dB and faint above -50 dB. Faint sound must also
  // have few sign changes and more power than the reference in the low band, or weak echo would
  // raise the average.
  const bool unexplained = block.measures.full_share > 0.99f || near_correlation_ < 0.1f;
  const bool loud = total > 1e-3f * kFullScalePower;
  const bool faint_but_voiced =
      total > 1e-5f * kFullScalePower && sign_changes < 0.1f && block.reference_to_output < 1;
  if (!unexplained || sign_changes >= 0.2f || !(loud || faint_but_voiced)) return false;
  SetEnergyAverage((energy_average_ + total) / 2);
  return true;
}

void MdfResidualEstimator::SetEnergyAverage(float average) {
  // The threshold follows from the average, so the average should change only through here. Before
  // the first call the threshold is 0 dB.
  energy_average_ = average;
  echo_threshold_db_ = std::clamp(Dbfs(average), -40.f, -30.f);
}

// Whether what the residual leaves is so little, or so faint, that it is better removed as well.
bool MdfResidualEstimator::HoldsOnlyEcho(const Block& block) {
  const float left_db = Dbfs(Excess(block.output_power, block.residual, 1, kAecBins - 1));
  const float drop_db = Dbfs(SumOf(block.output_power, 1, kAecBins - 1)) - left_db;
  const float share = block.measures.full_share;

  bool only_echo = false;
  if (left_db > -80 && block.reference_to_output > 0) {
    const bool begins =
        share < 0.1f ||
        (left_db < -40 && ((drop_db < 3 && share < 0.25f) || (drop_db < 1.5f && share < 0.5f))) ||
        (left_db < -50 && drop_db < 1 && share < 0.7f);
    // Lingering has looser limits but needs a count above 0. Each beginning block adds 1 and each
    // lingering one takes 1 away, so three of the first kind can carry three of the second. A
    // block of neither kind clears the count.
    const bool lingers =
        (left_db < -50 && share < 0.7f) ||
        (left_db < -30 && drop_db < 6 && share < 0.5f && block.measures.low_share > share);
    only_echo = begins || (lingers && echo_only_count_ > 0);
    echo_only_count_ = only_echo ? echo_only_count_ + (begins ? 1 : -1) : 0;
  }
  // NearEndIsEmerging runs only in this mode, so its history stands still in the others. Clearing
  // the count stops the next blocks from lingering.
  if (mode_ == NlpMode::kPreprocessorNearEndFriendly && NearEndIsEmerging(block.measures)) {
    echo_only_count_ = 0;
    return false;
  }
  return only_echo;
}

bool MdfResidualEstimator::NearEndIsEmerging(const Measures& now) {
  constexpr int kRunBlocks = 3;
  // The new measures are stored whatever the outcome, so each comparison is with the block just
  // before. The run stops at 3, which keeps the answer true until a block fails the test.
  const Measures before = std::exchange(previous_, now);
  const bool less_explained = now.low_share > std::max(0.1f, before.low_share) ||
                              now.full_share > std::max(0.1f, before.full_share);
  const bool less_coherent =
      now.output_coherence < before.output_coherence || now.near_coherence < before.near_coherence;
  const bool emerging = near_correlation_ < 0.9f && less_explained && less_coherent;
  emerging_run_ = emerging ? std::min(emerging_run_ + 1, kRunBlocks) : 0;
  return emerging_run_ == kRunBlocks;
}

int MdfResidualEstimator::EchoCountChange(float remaining_db, const Block& block) const {
  // A positive change speaks for the first estimate. With a threshold of -35 dB, -34 gives 2 and
  // -42 gives 1, being within 9 dB. At -50 the result is -2 if the output is coherent or the
  // reference dominates, otherwise 1 if the count has already started.
  if (remaining_db >= echo_threshold_db_) return 2;
  if (remaining_db > -30 || echo_threshold_db_ - remaining_db <= 9) return 1;
  const bool reference_dominates = block.reference_to_output >= 1;
  if (remaining_db > -40) return reference_dominates ? -1 : 1;
  const bool coherent = block.measures.output_coherence >= 0.1f && output_correlation_ >= 0.15f;
  if (remaining_db <= -60 || coherent || reference_dominates) return -2;
  return echo_count_ > 0 ? 1 : 0;
}

// When strong low frequencies keep rising above the residual, someone is talking over the echo and
// the gentler first estimate is the one to use.
bool MdfResidualEstimator::PrefersFirstEstimate(const Block& block, bool silent) {
  for (size_t k = 0; k < kAecBins; ++k) {
    // The peak falls by 40% a block at most, so a residual of 100 followed by 10 still counts as
    // 60. Echo that fades slowly is not taken for speech.
    residual_peak_[k] = std::max(0.6f * residual_peak_[k], block.residual[k]);
  }
  const auto remaining = [&](size_t first, size_t last) {
    return Excess(block.output_power, residual_peak_, first, last);
  };

  const bool echo_present = output_correlation_ > 0.1f || near_correlation_ > 0.2f;
  const int change = echo_present ? EchoCountChange(Dbfs(remaining(1, kAecBins - 1)), block) : -1;
  // The first estimate needs a count above 4. From 0, steps of 2 get there on the third block, and
  // the ceiling of 20 limits how long the count takes to fall again.
  echo_count_ = std::clamp(echo_count_ + change, 0, kMaxEchoCount);
  // Without new voiced sound the average halves, about 3 dB a block, and the echo threshold sinks
  // with it to no less than -40 dB.
  if (echo_present && silent && echo_count_ > 0) SetEnergyAverage(energy_average_ / 2);

  const float tilt =
      remaining(block.mid_bin + 1, kAecBins - 1) / (remaining(block.low_bin, block.mid_bin) + 1);
  if (tilt <= 2) return echo_present && echo_count_ > 4;
  echo_count_ = std::max(echo_count_ - 5, 0);
  return false;
}

}  // namespace corvyn_apm
