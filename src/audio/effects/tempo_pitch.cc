/*
 * Feeds a time and pitch stretcher and queues its uneven output, so that blocks leave in the
 * caller's length, doubled or empty.
 */
#include "audio/effects/tempo_pitch.h"

namespace audio {
namespace {

// A pure pitch shift has a ratio of 1 but for rounding.
constexpr float kSlowedRatio = 1 + 0x1p-20f;

}  // namespace

TempoPitch::TempoPitch(int sample_rate) : stretcher_(sample_rate, 1) { SetParams({}); }

void TempoPitch::SetParams(const TempoPitchParams& params) {
  stretcher_.SetTempoChange(params.tempo_change);
  stretcher_.SetPitch(params.pitch);
  stretcher_.SetRateChange(params.rate_change);
  stretcher_.UseSpeechWindows();
}

void TempoPitch::Process(std::vector<int16_t>& samples) {
  stretcher_.Process(samples, finished_);
  // With blocks of 480, 300 queued samples give none and stay for later; 960 all go out if slowed
  // down.
  if (finished_.size() < samples.size()) return samples.clear();
  if (finished_.size() >= 2 * samples.size() && SlowsDown()) {
    samples.resize(2 * samples.size());
  }
  finished_.Get(samples);
}

bool TempoPitch::SlowsDown() const { return GetInputOutputSampleRatio() > kSlowedRatio; }

}  // namespace audio
