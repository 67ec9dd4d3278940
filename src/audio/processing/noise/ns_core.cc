/*
 * Estimates the noise in band 0 and filters it out in overlapping windows. Analyze turns a block
 * into a spectrum, takes a first noise estimate, asks the speech model how likely speech is in
 * each bin and refines the estimate with the answer. Process derives a gain per bin from that
 * estimate, applies it and adds the result into the synthesis buffer. The two share the noise and
 * the gains: Analyze uses the last gains, and its running average starts from the noise that
 * Process last saved, so they have to alternate.
 */
#include "audio/processing/noise/ns_core.h"

#include <bit>
#include <cmath>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/dsp/windows.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

struct Strength {
  float overdrive;
  float gain_floor;
};

Strength StrengthOf(NsPolicy policy) {
  // Indexed by the value of the policy, so the rows must keep the order of NsPolicy.
  constexpr Strength kByPolicy[] = {{1.5f, 0.045f}, {1, 0.25f}, {1.1f, 0.125f}, {1.5f, 0.045f}};
  return kByPolicy[static_cast<size_t>(policy)];
}

constexpr float kDecisionDirected = 0.98f;
constexpr float kSpeechProbability = 0.2f;
constexpr float kNoiseRate = 0.1f;
constexpr float kNoiseRateInSpeech = 0.01f;
constexpr float kPauseRate = 0.05f;
constexpr int kLongMusicRun = 125;

}  // namespace

// A block of 160 gives a transform of 256 and an overlap of 96; 320 gives 512 and 192. The window
// needs the size of the transform, so `fft` must be declared before it.
NsCore::Transform::Transform(size_t block_length)
    : block_length(block_length),
      fft(std::bit_ceil(block_length)),
      window(SineRampWindow(fft.size(), fft.size() - block_length)) {}

NsCore::NsCore() { gain_.fill(1); }

void NsCore::SetBlockLength(size_t length) {
  NEXO_CHECK(length == kShortBlock || length == kLongBlock);
  if (length != block_length()) transform_ = Transform(length);
}

void NsCore::Analyze(std::span<const float> block, bool voice_active, const MusicDecision& music) {
  Append(block, analysis_buffer_);
  Samples spectrum;
  if (Window(analysis_buffer_, spectrum) == 0) return;
  // Silent blocks have returned above and do not count toward start-up. The count stops one past
  // kNsLongStartUp so that OutputScale can tell that start-up is over.
  block_index_ = std::min(block_index_ + 1, kNsLongStartUp + 1);
  transform_.fft.Forward(InUse(spectrum));

  NsBins magnitude = Magnitudes(spectrum);
  NsBins log_magnitude, prior_snr, posterior_snr, speech_probability;
  for (size_t k = 0; k < bins(); ++k) log_magnitude[k] = std::log(magnitude[k]);
  EstimateNoise(magnitude, log_magnitude, voice_active, music.music_held);

  for (size_t k = 0; k < bins(); ++k) {
    posterior_snr[k] = PosteriorSnr(k, magnitude);
    prior_snr[k] = PriorSnr(k, posterior_snr[k], analyzed_magnitude_);
  }
  speech_.Update({.index = block_index_,
                  .energy = Energy(InUse(spectrum)) / static_cast<float>(bins()),
                  .magnitude = InUse(magnitude),
                  .log_magnitude = InUse(log_magnitude),
                  .prior_snr = InUse(prior_snr),
                  .posterior_snr = InUse(posterior_snr),
                  .pause_magnitude = InUse(pause_magnitude_)},
                 InUse(speech_probability));
  RefineNoise(magnitude, speech_probability);

  if (policy_ == NsPolicy::kMild) {
    music_run_ = std::clamp(music_run_ + (music.music_now ? 1 : -1), 0, kLongMusicRun);
    // Has to follow RefineNoise, which writes noise_. Without noise even a magnitude of 1 has a
    // posterior ratio of 9999, of which 2% already makes the gain about 200 / 201.
    if (music_run_ == kLongMusicRun) noise_ = {};
  }
  analyzed_magnitude_ = magnitude;
}

