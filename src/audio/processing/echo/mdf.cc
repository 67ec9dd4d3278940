/*
 * Subtracts an estimate of the echo from each near-end block, using an adaptive filter kept as a
 * row of spectra, one per block of its length. Cancel runs the whole cycle: it takes in the audio,
 * adapts the weights with the error and step sizes left by the previous call, estimates and
 * subtracts the echo, then checks the result and prepares the step sizes for the next call. The
 * steps depend on that order through state_ and signals_. A filter that keeps failing is reset and
 * learns anew.
 */
#include "audio/processing/echo/mdf.h"

#include <cmath>
#include <utility>

#include "audio/processing/debug/module_log.h"
#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

// Whitens speech, which lets all bins converge at about the same speed.
constexpr float kPreEmphasis = 0.9f;
constexpr float kSpectrumScale = 1.f / kAecFftSize;
constexpr float kMinLeak = 0.005f;
constexpr float kMaxResidualRatio = 0.3f;

// The limits below are compared with energies of whole blocks, so they grow with the transform
// size.
constexpr float kBlownUpEnergy = 1e9f * kAecFftSize;
constexpr float kDivergenceMargin = 10000 * kAecFftSize;
constexpr float kMinErrorEnergy = 100 * kAecFftSize;
constexpr float kActiveFarEnergy = 1000 * kAecFftSize;
// A blow-up weighs as much as 50 diverging blocks, so 40 blow-ups in a row reach the reset limit,
// against 2000 merely diverging blocks.
constexpr int kFailuresPerBlowUp = 50;
constexpr int kFailuresForClamping = 100;
constexpr int kFailuresForReset = 2000;

// `last` carries the final sample into the next block, so block borders leave no step. A steady
// 1000 becomes 1000 - 900 = 100.
AecBlock PreEmphasize(const AecPcmBlock& samples, float& last) {
  AecBlock emphasized;
  for (size_t i = 0; i < kAecBlockLength; ++i) {
    emphasized[i] = samples[i] - kPreEmphasis * std::exchange(last, samples[i]);
  }
  return emphasized;
}

AecPcmBlock DeEmphasize(const AecBlock& emphasized, float& last) {
  AecPcmBlock samples;
  for (size_t i = 0; i < kAecBlockLength; ++i) {
    // Undoes PreEmphasize: 100 after 1000 gives 1000 again. Only the sample put out is clamped;
    // the recursion goes on from the unclamped value.
    last = emphasized[i] + kPreEmphasis * last;
    samples[i] = static_cast<int16_t>(RoundToNearest(ClampSample(last)));
  }
  return samples;
}

// From 0 to 1, and twice as steep above the threshold.
float SoftStep(float value, float threshold) {
  // Both slopes give 0.5 at the threshold itself, so the curve has no jump there.
  return (1 + std::tanh((value > threshold ? 9.6f : 4.8f) * (value - threshold))) / 2;
}

}  // namespace

// The length is rounded up to whole blocks. The containers are sized from blocks_, which must
// therefore be declared before them. One more far spectrum than blocks is kept because Adapt pairs
// the weights with spectra one block older.
MdfEcho::MdfEcho(size_t filter_length, KernelSet kernels)
    : kernels_(AecKernelsFor(kernels)),
      fft_(kernels),
      blocks_((filter_length + kAecBlockLength - 1) / kAecBlockLength),
      weights_(blocks_),
      step_factors_(blocks_),
      far_spectra_(blocks_ + 1) {
  NEXO_CHECK(blocks_ > 0);
  if (kernels == KernelSet::kSse2) APM_LOG("[MDF] use sse2 \n");
}

// Forgets the filter and its statistics but keeps reset_count_, the number of blocks in use and
// the smoothed echo indicator. The leak restarts at 1, its highest value.
void MdfEcho::Reset() {
  std::ranges::fill(weights_, Spectrum{});
  far_spectra_.Clear();
  state_ = {};
  signals_.emphasized_far = {};
  signals_.leak = 1;
  signals_.pey = 1;
  signals_.adapted = false;
  was_reset_ = false;
  residual_.Reset();
}

void MdfEcho::SetBlocksInUse(size_t blocks) {
  // Nothing is resized: blocks taken out of use keep their weights and return with them unless
  // Reset comes between.
  blocks_ = std::clamp<size_t>(blocks, 1, weights_.size());
}

AecPcmBlock MdfEcho::Cancel(const AecPcmBlock& near, const AecPcmBlock& far) {
  // Has to come first: it makes the new far spectrum number 0, and Adapt counts on the one that
  // belongs to the last error being number 1.
  TakeInput(near, far);
  UpdateStepFactors();
  Adapt();

  const AecBlock echo = EstimateEcho();
  AecBlock error = signals_.emphasized_near;
  AddScaled(echo, -1, error);
  AecPcmBlock out = DeEmphasize(error, state_.last_output);
  ShiftIn(signals_.output, out);
  // The zeros in front line the error up with the newer half of the far-end window, the half the
  // echo estimate is taken from.
  state_.error = fft_.Forward(Concatenate(AecBlock{}, error), kSpectrumScale);

  const Energies energies = {.error = Energy(error),
                             .echo = Energy(echo),
                             .near = Energy(signals_.emphasized_near),
                             .far = Energy(NewerHalf(signals_.emphasized_far)),
                             .error_echo = Dot(error, echo)};
  // After a reset the step sizes stay cleared, since these energies belong to the filter just
  // thrown away.
  if (CheckHealth(energies, out)) {
    UpdateStepSizes(energies, fft_.Forward(Concatenate(AecBlock{}, echo), kSpectrumScale));
  }
  return out;
}

