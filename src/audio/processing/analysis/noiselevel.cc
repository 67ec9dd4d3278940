/*
 * Reduces each frame to its envelope peak, from which Update alone decides whether to lower the
 * estimate, gather evidence for raising it, or ignore the frame. Setting the estimate restarts the
 * history, so a rise needs a full run of frames with no drop in between.
 */
#include "audio/processing/analysis/noiselevel.h"

#include <algorithm>

#include "base/checks.h"

namespace corvyn_apm {
namespace {

constexpr float kLowestNoiseDb = -80;
constexpr float kQuietDb = -40;
constexpr float kDropoutMarginDb = 10;
constexpr float kSpeechMarginDb = 21;
constexpr float kMaxRiseDb = 7;

}  // namespace

NoiseLevelEstimator::NoiseLevelEstimator(size_t channels, int rate, float speech_gate_db,
                                         int history_frames)
    : meter_(channels, rate), speech_gate_db_(speech_gate_db), history_frames_(history_frames) {
  NEXO_CHECK(history_frames <= kMaxHistoryFrames);
  NEXO_CHECK(speech_gate_db > -60 && speech_gate_db < -35);
}

void NoiseLevelEstimator::Reset() {
  meter_.Reset();
  // Starting at full scale lets the first quieter frame set the estimate, since the dropout test
  // applies only below -40 dB.
  noise_level_db_ = 0;
  RestartHistory();
}

FrameLevels NoiseLevelEstimator::Process(std::span<const int16_t> samples) {
  const FrameLevels levels = meter_.Process(samples);
  Update(levels.peak);
  return levels;
}

bool NoiseLevelEstimator::Update(float frame_peak_db) {
  if (frame_peak_db < noise_level_db_) {
    // With an estimate of -50, a peak of -65 is ignored but one of -58 is taken over.
    const bool dropout =
        noise_level_db_ < kQuietDb && frame_peak_db < noise_level_db_ - kDropoutMarginDb;
    if (dropout) return false;
    noise_level_db_ = std::max(frame_peak_db, kLowestNoiseDb);
  } else {
    // With the gate at -56, a peak of -25 is ignored while the estimate is -50, but counts while
    // it is -60.
    const bool speech = frame_peak_db > kQuietDb &&
                        frame_peak_db > noise_level_db_ + kSpeechMarginDb &&
                        noise_level_db_ > speech_gate_db_;
    if (speech) return false;
    history_minimum_db_ = std::min(history_minimum_db_, frame_peak_db);
    if (++frames_collected_ < history_frames_) return false;
    // From -60, a history minimum of -45 raises the estimate to -53, and one of -58 to -58.
    noise_level_db_ = std::min(history_minimum_db_, noise_level_db_ + kMaxRiseDb);
  }
  RestartHistory();
  return true;
}

void NoiseLevelEstimator::RestartHistory() {
  frames_collected_ = 0;
  history_minimum_db_ = 0;
}

}  // namespace corvyn_apm