void NsCore::Process(const Block& in, size_t bands, Block& out) {
  const size_t length = block_length();
  for (size_t band = 0; band < bands; ++band) {
    Append(std::span(in[band]).first(length), band_buffers_[band]);
  }

  Samples windowed;
  const float energy = Window(band_buffers_[0], windowed);
  if (energy != 0) Synthesize(windowed, energy);
  // Only the oldest samples are complete. The last 96 or 192 still lack the overlap of the next
  // block, and stay in the buffer when zeros are shifted in below.
  for (size_t i = 0; i < length; ++i) out[0][i] = ClampSample(synthesis_buffer_[i]);
  constexpr std::array<float, kLongBlock> kZeros{};
  Append(std::span(kZeros).first(length), synthesis_buffer_);

  const float gain = energy != 0 ? HighBandGain() : 1;
  for (size_t band = 1; band < bands; ++band) {
    // Takes the same oldest samples that band 0 puts out, which keeps the bands aligned.
    for (size_t i = 0; i < length; ++i) out[band][i] = ClampSample(gain * band_buffers_[band][i]);
  }
}

void NsCore::Append(std::span<const float> block, Samples& buffer) const {
  NEXO_CHECK(block.size() == block_length());
  std::span<float> history = InUse(buffer);
  ShiftIn(history, block);
}

// Returns the energy of the result.
float NsCore::Window(const Samples& buffer, Samples& windowed) const {
  ApplyWindow(transform_.window, buffer, windowed);
  return Energy(InUse(windowed));
}

// One is added so that every magnitude has a logarithm.
NsBins NsCore::Magnitudes(const Samples& spectrum) const {
  NsBins magnitude{};
  magnitude[0] = std::abs(spectrum[0]) + 1;
  magnitude[bins() - 1] = std::abs(spectrum[1]) + 1;
  for (size_t k = 1; k < bins() - 1; ++k) {
    magnitude[k] = std::sqrt(Square(spectrum[2 * k]) + Square(spectrum[2 * k + 1])) + 1;
  }
  return magnitude;
}

float NsCore::PosteriorSnr(size_t bin, const NsBins& magnitude) const {
  return std::max(magnitude[bin] / (noise_[bin] + kNsEpsilon) - 1, 0.f);
}

float NsCore::PriorSnr(size_t bin, float posterior_snr, const NsBins& previous_magnitude) const {
  // The gain is still the previous block's. A gain of 0.5, a magnitude of 40 and noise of 10 give
  // 2; with a posterior ratio of 4 the result is 0.98 * 2 + 0.02 * 4 = 2.04.
  const float previous = gain_[bin] * previous_magnitude[bin] / (previous_noise_[bin] + kNsEpsilon);
  return kDecisionDirected * previous + (1 - kDecisionDirected) * posterior_snr;
}

void NsCore::EstimateNoise(NsBins& magnitude, NsBins& log_magnitude, bool voice_active,
                           bool music_held) {
  // Leaves before the start-up model, which would learn from held notes.
  if (policy_ == NsPolicy::kMusic) {
    quantile_.EstimateForMusic(InUse(log_magnitude), !voice_active && !music_held, InUse(noise_));
    return;
  }
  quantile_.Estimate(InUse(log_magnitude), voice_active, InUse(noise_));
  if (block_index_ < kNsShortStartUp) {
    parametric_.Update(block_index_, Mean(InUse(magnitude)), InUse(log_magnitude),
                       StrengthOf(policy_).overdrive, InUse(noise_));
  }
}