void MdfEcho::TakeInput(const AecPcmBlock& near, const AecPcmBlock& far) {
  ++state_.cancel_count;
  ShiftIn(signals_.near, near);
  ShiftIn(signals_.far, far);
  signals_.emphasized_near = PreEmphasize(near, state_.last_near);
  ShiftIn(signals_.emphasized_far, PreEmphasize(far, state_.last_far));
  // Transforms two blocks, the previous and the new one, so successive windows overlap by half.
  far_spectra_.Push(fft_.Forward(signals_.emphasized_far, kSpectrumScale));
}

// Shares the step among the blocks in proportion to their magnitudes, with a little for each.
void MdfEcho::UpdateStepFactors() {
  const std::span<float> factors = std::span(step_factors_).first(blocks_);
  // The 1 keeps the factors above zero, so an empty filter shares the step equally.
  for (size_t j = 0; j < blocks_; ++j) factors[j] = std::sqrt(1 + kernels_.energy(weights_[j]));
  const auto strongest = std::ranges::max_element(factors);
  strongest_block_ = static_cast<int>(strongest - factors.begin());

  const float floor = 0.1f * *strongest;
  // Makes the shares add up to 0.99. Magnitudes of 1 and 3 have a floor of 0.3 and a scale of 0.99
  // / 4.6, which gives about 0.28 and 0.71.
  const float scale = 0.99f / (Sum(factors) + floor * static_cast<float>(blocks_));
  for (float& factor : factors) factor = (factor + floor) * scale;
}

// The error is that of the previous block, so each block of weights pairs with a spectrum one
// older. Only the first and one other are constrained each time, which saves most transforms.
void MdfEcho::Adapt() {
  Spectrum step = state_.error;
  kernels_.suppress(state_.step_sizes, step);
  for (size_t j = 0; j < blocks_; ++j) {
    kernels_.add_gradient(far_spectra_[j + 1], step, step_factors_[j], weights_[j]);
  }
  weights_[0] = fft_.Constrain(weights_[0]);
  // With a single block the remainder below would divide by zero.
  if (blocks_ == 1) return;
  // Goes round blocks 1 and up: with 5 blocks in use, each of the last four gets its turn every
  // fourth call.
  Spectrum& in_turn = weights_[state_.cancel_count % (blocks_ - 1) + 1];
  in_turn = fft_.Constrain(in_turn);
}

AecBlock MdfEcho::EstimateEcho() {
  // Multiplying spectra convolves in a circle, which spoils the older half of the window; only the
  // newer half is echo.
  const AecWindow filtered =
      fft_.Inverse(kernels_.filter_far(far_spectra_, filter()), kSpectrumScale);
  AecBlock echo;
  std::ranges::copy(NewerHalf(filtered), echo.begin());
  // Holds a struggling filter to the 16-bit range after more than 100 failures, well before it is
  // reset.
  if (state_.failures > kFailuresForClamping) {
    for (float& sample : echo) sample = std::clamp(sample, -32767.f, 32767.f);
  }
  ShiftIn(signals_.echo, echo);
  ShiftIn(signals_.rounded_echo, DeEmphasize(echo, state_.last_echo));
  return echo;
}

// Silences a block that blew up. Returns false after resetting a filter that keeps failing.
bool MdfEcho::CheckHealth(const Energies& energies, AecPcmBlock& out) {
  was_reset_ = false;
  // Written as a negation so that a NaN energy, which fails every comparison, also counts as a
  // blow-up.
  if (!(energies.error < kBlownUpEnergy && energies.echo < kBlownUpEnergy)) {
    state_.failures += kFailuresPerBlowUp;
    out = {};
  } else if (energies.error > energies.near + kDivergenceMargin) {
    // More energy left than came in means that the filter adds sound instead of removing it.
    ++state_.failures;
  } else {
    // One good block wipes out the whole count, so only an unbroken run of failures leads to a
    // reset.
    state_.failures = 0;
  }
  if (state_.failures < kFailuresForReset) return true;

  APM_LOG("[audio] The echo canceller diverged and was reset. index %d\n", strongest_block_);
  Reset();
  // Must follow Reset, which clears this flag.
  was_reset_ = true;
  ++reset_count_;
  return false;
}

