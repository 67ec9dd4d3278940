#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "audio/processing/delay/afp.h"
#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/dsp/fifo.h"
#include "audio/processing/dsp/signal_generator.h"

namespace corvyn_apm {

enum class DelayPreset {
  kEcho = 0,
  kFeedback = 1,  // Searches further, accepts weaker matches and never holds on to one.
  kEchoAlias = 2,
  kFeedbackSticky = 3,  // As kFeedback, but holds on.
};

struct DelayParameters {
  static DelayParameters ForPreset(DelayPreset preset, int rate);

  int rate = kBandRate;  // Of both signals.
  // How many fingerprints are compared: before the first match, after a long pause of the far end,
  // and otherwise. The last is the largest.
  size_t initial_length = 20;
  size_t quiet_length = 25;
  size_t match_length = 30;
  // The share of equal bits that flags a match, and that is enough to follow one.
  float detection_similarity = 0.65f;
  float tracking_similarity = 0.6f;
  // The far end is active when this share of the compared frames is above this level.
  float activity_ratio = 0.45f;
  float activity_level_db = -36;
  float level_floor_db = -75;
  int search_span_ms = 1000;
  int jump_limit_ms = 5000;       // A larger rise of the delay needs confirming.
  float low_frequency_limit = 0;  // Each band edge up to here takes one bit out of the comparison.
  bool holds_match = true;
};

// Finds the delay of an echo by searching the far end's recent fingerprints for the stretch that
// best matches the newest ones of the near end. One thread at a time.
class ECDelay {
 public:
  ECDelay() { Init({}); }

  // Empties the histories. An accepted delay is kept.
  void Init(const DelayParameters& parameters);
  // Forgets the signals and the delay, though not that there has been a match.
  void Reset();

  // Adds faint noise, without which digital silence would match itself. `out` may be `in`.
  std::span<int16_t> Dither(std::span<const int16_t> in, std::span<int16_t> out);

  // The two signals in any interleaving. The second forms take what another estimator extracted.
  void ProcessFar(std::span<const int16_t> samples) {
    ProcessFar(far_extractor_->Process(samples));
  }
  void ProcessFar(const Fingerprints& far);
  void ProcessNear(std::span<const int16_t> samples) {
    ProcessNear(near_extractor_->Process(samples));
  }
  void ProcessNear(const Fingerprints& near);

  // Takes equally long blocks of both signals instead. Returns whether the second holds the first.
  bool ProcessPair(std::span<const int16_t> far, std::span<const int16_t> near);
  // Until the next loud block, ProcessPair detects nothing.
  void ClearLoudHold() { loud_hold_ = 0; }

  // The delay in ms. Call once after every near or paired step.
  std::optional<float> UpdateSmoothedDelay();

  const DelayParameters& parameters() const { return parameters_; }
  const Fingerprints& far_fingerprints() const { return far_; }
  const Fingerprints& near_fingerprints() const { return near_; }
  const FingerprintExtractor& near_extractor() const { return *near_extractor_; }
  // Whether the last step found a match good enough to follow.
  bool match_confirmed() const { return match_confirmed_; }
  float best_similarity() const { return Similarity(best_distance_); }
  // The delay in hops of the last match that was good enough to be flagged.
  std::optional<int> detected_delay() const { return detected_delay_; }

 private:
  static constexpr size_t kMaxHistory = 500;
  static constexpr size_t kMaxLength = 256;
  static constexpr int kNoMatchDistance = 8192;

  struct Candidate {
    int delay = 0;  // In hops.
    int distance = INT32_MAX;
  };
  struct Search {
    bool neighbours() const {
      return best.delay == second.delay + 1 || second.delay == best.delay + 1;
    }

    Candidate best, second;
  };

  float Similarity(int distance) const;
  int DistanceLimit(float similarity) const;
  void SetLength(size_t length, float tracking_similarity);
  void PushActivity(float level_db);
  bool IsActive(float share_of_required = 1) const;
  void CountLoudness(float level_db);
  void ChooseLength();
  int Distance(int delay) const;
  Search FindBest();
  float RequiredSimilarity(float quality);
  bool ShouldSwitch(const Search& search, float required) const;

  DelayParameters parameters_;
  std::optional<FingerprintExtractor> far_extractor_, near_extractor_;
  SignalGenerator dither_{{.type = SignalType::kUniformNoise, .level_db = -85}};
  int compared_bits_ = FingerprintExtractor::kBits;
  size_t search_range_ = 0;
  size_t length_ = 0;
  float tracking_similarity_ = 0;

  Fingerprints far_, near_;  // Of the last call.
  Fifo<uint32_t> far_history_{kMaxHistory};
  Fifo<uint32_t> near_history_{kMaxHistory};
  std::bitset<kMaxLength> activity_;  // One bit per compared frame, newest lowest.
  float activity_ratio_ = -1;
  float far_peak_db_ = 0;
  int loud_frames_ = 0;
  int quiet_frames_ = 0;
  int loud_hold_ = 0;

  int best_distance_ = kNoMatchDistance;
  std::array<float, 3> best_seen_{};  // The best similarity for each of the three lengths.
  bool has_match_ = false;
  bool match_confirmed_ = false;
  std::optional<int> detected_delay_;
  std::optional<int> accepted_delay_;
  std::optional<float> smoothed_delay_ms_;
  int jump_confirmations_ = 0;
};

}  // namespace corvyn_apm
