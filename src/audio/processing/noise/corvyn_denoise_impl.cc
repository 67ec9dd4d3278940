/*
 * Fits a stream of 10 ms frames to the block length of the suppression core. Analyze feeds the
 * noise estimate and Process replaces the frame by filtered sound; when a block spans two frames,
 * each of them fills its own buffer by halves and runs the core on every second call. Process also
 * looks for voice and music, so Analyze, which is called first, works with the verdict on the
 * previous frame. Init has to come before both.
 */
#include "audio/processing/noise/corvyn_denoise_impl.h"

#include "audio/processing/debug/module_log.h"
#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {

CorvynNs::CorvynNs() { APM_LOG("[CorvunApm]::CorvynNs_Create."); }

CorvynNs::~CorvynNs() { APM_LOG("[CorvunApm]::CorvynNs_Free."); }

int CorvynNs::Init(int rate) {
  const std::optional<BandLayout> layout = BandLayoutFor(rate);
  if (!layout) return kNsBadFormat;

  rate_ = rate;
  layout_ = *layout;
  // Emptied so that the next SetPolicy counts as a change and reaches the new core.
  policy_.reset();
  core_ = NsCore();
  SetFrameMode(use_20ms_);
  analysis_half_full_ = input_half_full_ = false;
  analysis_block_ = {};
  input_block_ = output_block_ = {};
  vad_ = LevelVad(1, rate, LevelVadPreset::kMinus36);
  APM_LOG("[CorvunApm]::CorvynNs_Init.");
  return kNsOk;
}

int CorvynNs::SetPolicy(int mode, float level) {
  const auto policy = static_cast<NsPolicy>(mode);
  // Repeating the last request does nothing, so it does not undo a switch to kMusic by
  // DetectVoiceAndMusic.
  if (policy == policy_) return kNsOk;
  if (policy < NsPolicy::kStrongUntilMusic || policy > NsPolicy::kStrong) return kNsBadPolicy;
  policy_ = policy;
  core_.set_policy(policy);
  APM_LOG("CorvynNs_set_policy, set mode: %d, %d.", mode, static_cast<int>(level));
  return kNsOk;
}

void CorvynNs::SetFrameMode(bool use_20ms) {
  use_20ms_ = use_20ms;
  // At 8000 Hz a frame has 80 samples, so both choices give 160.
  core_.SetBlockLength(use_20ms ? 2 * layout_.length : NsCore::kShortBlock);
}

void CorvynNs::Analyze(std::span<const float> low_band) {
  if (low_band.size() != layout_.length) return;
  const bool second_half = two_frames_per_block() && analysis_half_full_;
  std::ranges::copy(low_band, &analysis_block_[second_half ? layout_.length : 0]);
  if (two_frames_per_block()) {
    analysis_half_full_ = !second_half;
    if (!second_half) return;
  }
  core_.Analyze(std::span(analysis_block_).first(core_.block_length()), voice_active_, music_);
}

int CorvynNs::Process(FloatBands& frame) {
  if (frame.layout() != layout_) {
    APM_LOG("[CorvunApm]::CorvynNs_Process num bands error: %zu.", layout_.bands);
    return kNsBadFormat;
  }
  DetectVoiceAndMusic(frame[0]);

  const size_t length = layout_.length;
  const bool first_half = two_frames_per_block() && !input_half_full_;
  const bool second_half = two_frames_per_block() && input_half_full_;
  if (two_frames_per_block()) input_half_full_ = first_half;

  for (size_t band = 0; band < layout_.bands; ++band) {
    std::ranges::copy(frame[band], &input_block_[band][second_half ? length : 0]);
  }
  if (!first_half) core_.Process(input_block_, layout_.bands, output_block_);
  for (size_t band = 0; band < layout_.bands; ++band) {
    // With frames A and B in one block, the call with B runs the core and returns the first half
    // of its output; the next call returns the second half while it stores its own input.
    std::copy_n(&output_block_[band][first_half ? length : 0], length, frame[band].begin());
  }
  return kNsOk;
}

void CorvynNs::DetectVoiceAndMusic(std::span<const float> low_band) {
  Int16Band storage;
  const std::span<const int16_t> samples = FloatToInt16(low_band, storage);
  voice_active_ = vad_.Process(samples);
  music_ = music_detector_.Process(samples);

  // Only the core's policy changes, and policy_ keeps the request. Testing the core's makes the
  // switch happen once.
  if (policy_ == NsPolicy::kStrongUntilMusic && voice_active_ && music_.music_held &&
      core_.policy() != NsPolicy::kMusic) {
    core_.set_policy(NsPolicy::kMusic);
    APM_LOG("CorvynNs_Process, change to musicmode：%d=》2, ", static_cast<int>(*policy_));
  }
}

}  // namespace corvyn_apm