// The leak is the regression of the error's power on the echo estimate's. Near-end speech does not
// vary with the echo, so it drops out.
void MdfEcho::UpdateLeak(const Energies& energies, const AecBins& error_power,
                         const AecBins& echo_power) {
  const float block_seconds = kAecBlockLength / static_cast<float>(signals_.rate);
  // Starting both sums at 1 keeps the deviation at 1 or more, so the division below is defined
  // even in silence.
  float covariance = 1;
  float variance = 1;
  for (size_t k = 0; k < kAecBins; ++k) {
    // Deviations are taken from the old means, before this block is mixed into them.
    const float echo_deviation = echo_power[k] - state_.mean_echo_power[k];
    covariance += (error_power[k] - state_.mean_error_power[k]) * echo_deviation;
    variance += Square(echo_deviation);
    Smooth(state_.mean_error_power[k], error_power[k], block_seconds);
    Smooth(state_.mean_echo_power[k], echo_power[k], block_seconds);
  }
  const float deviation = std::sqrt(variance);
  // The estimate moves more slowly when the echo is weak beside the error. The caller has raised
  // the error energy to a minimum, so it is not zero here.
  const float rate = block_seconds * std::min(2 * energies.echo / energies.error, 0.5f);
  Smooth(signals_.pey, covariance / deviation, rate);
  Smooth(state_.pyy, deviation, rate);
  state_.pyy = std::max(state_.pyy, 1.f);
  // Keeps the leak between 0.005 and 1.
  signals_.pey = std::clamp(signals_.pey, kMinLeak * state_.pyy, state_.pyy);
  signals_.leak = signals_.pey / state_.pyy;
}

void MdfEcho::UpdateIndicator(const Energies& energies, float residual_ratio) {
  Smooth(echo_to_near_, std::sqrt(energies.echo / (energies.near + 0.0001f) + 1e-9f), 0.1f);
  Smooth(residual_to_error_, std::min(residual_ratio, 1.f), 0.1f);
  const float evidence = (SoftStep(residual_to_error_, 0.5f) + SoftStep(echo_to_near_, 0.7f)) / 2;
  // The indicator starts from the smoothed ratio each time, so its memory lies in the two smoothed
  // inputs and not in itself.
  echo_indicator_ = residual_to_error_;
  Smooth(echo_indicator_, evidence, 0.8f, 0.1f);
}

void MdfEcho::UpdateStepSizes(Energies energies, const Spectrum& echo) {
  energies.error = std::max(energies.error, kMinErrorEnergy);
  AecBins error_power, echo_power;
  const Spectrum& far = far_spectra_[0];
  // A longer filter smooths the far-end power over a longer time.
  const float far_rate = 0.35f / static_cast<float>(blocks_);
  for (size_t k = 0; k < kAecBins; ++k) {
    error_power[k] = Norm(state_.error.At(k));
    echo_power[k] = Norm(echo.At(k));
    Smooth(state_.far_power[k], Norm(far.At(k)), far_rate);
    state_.far_power[k] += 1;
  }
  UpdateLeak(energies, error_power, echo_power);

  const float leak = signals_.leak;
  // Takes the larger of two guesses at the share of echo left in the error: one from the leak, the
  // other from the squared correlation of error and echo. With a leak of 0.1 and equal energies,
  // the leak alone gives 0.3.
  float residual_ratio =
      std::max((0.0001f * energies.far + 3 * leak * energies.echo) / energies.error,
               Square(energies.error_echo) / (1 + energies.error * energies.echo));
  // Comes before the cap, so the indicator can see ratios above 0.3.
  UpdateIndicator(energies, residual_ratio);
  residual_ratio = std::min(residual_ratio, kMaxResidualRatio);

  // Once set, this holds until Reset. A block adds at most 0.25 and only while the far end is
  // active, so a filter of 10 blocks needs at least 41 such blocks.
  if (state_.adaptation_sum > static_cast<float>(blocks_) && leak > 0.03f && energies.echo > 0) {
    signals_.adapted = true;
  }
  if (!signals_.adapted && energies.far > kActiveFarEnergy) {
    state_.adaptation_sum += 0.25f * std::min(energies.far / energies.error, 1.f);
  }

  // Until the filter has adapted, the leak counts double and the cap is higher, for larger steps
  // at the start.
  const float assumed_leak = signals_.adapted ? leak : 2 * leak;
  const float max_share = signals_.adapted ? 0.3f : 0.5f;
  for (size_t k = 0; k < kAecBins; ++k) {
    const float share = std::min(assumed_leak * echo_power[k] / (error_power[k] + 1), max_share);
    // Dividing by the far-end power makes the step independent of loudness. A ratio of 0.3 and a
    // share of 0.1 give 0.09 + 0.07 = 0.16 before the division.
    state_.step_sizes[k] = (0.3f * residual_ratio + 0.7f * share) / (state_.far_power[k] + 10);
  }
}

std::vector<int> MdfEcho::ImpulseResponse() {
  std::vector<int> taps;
  for (const Spectrum& weights : filter()) {
    const AecWindow response = fft_.Inverse(weights, kSpectrumScale);
    for (const float tap : OlderHalf(response)) {
      // Limits the value before the cast, which is undefined for floats beyond the range of int.
      // In this order of min and max a NaN becomes -2000000000.
      taps.push_back(static_cast<int>(std::min(2e9f, std::max(-2e9f, 32767 * tap))));
    }
  }
  return taps;
}

}  // namespace corvyn_apm
