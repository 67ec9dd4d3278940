/*
 * Finds the pitch of 20 ms blocks and judges from its movement whether a voice is present. The
 * estimator filters a block and correlates it with its own past, the checker drops lags that do
 * not form a steady track, and the tracker looks for glides or variety in what remains. All three
 * carry state from block to block, and a lag of 0 stands for no pitch throughout.
 */
#include "audio/processing/howling/estpitch.h"

#include <cstdlib>

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

// A fifth-order elliptic low-pass that passes up to about 850 Hz.
constexpr float kLowPassNumerator[] = {0.008233f, -0.004879f, 0.007632f,
                                       0.007632f, -0.004879f, 0.008233f};
// Both coefficient sets sum to about 0.022, so the gain at 0 Hz is close to one; small changes
// here shift it strongly.
constexpr float kLowPassDenominator[] = {1, -3.6868f, 5.8926f, -5.0085f, 2.2518f, -0.4271f};
constexpr size_t kSmootherLength = 9;

constexpr float kMinPower = 1000;  // 30 dB
constexpr float kMinScore = 1;
// A shorter lag wins when it comes this close; the longer one is then likely a multiple.
constexpr float kShorterLagBias = 0.96f;

constexpr int kMaxLagStep = 20;
constexpr int kMinRun = 3;

constexpr float kSpeechLevelDb = -35;
constexpr int kLevelHoldBlocks = 9;
constexpr int kSpeechHoldBlocks = 30;

}  // namespace

PitchEstimator::PitchEstimator()
    : low_pass_({.type = FilterType::kIir,
                 .numerator = kLowPassNumerator,
                 .denominator = kLowPassDenominator}),
      smoother_({.type = FilterType::kMovingAverage, .window_length = kSmootherLength}) {}

int PitchEstimator::Process(std::span<const int16_t, kBlockLength> block) {
  const float mean = Mean(block);
  std::array<int16_t, kBlockLength> filtered;
  for (size_t i = 0; i < kBlockLength; ++i) filtered[i] = SaturateToInt16(block[i] - mean);
  low_pass_.Process(filtered, filtered);
  smoother_.Process(filtered, filtered);
  ShiftIn(history_, filtered);
  // Tested after the shift, because the next block is correlated with this one even if it is
  // quiet.
  if (Energy(std::span(history_).last(kBlockLength)) <= kMinPower * kBlockLength) return 0;

  // Longest lags first, as the loop below lets only a later, shorter lag win with a slightly lower
  // correlation: 0.78 at lag 60 beats 0.80 at 120, since 0.96 * 0.80 = 0.768.
  const Peak peaks[] = {FindPeak(80, 147), FindPeak(40, 79), FindPeak(20, 39)};
  Peak chosen = peaks[0];
  float sum = 0;
  for (const Peak& peak : peaks) {
    if (peak.correlation >= kShorterLagBias * chosen.correlation) chosen = peak;
    sum += peak.correlation;
  }
  // Peaks of 0.80, 0.78 and 0.20 average 0.59; with the chosen 0.78 that makes 1.37, which passes.
  return sum / std::size(peaks) + chosen.correlation > kMinScore ? chosen.lag : 0;
}

PitchEstimator::Peak PitchEstimator::FindPeak(int first_lag, int last_lag) const {
  const auto current = std::span(history_).last(kBlockLength);
  Peak peak;
  for (int lag = first_lag; lag <= last_lag; ++lag) {
    // The lag must not exceed kBlockLength, or the delayed block would start before the history.
    const float correlation = NormalizedCorrelation(current, {current.data() - lag, kBlockLength});
    if (correlation > peak.correlation) peak = {correlation, lag};
  }
  return peak;
}

int PitchTrackChecker::Process(int lag) {
  PushBack(lags_, lag);
  const auto [before, candidate, after] = lags_;
  const bool voiced = before != 0 && candidate != 0 && after != 0;
  // After a break the jump from the old track is forgiven. In 60, 61, 100, 101, 102, 103 the 61
  // fails, 100 starts a new run, and 102 is the first lag returned.
  const bool valid = voiced && std::abs(candidate - after) <= kMaxLagStep &&
                     (after_break_ || std::abs(candidate - before) <= kMaxLagStep);
  after_break_ = voiced && !valid;
  run_ = valid ? std::min(run_ + 1, kMinRun) : 0;
  return run_ == kMinRun ? candidate : 0;
}

void SpeechTracker::Track::Add(int lag) {
  ++blocks;
  // A repeated lag counts as a block but leaves the runs as they are, so a glide may pause.
  if (lag == last_lag) return;
  ++changes;
  lags_seen.set(static_cast<size_t>(lag));
  // The first lag of a track counts as a rise from 0, so 60, 61, 62, 63 already makes a run of
  // four.
  rising_run = lag > last_lag ? rising_run + 1 : 0;
  falling_run = lag < last_lag ? falling_run + 1 : 0;
  last_lag = lag;
}

bool SpeechTracker::Track::LooksLikeSpeech(bool long_loud) const {
  if (rising_run >= 4 || falling_run >= 4 || lags_seen.count() >= 6) return true;
  // With five lags in 10 blocks, 7 changes pass and 6 do not.
  return lags_seen.count() == 5 && (long_loud || blocks <= 7 || changes > 0.6 * blocks);
}

void SpeechTracker::Update(int lag, float level_db, bool long_loud) {
  if (lag == 0) {
    track_ = {};
  } else {
    track_.Add(lag);
    // Runs down only on voiced blocks, so a track may fade for eight of them and still count.
    level_hold_ = level_db > kSpeechLevelDb ? kLevelHoldBlocks : std::max(level_hold_ - 1, 0);
    if (level_hold_ > 0 && track_.LooksLikeSpeech(long_loud)) speech_hold_ = kSpeechHoldBlocks;
  }
  speech_hold_ = std::max(speech_hold_ - 1, 0);
}

}  // namespace corvyn_apm