// Replaces the first estimate by a running average of what is unlikely to be speech.
void NsCore::RefineNoise(const NsBins& magnitude, const NsBins& speech_probability) {
  float rate_below = kNoiseRate;
  for (size_t k = 0; k < bins(); ++k) {
    const float probability = speech_probability[k];
    const float rate = probability > kSpeechProbability ? kNoiseRateInSpeech : kNoiseRate;
    const float change = (1 - probability) * (magnitude[k] - previous_noise_[k]);
    // The minimum makes the estimate rise slowly and fall fast next to speech. If this bin has
    // rate 0.1 and the one below 0.01, a change of 10 adds 0.1, while a change of -10 takes away
    // 1.
    noise_[k] = previous_noise_[k] + std::min(rate * change, rate_below * change);
    if (probability < kSpeechProbability) Smooth(pause_magnitude_[k], magnitude[k], kPauseRate);
    rate_below = rate;
  }
}

void NsCore::UpdateGain(const NsBins& magnitude) {
  const auto [overdrive, floor] = StrengthOf(policy_);
  for (size_t k = 0; k < bins(); ++k) {
    const float snr = PriorSnr(k, PosteriorSnr(k, magnitude), processed_magnitude_);
    gain_[k] = std::clamp(snr / (overdrive + snr), floor, 1.f);
  }
  if (block_index_ >= kNsShortStartUp) return;

  // Grows from 0 to 0.96 and so moves from subtracting the start-up model to the Wiener gain. The
  // index is still -1 if no block with sound has been analysed.
  const float trust = static_cast<float>(std::max(block_index_, 0)) / kNsShortStartUp;
  for (size_t k = 0; k < bins(); ++k) {
    const float sum = start_up_magnitude_sum_[k] += magnitude[k];
    const float subtracted = (sum - overdrive * parametric_.summed_noise()[k]) / (sum + kNsEpsilon);
    gain_[k] = std::lerp(std::clamp(subtracted, floor, 1.f), gain_[k], trust);
  }
}

// Gives speech back some of the level that the filter took, and lowers pauses a little more.
float NsCore::OutputScale(float input_energy, float output_energy) const {
  if (block_index_ <= kNsLongStartUp) return 1;
  const float gain = std::sqrt(output_energy / (input_energy + 1));
  // A gain of 0.7 raises speech by 1.26; at 0.9 the bound of 1 / 0.9 applies, so that the output
  // does not become louder than the input. In a pause, a gain of 0.3 is scaled by 0.94.
  const float for_speech = gain > 0.5f ? std::min(1 + 1.3f * (gain - 0.5f), 1 / gain) : 1;
  const float for_pause =
      gain < 0.5f ? 1 - 0.3f * (0.5f - std::max(gain, StrengthOf(policy_).gain_floor)) : 1;
  return std::lerp(for_pause, for_speech, speech_.prior());
}

void NsCore::Synthesize(Samples& windowed, float energy) {
  const std::span<float> data = InUse(windowed);
  transform_.fft.Forward(data);
  const NsBins magnitude = Magnitudes(windowed);
  UpdateGain(magnitude);
  // Saved only now because UpdateGain needs the values of the previous block. RefineNoise builds
  // on previous_noise_, so its average moves on through these lines.
  processed_magnitude_ = magnitude;
  previous_noise_ = noise_;

  const float inverse_scale = 2 / static_cast<float>(data.size());
  data[0] *= gain_[0] * inverse_scale;
  data[1] *= gain_[bins() - 1] * inverse_scale;
  for (size_t i = 2; i < data.size(); ++i) data[i] *= gain_[i / 2] * inverse_scale;
  transform_.fft.Inverse(data);

  // The energy is measured before the second windowing, as `energy` too was taken after a single
  // one.
  const float scale = OutputScale(energy, Energy(data));
  ApplyWindow(transform_.window, data, data);
  AddScaled(data, scale, synthesis_buffer_);
}

float NsCore::HighBandGain() const {
  // With 257 bins this averages bins 192 to 255, leaving out the very last.
  return Mean(std::span(gain_).first(bins() - 1).last(bins() / 4));
}

}  // namespace corvyn_apm
