/*
 * Detects acoustic howling and, depending on the work mode, reports it, attenuates the signal or
 * cancels the feedback. Frames are paired into blocks, and each block is compared with a delayed
 * copy of earlier sound to find a loop. Loop findings raise a score and speech lowers it; a score
 * above a threshold that depends on loudness, or a persistent tone without recent speech, means
 * howling. In the suppressing modes the first detection switches Process over to Suppress, which
 * feeds its own output to the same history. Frames must come in order, since nearly all state
 * spans calls.
 */
#include "audio/processing/howling/howling.h"

#include <cstdlib>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/echo/aec_common.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

constexpr int kAlignByListening = 3;
constexpr float kSearchLevelDb = -50;

// How the loop is searched for: at first; while suppressing, when the detector keeps watching;
// and stricter, once loud sound has gone on for long.
constexpr HowlingDetector::LoopSearch kFirstSearch = {
    .length = 45, .similarity = 0.61f, .activity_ratio = 0.4f, .span_ms = 1400};
constexpr HowlingDetector::LoopSearch kWatchSearch = {
    .length = 25, .similarity = 0.6f, .activity_ratio = 0.25f, .span_ms = 1700};
// Its similarity has to stay above that of kFirstSearch, because ScoreThreshold compares the two
// to tell whether the switch has been made.
constexpr HowlingDetector::LoopSearch kLateSearch = {
    .length = 50, .similarity = 0.62f, .activity_ratio = 0.4f, .span_ms = 1400};
// Of the loop's least delay, the part by which the found delay may jump, in percent.
constexpr int kJumpLimitPercent = 92;

constexpr float kLoudBlockDb = -25;
constexpr int kMaxLoudBlocks = 1000;
constexpr int kManyLoudBlocks = 351;
// A persistent tone counts as howling once the speech hold has run down to this.
constexpr int kFadedSpeechHold = 9;

// With 3 up and 2 down, the score grows only if a loop is found in more than 40% of the blocks. A
// threshold of 120 takes 41 loop blocks in a row from zero, or 820 ms.
constexpr int kLoopScore = 3;
constexpr int kNoLoopScore = -2;
constexpr int kSpeechScore = -60;
// Keeps the sum from overflowing. A score built by 100 loop blocks takes 150 blocks without a loop
// to run down.
constexpr int kMaxScore = 1'000'000;
constexpr int kLongLoudThreshold = 360;
constexpr int kVeryLongLoudThreshold = 750;

// The score to exceed by the level floor, in one row for each hundred loud blocks.
struct ThresholdRow {
  int high_floor, middle_floor, low_floor;
  float middle_floor_db;
};
constexpr float kHighFloorDb = -32;
// Within a row a louder floor demands more evidence, and so does each further row. With 250 loud
// blocks and a floor of -35 dB, the third row gives 120.
constexpr ThresholdRow kThresholds[] = {
    {120, 48, 30, -40}, {135, 90, 36, -40}, {150, 120, 42, -40}, {180, 150, 84, -42}};

constexpr float kAttenuation = 0.1f;
constexpr float kAttenuatedFloorDb = -18;
constexpr int kAttenuationHoldFrames = 249;

// Bends the waveform so that what comes round the loop differs from a sound that merely repeats.
int16_t Shape(int16_t sample) { return SaturateToInt16(sample + 0.45f * std::abs(sample)); }

}  // namespace

HowlingDetector::HowlingDetector(const Config& config)
    : config_(config), floor_(config.samplerate) {
  NEXO_CHECK(config.samplerate == 8000 || config.samplerate == 16000);
  NEXO_CHECK(config.delaymin > 100 && config.delaymin < 300);
  NEXO_CHECK(config.sensitivity >= 0 && config.sensitivity <= 2);

  canceller_.Init(config.samplerate, static_cast<int>(NlpMode::kPreprocessor), /*enable_mdf=*/true);
  canceller_.SetAlignPreset(DelayPreset::kFeedback);
  canceller_.EnableMdf(true);
  canceller_.EnableExtendedFilter(true);
  canceller_.SetDelayAgnostic(kAlignByListening);
  canceller_.EnableAudioDump(false);
  canceller_.IsHardAecUsed(false);

  resampler_.Init(config.samplerate, PitchEstimator::kRate);
  SearchWith(kFirstSearch);
  // At 16000 Hz and a delaymin of 200 this is 3200 zeros, so the first 200 ms of reference are
  // silence.
  history_.PutZeros(static_cast<size_t>(config.samplerate * config.delaymin / 1000));
}

