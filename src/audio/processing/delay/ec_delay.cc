/*
 * Estimates an echo's delay by comparing bit patterns: each side's fingerprint words enter its own
 * history, and FindBest slides the newest near words along the far history, counting differing
 * bits. ProcessFar also tracks loudness and activity and chooses the comparison length, so far
 * steps govern how the next near step searches. A match that is similar enough while the far end
 * is active can become accepted_delay_, and once a match is held ShouldSwitch decides on changes.
 * UpdateSmoothedDelay converts the result to ms. ProcessPair handles both sides in one call, with
 * near levels as activity and a simpler switching rule.
 */
#include "audio/processing/delay/ec_delay.h"

#include <bit>
#include <cstdlib>

#include "base/checks.h"

namespace corvyn_apm {
namespace {

constexpr float kSilenceDb = -90;
constexpr float kLoudDb = -45;
constexpr float kDetectionPeakDb = -33;
constexpr int kLoudHoldCalls = 24;

// So many loud frames end a pause; a pause of so many forgets them.
constexpr int kFramesEndingPause = 11;
constexpr int kFramesForgettingLoudness = 60;
// Must stay below kFramesForgettingLoudness, where quiet_frames_ stops counting; otherwise
// ChooseLength would never pick the quiet length.
constexpr int kLongPauseFrames = 50;

// The shorter comparisons match by chance more easily, and so must be better.
constexpr float kInitialSimilarity = 0.665f;
constexpr float kQuietSimilarity = 0.67f;
// Asked instead, for each length, as long as the usual similarity has never been reached.
constexpr float kFallbackSimilarity[] = {0.6f, 0.6f, 0.59f};
// Following a match takes slightly less far-end activity than flagging one.
constexpr float kTrackingActivity = 0.9f;
// By how much the best candidate must beat its neighbour for the delay to grow.
constexpr float kLongerDelayMargin = 0.013f;
constexpr int kConfirmationsForJump = 5;

}  // namespace

DelayParameters DelayParameters::ForPreset(DelayPreset preset, int rate) {
  NEXO_CHECK(preset >= DelayPreset::kEcho && preset <= DelayPreset::kFeedbackSticky);
  if (preset == DelayPreset::kEcho || preset == DelayPreset::kEchoAlias) return {.rate = rate};
  // quiet_length keeps its default of 25, so all three lengths are equal and ChooseLength changes
  // nothing for these presets.
  return {.rate = rate,
          .initial_length = 25,
          .match_length = 25,
          .detection_similarity = 0.59f,
          .tracking_similarity = 0.59f,
          .activity_level_db = -50,
          .search_span_ms = 1800,
          .holds_match = preset != DelayPreset::kFeedback};
}

void ECDelay::Init(const DelayParameters& parameters) {
  parameters_ = parameters;
  far_extractor_.emplace(FingerprintMode::k46Ms, parameters.rate);
  // A copy gives both sides the same mode and rate, without which their words could not be
  // compared bit by bit.
  near_extractor_ = far_extractor_;
  far_history_.Clear();
  near_history_.Clear();

  compared_bits_ = FingerprintExtractor::kBits;
  // The loop stops one short of kBits, so at least one bit remains and Similarity never divides by
  // zero.
  for (int edge = 0; edge + 1 < FingerprintExtractor::kBits; ++edge) {
    if (far_extractor_->EdgeFrequency(edge) <= parameters.low_frequency_limit) --compared_bits_;
  }
  search_range_ = static_cast<size_t>(parameters.search_span_ms * far_extractor_->analysis_rate()) /
                  1000 / FingerprintExtractor::kHop;
  NEXO_CHECK(search_range_ + parameters.match_length < kMaxHistory);
  SetLength(parameters.match_length, parameters.tracking_similarity);
}

// has_match_ survives, so ChooseLength goes on with the match or quiet length instead of the
// initial one. The activity ratio of -1 keeps IsActive false until a level arrives.
void ECDelay::Reset() {
  far_extractor_->Reset();
  near_extractor_->Reset();
  dither_.Reset();
  far_history_.Clear();
  near_history_.Clear();
  activity_.reset();
  activity_ratio_ = -1;
  loud_frames_ = quiet_frames_ = loud_hold_ = 0;
  best_distance_ = kNoMatchDistance;
  best_seen_ = {};
  detected_delay_ = accepted_delay_ = std::nullopt;
  smoothed_delay_ms_.reset();
}

std::span<int16_t> ECDelay::Dither(std::span<const int16_t> in, std::span<int16_t> out) {
  dither_.Process(in, out);
  return out.first(in.size());
}

// If 20 words of 30 bits are compared, 210 differing bits give 1 - 210 / 600 = 0.65. DistanceLimit
// is the inverse, rounded down.
float ECDelay::Similarity(int distance) const {
  return 1 - static_cast<float>(distance) /
                 static_cast<float>(static_cast<int>(length_) * compared_bits_);
}

int ECDelay::DistanceLimit(float similarity) const {
  return static_cast<int>((1 - similarity) *
                          static_cast<float>(static_cast<int>(length_) * compared_bits_));
}

void ECDelay::SetLength(size_t length, float tracking_similarity) {
  NEXO_CHECK(length > 0 && length <= parameters_.match_length && length <= kMaxLength);
  length_ = length;
  tracking_similarity_ = tracking_similarity;
  // Old bits belong to another window length, so activity has to build up again after each change.
  activity_.reset();
}

void ECDelay::PushActivity(float level_db) {
  // Clearing the oldest bit before the shift keeps every set bit below length_, so count() covers
  // just the compared frames.
  activity_.reset(length_ - 1);
  activity_ <<= 1;
  activity_[0] = level_db > parameters_.activity_level_db;
  activity_ratio_ = static_cast<float>(activity_.count()) / static_cast<float>(length_);
}

bool ECDelay::IsActive(float share_of_required) const {
  return activity_ratio_ > share_of_required * parameters_.activity_ratio;
}

void ECDelay::ProcessFar(const Fingerprints& far) {
  far_ = far;
  if (far.complete()) far_history_.Put(std::span(far.words).first(far.word_count));
  far_history_.KeepNewest(search_range_ + parameters_.match_length);

  float peak_db = kSilenceDb;
  for (const float level_db : std::span(far.levels).first(far.level_count)) {
    PushActivity(level_db);
    CountLoudness(level_db);
    // A call without any level above kSilenceDb leaves the previous peak in force for ProcessNear.
    if (level_db > peak_db) far_peak_db_ = peak_db = level_db;
  }
  ChooseLength();
}

// Both counts stop once they are past everything that they are compared with.
void ECDelay::CountLoudness(float level_db) {
  if (level_db > kLoudDb) {
    // The test precedes the increment, so the twelfth loud frame clears the quiet count. Loud
    // frames need not be consecutive; only a long enough quiet count discards them.
    if (loud_frames_ == kFramesEndingPause) quiet_frames_ = 0;
    loud_frames_ = std::min(loud_frames_ + 1, kFramesEndingPause);
  } else {
    if (quiet_frames_ == kFramesForgettingLoudness) loud_frames_ = 0;
    quiet_frames_ = std::min(quiet_frames_ + 1, kFramesForgettingLoudness);
  }
}

// Shorter comparisons find a match sooner after the far end starts to talk.
void ECDelay::ChooseLength() {
  const auto use = [&](size_t length, float similarity) {
    // An unchanged length must not reach SetLength, which would wipe the activity bits on every
    // far step.
    if (length != length_) SetLength(length, similarity);
  };
  if (!has_match_) {
    use(parameters_.initial_length, kInitialSimilarity);
  } else if (quiet_frames_ > kLongPauseFrames) {
    use(parameters_.quiet_length, kQuietSimilarity);
  } else {
    use(parameters_.match_length, parameters_.tracking_similarity);
  }
}

// The number of bits in which the newest near words differ from the far words `delay` hops back.
int ECDelay::Distance(int delay) const {
  const auto near = near_history_.contents().last(length_);
  const auto far = far_history_.contents().last(length_ + static_cast<size_t>(delay));
  // The shift clears the highest bits, one for each band edge that Init took out of the
  // comparison.
  const uint32_t mask = ~uint32_t{0} >> (FingerprintExtractor::kBits - compared_bits_);
  int distance = 0;
  for (size_t i = 0; i < length_; ++i) distance += std::popcount((near[i] ^ far[i]) & mask);
  return distance;
}

ECDelay::Search ECDelay::FindBest() {
  Search search;
  // Runs from the longest delay to the shortest with a strict comparison, so of two equal
  // distances the longer delay stays best and the shorter can only become second.
  for (auto delay = static_cast<int>(far_history_.size() - length_); delay >= 0; --delay) {
    const Candidate candidate = {delay, Distance(delay)};
    if (candidate.distance < search.best.distance) {
      search = {candidate, search.best};
    } else if (candidate.distance < search.second.distance) {
      search.second = candidate;
    }
  }
  best_distance_ = search.best.distance;
  return search;
}

void ECDelay::ProcessNear(const Fingerprints& near) {
  near_ = near;
  if (near.complete()) near_history_.Put(std::span(near.words).first(near.word_count));
  near_history_.KeepNewest(parameters_.match_length);
  match_confirmed_ = false;
  // Two words beyond length_ give at least three delays to try, so `second` is always a real
  // candidate. An early return leaves best_distance_ from the previous search.
  if (far_history_.size() < length_ + 2 || near_history_.size() < length_) return;

  const Search search = FindBest();
  if (best_distance_ < DistanceLimit(parameters_.detection_similarity) &&
      far_peak_db_ > kDetectionPeakDb && IsActive()) {
    detected_delay_ = search.best.delay;
  }

  const float required = RequiredSimilarity(best_similarity());
  // At length 30, flagging needs 14 active frames (over 0.45 * 30 = 13.5), but following needs
  // only 13 (over 12.15).
  match_confirmed_ = best_similarity() > required && far_peak_db_ > parameters_.level_floor_db &&
                     IsActive(kTrackingActivity);
  if (!match_confirmed_) return;
  if (!has_match_ || ShouldSwitch(search, required)) accepted_delay_ = search.best.delay;
  // Set after the test above, so the first match is accepted unconditionally. Where holds_match is
  // false, this leaves the flag unset and later confirmed matches need not pass ShouldSwitch
  // either.
  has_match_ |= parameters_.holds_match;
}

float ECDelay::RequiredSimilarity(float quality) {
  const size_t which = length_ == parameters_.initial_length ? 0
                       : length_ == parameters_.quiet_length ? 1
                                                             : 2;
  // Recorded before the comparison, so the current quality counts. At the initial length 0.62
  // passes against the fallback 0.6, but no longer once 0.665 has been reached.
  best_seen_[which] = std::max(best_seen_[which], quality);
  return tracking_similarity_ > best_seen_[which] ? kFallbackSimilarity[which]
                                                  : tracking_similarity_;
}

// Every change costs the canceller its filter, so the accepted delay gives way only to a clear win.
bool ECDelay::ShouldSwitch(const Search& search, float required) const {
  // Happens after Reset, which drops the delay but keeps has_match_.
  if (!accepted_delay_) return true;
  const int accepted = *accepted_delay_;
  const auto& [best, second] = search;
  const float lead = Similarity(best.distance) - Similarity(second.distance);
  if (search.neighbours()) {
    // The accepted delay is the runner-up next door, so this may be mere wavering; growing needs a
    // larger lead than shrinking.
    if (accepted == second.delay) return lead > (best.delay < accepted ? 0.045f : 0.055f);
    return accepted >= best.delay || lead > kLongerDelayMargin;
  }
  if (std::abs(accepted - second.delay) <= 1) return lead > 0.02f;

  // A longer comparison or a refilling history can put the accepted delay out of reach, and
  // Distance would then ask for more words than there are. Zero similarity lets the new match win.
  const bool searched = static_cast<size_t>(accepted) + length_ <= far_history_.size();
  const float present = searched ? Similarity(Distance(accepted)) : 0;
  return Similarity(best.distance) - present > (present > required ? 0.025f : 0.009f);
}

bool ECDelay::ProcessPair(std::span<const int16_t> far, std::span<const int16_t> near) {
  NEXO_CHECK(far.size() == near.size());
  far_ = far_extractor_->Process(far);
  near_ = near_extractor_->Process(near);
  NEXO_CHECK(far_.word_count == near_.word_count);

  float peak_db = kSilenceDb;
  for (size_t i = 0; near_.complete() && i < near_.level_count; ++i) {
    far_history_.Put(far_.words[i]);
    near_history_.Put(near_.words[i]);
    PushActivity(near_.levels[i]);
    peak_db = std::max(peak_db, near_.levels[i]);
  }
  far_history_.KeepNewest(search_range_ + length_);
  near_history_.KeepNewest(length_);
  match_confirmed_ = false;
  // Unlike ProcessNear, this waits until the full search range is filled.
  if (far_history_.size() < search_range_ + length_) return false;

  const Search search = FindBest();
  // One loud block allows detection in its own call and the next 23.
  loud_hold_ = peak_db > kLoudDb ? kLoudHoldCalls : std::max(loud_hold_ - 1, 0);
  const bool detected = best_distance_ < DistanceLimit(parameters_.detection_similarity) &&
                        loud_hold_ > 0 && IsActive();
  if (detected) detected_delay_ = search.best.delay;

  match_confirmed_ = best_distance_ < DistanceLimit(tracking_similarity_) &&
                     peak_db > parameters_.level_floor_db && IsActive(kTrackingActivity);
  if (match_confirmed_) {
    const bool narrow_rise =
        has_match_ && search.neighbours() && accepted_delay_ < search.best.delay &&
        best_similarity() - Similarity(search.second.distance) <= kLongerDelayMargin;
    // A longer delay that barely beats its neighbour is not taken, though the match still counts
    // as confirmed.
    if (!narrow_rise) accepted_delay_ = search.best.delay;
    has_match_ = true;
  }
  return detected;
}

std::optional<float> ECDelay::UpdateSmoothedDelay() {
  if (!accepted_delay_) return smoothed_delay_ms_;
  const float delay_ms = static_cast<float>(*accepted_delay_) * FingerprintExtractor::kHop * 1000 /
                         static_cast<float>(near_extractor_->analysis_rate());
  const bool jumps = smoothed_delay_ms_ && delay_ms - *smoothed_delay_ms_ >=
                                               static_cast<float>(parameters_.jump_limit_ms);
  // Only large rises wait here; falls and smaller rises pass at once. Confirmed steps need not be
  // consecutive, but a delay that is no jump clears the count.
  if (jumps && match_confirmed_) ++jump_confirmations_;
  if (!jumps || jump_confirmations_ >= kConfirmationsForJump) {
    smoothed_delay_ms_ = delay_ms;
    jump_confirmations_ = 0;
  }
  return smoothed_delay_ms_;
}

}  // namespace corvyn_apm
