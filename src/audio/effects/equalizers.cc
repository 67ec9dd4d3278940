/*
 * Equalises speech or music in overlapping windowed blocks, by two routes. `FftEqualizer` queues
 * its input and scales the spectrum of 2048 samples per hop of 1024; `BandEqualizer` runs 20 ms
 * blocks through a chain of peaking filters. Both apply the window before and after the work and
 * add the second half of one block to the first half of the next. The window's squares in the two
 * halves sum to one, which restores the level.
 */
#include "audio/effects/equalizers.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/effects/effect_support.h"
#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/dsp/windows.h"
#include "media/audio_block.h"

namespace audio {
namespace {

using BandValues = std::array<float, kEqualizerBands>;

constexpr BandValues kFftCentresHz = {30, 60, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
// The top three stay just below half of the rates at which they are the last band.
constexpr BandValues kFilterCentresHz = {30, 60, 125, 250, 500, 1000, 2000, 3999, 7999, 15999};
constexpr std::array kFilterRates = {8000, 16000, 32000, 48000};
constexpr float kFlatQ = 2;
// Added to every gain, since a peak of exactly 0 dB cannot be designed.
constexpr float kGainOffsetDb = 0.01f;

// Blends along a half cosine: 750 Hz lies midway between 500 and 1000, so gains of 1 and 0.5 give
// 0.75. The two early returns keep both `above` and `below` inside the table.
float GainAt(float hz, const BandValues& gains) {
  if (hz < kFftCentresHz.front()) return gains.front();
  if (hz >= kFftCentresHz.back()) return gains.back();
  const size_t above = std::ranges::upper_bound(kFftCentresHz, hz) - kFftCentresHz.begin();
  const size_t below = above - 1;
  const float position =
      (hz - kFftCentresHz[below]) / (kFftCentresHz[above] - kFftCentresHz[below]);
  return std::lerp(gains[below], gains[above],
                   (1 - std::cos(std::numbers::pi_v<float> * position)) / 2);
}

}  // namespace

FftEqualizer::FftEqualizer(int sample_rate)
    : bin_width_hz_(static_cast<float>(sample_rate) / kSize),
      window_(corvyn_apm::PowerComplementaryWindow(kSize)) {
  gains_.fill(1);
}

void FftEqualizer::SetBandGains(const BandValues& gains) {
  for (size_t i = 0; i < kSize; ++i) {
    // Maps 0 to bin 0, 1 and 2 to bin 1, 3 and 4 to bin 2, and 2047 to bin 1024, so both parts of
    // a complex bin get the same gain.
    const size_t bin = (i + 1) / 2;
    gains_[i] = GainAt(bin * bin_width_hz_, gains);
  }
}

void FftEqualizer::Process(std::span<int16_t> samples) {
  if (input_.free_space() < samples.size()) {
    AEM_LOG("[effect] push in buf is full !!,inlen %zu\n", samples.size());
  } else {
    input_.Put(samples);
  }
  // With blocks of 480, the third call finds 1440 samples, transforms 1024 and leaves 416. A block
  // that did not fit above is lost, but output is still drawn for it.
  if (input_.size() >= kHop) ProcessHop();
  output_.GetOrZero(samples);
}

void FftEqualizer::ProcessHop() {
  corvyn_apm::ShiftIn(history_, input_.contents().first(kHop));
  // Dropped only after the shift above has copied the hop out of the queue.
  input_.Drop(kHop);

  std::array<float, kSize> block;
  corvyn_apm::ApplyWindow(window_, corvyn_apm::Int16ToFloat(history_, block), block);
  fft_.Forward(block, block);
  corvyn_apm::ApplyWindow(gains_, block, block);
  fft_.Inverse(block, block);
  corvyn_apm::ApplyWindow(window_, block, block);

  // The first half is complete once the last block's tail is added; the second half waits for the
  // next hop.
  for (size_t i = 0; i < kHop; ++i) {
    output_.Put(corvyn_apm::SaturateToInt16(block[i] + tail_[i]));
    tail_[i] = block[kHop + i];
  }
}

// Members are initialised in the order of their declaration, and the three buffers take their
// sizes from `window_`, so it must stay declared before them. At 48000 the window has 960 values
// and the tail 480.
BandEqualizer::BandEqualizer(int sample_rate)
    : sample_rate_(sample_rate),
      window_(corvyn_apm::PowerComplementaryWindow(2 * avbase::SamplesPerBlock(sample_rate))),
      history_(window_.size()),
      block_(window_.size()),
      tail_(window_.size() / 2) {
  if (std::ranges::count(kFilterRates, sample_rate) == 0) return;
  // At 8000 the band at 3999 Hz still passes, as 7998 is below the rate, which makes eight bands.
  // 16000 has nine, and the higher rates have ten.
  for (size_t band = 0; band < kEqualizerBands && 2 * kFilterCentresHz[band] < sample_rate;
       ++band) {
    // `value()` relies on the design being accepted: the centre is below half the rate, and the
    // gain offset keeps the amplitude off 1.
    filters_.push_back(Biquad::Create(DesignBand(band, 0, kFlatQ)).value());
  }
}

Biquad::Design BandEqualizer::DesignBand(size_t band, float gain_db, float q) const {
  return {.sample_rate = sample_rate_,
          .type = Biquad::Type::kPeaking,
          .frequency_hz = kFilterCentresHz[band],
          .width = q,
          .gain_db = gain_db + kGainOffsetDb};
}

void BandEqualizer::SetBand(size_t band, float gain_db, float q) {
  if (band < filters_.size()) filters_[band].Reset(DesignBand(band, gain_db, q));
}

void BandEqualizer::Process(std::span<int16_t> samples) {
  for (const size_t length = tail_.size(); samples.size() >= length;
       samples = samples.subspan(length)) {
    ProcessFrame(samples.first(length));
  }
}

void BandEqualizer::ProcessFrame(std::span<int16_t> frame) {
  corvyn_apm::ShiftIn(history_, frame);
  for (size_t i = 0; i < block_.size(); ++i) {
    // Back to 16 bits, since `Biquad::Process` works on those.
    block_[i] = static_cast<int16_t>(history_[i] * window_[i]);
  }
  for (Biquad& filter : filters_) filter.Process(block_);

  const size_t length = frame.size();
  for (size_t i = 0; i < length; ++i) {
    // The frame can be overwritten now because its input was already copied into `history_`.
    frame[i] = ClipSymmetric(block_[i] * window_[i] + tail_[i]);
    tail_[i] = block_[length + i] * window_[length + i];
  }
}

}  // namespace audio