// Starts the estimator afresh with the given settings; detection and tracking share one
// similarity.
void HowlingDetector::SearchWith(const LoopSearch& search) {
  loop_estimator_.Init({.rate = config_.samplerate,
                        .initial_length = search.length,
                        .quiet_length = search.length,
                        .match_length = search.length,
                        .detection_similarity = search.similarity,
                        .tracking_similarity = search.similarity,
                        .activity_ratio = search.activity_ratio,
                        .activity_level_db = kSearchLevelDb,
                        .level_floor_db = kSearchLevelDb,
                        .search_span_ms = search.span_ms,
                        .jump_limit_ms = config_.delaymin * kJumpLimitPercent / 100});
}

int HowlingDetector::Process(FloatBands& frame) {
  NEXO_CHECK(IsHowlingMode(static_cast<int>(config_.workmode)) && frame.length() == frame_length());
  Int16Band storage;
  const std::span<const int16_t> samples = FloatToInt16(frame[0], storage);
  if (config_.workmode == HowlingMode::kDetectOnly) return Detect(samples) ? 1 : 0;

  // From the first detection on, Detect is skipped and every frame is suppressed, including the
  // one that triggered it.
  if (!memneedhowling_) {
    if (!Detect(samples)) return 0;
    memneedhowling_ = true;
    if (config_.alwaysdetect) SearchWith(kWatchSearch);
  }
  Suppress(samples, frame);
  return static_cast<int>(config_.workmode);
}

bool HowlingDetector::Detect(std::span<const int16_t> frame) {
  NEXO_CHECK(frame.size() == frame_length());
  // The first frame of a pair is only stored, and the caller gets the decision of the previous
  // block; the second completes the 20 ms that the pitch search needs.
  std::ranges::copy(frame, &block_[block_half_full_ ? frame.size() : 0]);
  if (block_half_full_) last_decision_ = DetectBlock(std::span(block_).first(2 * frame.size()));
  block_half_full_ = !block_half_full_;
  return last_decision_;
}

bool HowlingDetector::DetectBlock(std::span<const int16_t> block) {
  const float level_db = floor_.Update(block);
  floor_.UpdateLoudness();
  const bool much_loud_sound = loud_blocks_ >= kManyLoudBlocks;
  // The lag from TrackPitch is that of the block before, as the checker must see one block
  // further.
  speech_.Update(TrackPitch(block), level_db, much_loud_sound);

  Block reference_storage, shaped_storage;
  const auto reference = std::span(reference_storage).first(block.size());
  const auto shaped = std::span(shaped_storage).first(block.size());
  // Read before this block is put in, so the reference holds older sound only.
  history_.GetAndFill(reference);
  std::ranges::transform(block, shaped.begin(), Shape);
  if (much_loud_sound) loop_estimator_.ClearLoudHold();
  const bool loop = FindLoop(reference, shaped);

  // Has to follow FindLoop, which passes this block to the estimator whose spectrum is read here.
  const bool tone = peaks_.Update(loop_estimator_.near_extractor().power_spectrum());
  // The hold is 29 after a speech block, so a tone counts from the 20th block after it, 400 ms
  // later. The score plays no part.
  if (tone && speech_.speech_hold() <= kFadedSpeechHold) return true;

  history_.Put(shaped);
  if (level_db > kLoudBlockDb) loud_blocks_ = std::min(loud_blocks_ + 1, kMaxLoudBlocks);
  score_ = std::clamp(score_ + (loop ? kLoopScore : kNoLoopScore), 0, kMaxScore);
  // Applies to each block while the hold lasts, so it outweighs any loop found meanwhile: 3
  // gained, 60 lost.
  if (speech_.speech_hold() > 0) score_ = std::max(score_ + kSpeechScore, 0);
  return score_ > ScoreThreshold();
}

