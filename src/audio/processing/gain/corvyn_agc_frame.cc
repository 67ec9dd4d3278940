// The three calls that the gain control gets for every frame.

#include "audio/processing/debug/module_log.h"
#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/gain/corvyn_agc.h"

namespace corvyn_apm {
namespace {

constexpr int kClippedSample = 32000;
constexpr int kClippedFramesForSaturation = 8;
constexpr int kSaturationHoldFrames = 200;
// A frame that peaks below this comes from a muted microphone, and says nothing about the room.
constexpr int kMutedPeak = 20;

constexpr float kMusicProbability = 0.85f;
constexpr float kNoiseProbability = 0.35f;
constexpr float kNoiseVoicingScore = 7.1f;
constexpr int kFramesForMusicStrategy = 200;

constexpr int kHoldFramesAfterNsChange = 200;
constexpr int kHoldFramesAfterReinit = 100;
constexpr float kAssumedNoiseSuppressionDb = 20;

constexpr float kReliableSpeechRatio = 0.3f;
constexpr uint64_t kOutputNoiseCheckFrames = 800;

constexpr size_t kQuietGainEntry = 30;
constexpr float kOverloadFactor = 1.5f;

}  // namespace

int CorvynAgc::ProcessCaptureRawAudio(std::span<const Int16Bands> raw,
                                      std::span<const Int16Bands> frames, bool high_pass_on,
                                      bool& saturation) {
  if (!Accepts("Corvyn_Agc_ProcessCaptureRawAudio", frames)) return kAgcRefused;

  int peak = 0;
  for (const Int16Bands& frame : raw) peak = std::max<int>(peak, PeakAbs(frame[0]));
  DetectSaturation(peak, saturation);

  const std::span<int16_t> samples = InterleaveLowBands(frames);
  if (high_pass_on) dc_remover_.Process(samples);
  if (tracking_.holdFrames == 0 && peak >= kMutedPeak) {
    noise_estimator_.Process(samples);
    Track(levels_.captureNoiseLeveldB, noise_estimator_.noise_level_db(), 0.2f);
  }
  ClassifyPreviousFrame();
  return kAgcOk;
}

int CorvynAgc::AnalyzeCaptureAudio(std::span<const Int16Bands> frames, bool ns_active) {
  if (!Accepts("Corvyn_Agc_AnalyzeCaptureAudio", frames)) return kAgcRefused;

  if (ns_active != tracking_.ns_active) {
    tracking_.ns_active = ns_active;
    tracking_.holdFrames = kHoldFramesAfterNsChange;
  }
  input_meter_.Process(InterleaveLowBands(frames));
  EvaluateSpeechWindow();
  EvaluateNoiseWindow();
  if (settings_.requested_mode == CorvynAgcModeMainSpeakerAggressive) EvaluateMusicWindow();

  bool applied = true;
  if (tracking_.speech_ratio >= kReliableSpeechRatio) TrackSpeechLevel();
  if (tracking_.speech_ratio >= kReliableSpeechRatio && tracking_.holdFrames == 0) {
    AdaptCeiling();
    applied = StepCompressionGain();
  }
  if (applied && tracking_.frames % kOutputNoiseCheckFrames == 0 && settings_.adaptive()) {
    applied = LimitOutputNoise();
  }
  if (!applied) APM_LOG(":Corvyn_Agc_AnalyzeCaptureAudio::corvyn agc set config failed.\n");
  return applied ? kAgcOk : kAgcRefused;
}

int CorvynAgc::ProcessCaptureAudio(std::span<Int16Bands> frames, MicSetting current,
                                   MicSetting& recommended, bool music) {
  if (!Accepts("Corvyn_Agc_ProcessCaptureAudio", frames)) return kAgcRefused;

  if (tracking_.reinit_requested) Reinit();
  TrackMusicFlag(music);
  mic_.current = recommended = current;
  for (Window* window : {&tracking_.speech, &tracking_.noise, &tracking_.music}) {
    window->CountFrame();
  }
  if (tracking_.voicing_score > kSpeechVoicingScore) PredictOverload(frames[0]);

  for (size_t channel = 0; channel < channels_; ++channel) {
    if (!digital_[channel].Process(frames[channel], fs_)) return kAgcRefused;
  }
  ++tracking_.frames;
  AnalyzeOutput(frames);
  if (tracking_.holdFrames == 0) TrackOverallLevels();
  if (settings_.adaptive()) ScaleToTarget(frames);

  if (!SteerMicrophone(recommended)) {
    APM_LOG(":Corvyn_Agc_ProcessCaptureAudio::corvyn agc update config failed.\n");
    return kAgcRefused;
  }
  if (tracking_.holdFrames > 0) --tracking_.holdFrames;
  tracking_.speech_ratio = 0;
  return kAgcOk;
}

bool CorvynAgc::Accepts(const char* operation, std::span<const Int16Bands> frames) const {
  if (!initialized_ || frames.size() != channels_) return false;
  return std::ranges::all_of(frames, [&](const Int16Bands& frame) {
    if (frame.length() != layout_.length) {
      APM_LOG(":%s::wrong input sub frame size(%zu), it should be %zu.\n", operation,
              frame.length(), layout_.length);
    } else if (frame.bands() != layout_.bands) {
      APM_LOG(":%s::wrong input bands number(%zu), it should be %zu.\n", operation, frame.bands(),
              layout_.bands);
    }
    return frame.layout() == layout_;
  });
}

std::span<int16_t> CorvynAgc::InterleaveLowBands(std::span<const Int16Bands> frames) {
  if (channels_ == 2) return JoinStereo(frames[0][0], frames[1][0], scratch_);
  std::ranges::copy(frames[0][0], scratch_.begin());
  return std::span(scratch_).first(layout_.length);
}

void CorvynAgc::DetectSaturation(int peak, bool& saturation) {
  if (peak <= kClippedSample) {
    tracking_.clipped_frames = 0;
    saturation = false;
  } else if (++tracking_.clipped_frames == kClippedFramesForSaturation) {
    tracking_.clipped_frames = 0;
    ++tracking_.saturation_events;
    mic_.saturation_hold = kSaturationHoldFrames;
    saturation = true;
    APM_LOG(":Corvyn_Agc_ProcessCaptureRawAudio::saturation happened.\n");
  }
}

void CorvynAgc::ClassifyPreviousFrame() {
  if (tracking_.voicing_score > kSpeechVoicingScore) tracking_.speech.CountActive();
  if (settings_.requested_mode == CorvynAgcModeMainSpeakerAggressive) {
    if (music_probability_ >= kMusicProbability) tracking_.music.CountActive();
    if (music_probability_ < kNoiseProbability) tracking_.noise.CountActive();
  } else if (tracking_.voicing_score <= kNoiseVoicingScore) {
    tracking_.noise.CountActive();
  }
}

void CorvynAgc::Reinit() {
  noise_estimator_.Reset();
  input_meter_.Reset();
  output_meter_.Reset();
  SetConfig(saved_);
  levels_ = {};
  tracking_.babble_sum = 0;
  tracking_.noise_ratios = {};
  tracking_.music_ratio = 0;
  tracking_.converged = false;
  tracking_.holdFrames = kHoldFramesAfterReinit;
  tracking_.reinit_requested = false;
  mic_.decisionCounter = 1;
  mic_.decision_period = 8;
  mic_.fast_decisions_left = 4;
  APM_LOG(":Corvyn_Agc_ProcessCaptureAudio::reinit corvyn agc.\n");
}

// Once the source has proved to be music, its dynamics are left alone until the next Init.
void CorvynAgc::TrackMusicFlag(bool music) {
  if (!music || tracking_.musicStrategy) {
    tracking_.music_frames = 0;
  } else if (++tracking_.music_frames == kFramesForMusicStrategy) {
    tracking_.musicStrategy = true;
    APM_LOG(":Corvyn_Agc_ProcessCaptureAudio::agc music strategy is activated.\n");
  }
}

void CorvynAgc::PredictOverload(const Int16Bands& frame) {
  ++tracking_.speech_frames;
  const int64_t peak =
      (int64_t{PeakAbs(frame[0])} * digital_[0].gain_table()[kQuietGainEntry]) >> 16;
  if (static_cast<float>(peak) / settings_.target_amplitude <= kOverloadFactor) return;
  tracking_.olp =
      static_cast<float>(++tracking_.overload_frames) / static_cast<float>(tracking_.speech_frames);
}

void CorvynAgc::AnalyzeOutput(std::span<const Int16Bands> frames) {
  const std::span<const int16_t> left = frames.front()[0];
  const std::span<const int16_t> right = frames.back()[0];
  const std::span<int16_t> mono = std::span(scratch_).first(layout_.length);
  for (size_t i = 0; i < mono.size(); ++i)
    mono[i] = static_cast<int16_t>((left[i] + right[i]) >> 1);

  tracking_.voicing_score = voicing_.Process(mono);
  if (settings_.requested_mode == CorvynAgcModeMainSpeakerAggressive) {
    music_probability_ = music_detector_.Process(mono).probability;
  }
  output_meter_.Process(InterleaveLowBands(frames));
}

void CorvynAgc::TrackOverallLevels() {
  const float rate = IsUnmeasured(levels_.inputLeveldB, 0.001f) ? 1 : 0.2f;
  Smooth(levels_.inputLeveldB, input_meter_.level_db(), rate);
  Smooth(levels_.outputLeveldB, output_meter_.level_db(), rate);
  levels_.outputNoiseLeveldB = levels_.captureNoiseLeveldB +
                               static_cast<float>(settings_.compressionGaindB) -
                               (tracking_.ns_active ? kAssumedNoiseSuppressionDb : 0);
}

void CorvynAgc::ScaleToTarget(std::span<Int16Bands> frames) const {
  if (settings_.alph == 1) return;
  for (Int16Bands& frame : frames) {
    for (size_t band = 0; band < frame.bands(); ++band) {
      for (int16_t& sample : frame[band]) sample = static_cast<int16_t>(sample * settings_.alph);
    }
  }
}

}  // namespace corvyn_apm