int HowlingDetector::TrackPitch(std::span<const int16_t> block) {
  std::array<int16_t, PitchEstimator::kBlockLength> at_8khz;
  resampler_.Process(block, at_8khz);
  return pitch_checker_.Process(pitch_.Process(at_8khz));
}

bool HowlingDetector::FindLoop(std::span<const int16_t> reference,
                               std::span<const int16_t> samples) {
  Block dithered;
  // Dither goes to a separate buffer, so the samples that the caller puts into the history stay
  // without it.
  return loop_estimator_.ProcessPair(reference, loop_estimator_.Dither(samples, dithered));
}

// Not a pure lookup: on reaching the last row it also restarts the loop search with stricter
// settings.
int HowlingDetector::ScoreThreshold() {
  // Checked first, so that under rule 1 very long loudness gets 750 and not 360.
  if (config_.long_loud_rule != 0 && floor_.very_long_loud()) return kVeryLongLoudThreshold;
  if (config_.long_loud_rule == 1 && floor_.long_loud()) return kLongLoudThreshold;

  constexpr int kLastRow = std::size(kThresholds) - 1;
  // Sensitivity 1 stays in the first row, with its lowest thresholds, and so never moves to the
  // late search.
  const int index = config_.sensitivity == 1 ? 0 : std::min(loud_blocks_ / 100, kLastRow);
  // True once only, as the new similarity is no longer below the limit; otherwise the estimator
  // would restart on every block.
  if (index == kLastRow &&
      loop_estimator_.parameters().detection_similarity < kLateSearch.similarity) {
    SearchWith(kLateSearch);
  }
  const ThresholdRow& row = kThresholds[index];
  if (floor_.floor_db() > kHighFloorDb) return row.high_floor;
  return floor_.floor_db() > row.middle_floor_db ? row.middle_floor : row.low_floor;
}

void HowlingDetector::Suppress(std::span<const int16_t> samples, FloatBands& frame) {
  Int16Band storage;
  const auto reference = std::span(storage).first(samples.size());
  history_.GetAndFill(reference);
  // Without alwaysdetect no loop is ever reported here, so kAttenuate keeps a gain of 0.1 and does
  // not drop to 0.05.
  const bool loop = config_.alwaysdetect && FindLoop(reference, samples);

  if (config_.workmode == HowlingMode::kCancelFeedback) {
    FloatBand far;
    canceller_.ProcessFarend(Int16ToFloat(reference, far));
    // The delay is 0 because the reference from history_ is already held back.
    canceller_.Process(frame, /*delay_ms=*/0, /*skew=*/0);
  } else {
    const float gain = config_.workmode == HowlingMode::kAttenuate
                           ? kAttenuation * (loop ? 0.5f : 1)
                           : LevelGatedGain(samples, loop);
    for (size_t band = 0; band < frame.bands(); ++band) {
      for (float& sample : frame[band]) sample *= gain;
    }
  }
  // Stores the frame after suppression, so that later references match what was sent out. This
  // overwrites the reference, which must have been used by now.
  history_.Put(FloatToInt16(frame[0], storage));
}

float HowlingDetector::LevelGatedGain(std::span<const int16_t> samples, bool loop) {
  floor_.Update(samples);
  // After the last loud frame the gain stays at 0.1 for 248 more, about 2.5 s, so it does not
  // flutter around the limit.
  attenuation_frames_ = floor_.floor_db() > kAttenuatedFloorDb
                            ? kAttenuationHoldFrames
                            : std::max(attenuation_frames_ - 1, 0);
  if (attenuation_frames_ > 0) return kAttenuation;
  return loop ? 2 * kAttenuation : 1;
}

std::optional<float> HowlingDetector::GetLoopDelay() {
  const std::optional<float> delay_ms = loop_estimator_.UpdateSmoothedDelay();
  if (!delay_ms) return std::nullopt;
  // The estimator measures against a reference that is already late: 35 ms found with a delaymin
  // of 200 means a loop of 235 ms.
  return *delay_ms + static_cast<float>(config_.delaymin);
}

}  // namespace corvyn_apm
