// What happens to each frame.

#include "audio/processing/corvyn_apm_chain.h"

#include <utility>

#include "audio/processing/debug/module_log.h"
#include "audio/processing/dsp/processor.h"
#include "audio/processing/dsp/sample_math.h"
#include "os/clock.h"

namespace corvyn_apm {
namespace {

// At 10 ms a frame, 5 s between periodic log lines and at least 4 s between howling reports.
constexpr int kLogPeriodFrames = 500;
constexpr uint64_t kHowlingReportFrames = 400;

using ChannelSamples = std::array<int16_t, kMaxBands * kMaxBandLength>;

double PerFrame(int64_t microseconds) {
  return static_cast<double>(microseconds) / kLogPeriodFrames;
}

}  // namespace

bool CaptureChain::Process(const Frame& frame) {
  // Logged at the first frame rather than in Init, so that the line shows settings made in
  // between.
  if (!std::exchange(parameters_logged_, true)) LogParameters();
  // With every stage off the frame stays bit-exact: it skips the split and merge, and neither the
  // gain control's level tracking nor frames_ advances.
  if (!echo_.on && !noise_.on && !gain_.on && !howling_on_) return true;
  const ScopedFlushDenormals flush_denormals;

  // From here on the stages work on bands_; the processed sound reaches the frame only in the
  // final Merge, which a refusing stage skips.
  for (size_t c = 0; c < channel_count_; ++c) channels_[c].splitter.Split(frame[c], bands_[c]);
  // Runs whichever stages are on, and first, because it also takes the DC offset out of the lowest
  // band that all later stages read.
  if (!MeasureRawCapture()) return false;
  // Comes before echo cancellation, so the analysis hears the microphone signal as captured apart
  // from its DC offset.
  if (noise_.on) AnalyzeNoise();
  if (echo_.on) CancelEcho();
  DumpBands(ApmDump::kAecOut, &Channel::aec_dump_splitter);
  if (noise_.on && !SuppressNoise()) return false;
  DumpBands(ApmDump::kAnsOut, &Channel::ans_dump_splitter);
  if (!ControlGain()) return false;
  ReportGain();
  // Counted before the howling stage, so the first frame is number 1 there and the periodic line
  // comes at 500, not at once.
  ++frames_;
  if (howling_on_) ControlHowling();
  for (size_t c = 0; c < channel_count_; ++c) channels_[c].splitter.Merge(bands_[c], frame[c]);
  return true;
}

void CaptureChain::LogParameters() const {
  APM_LOG(
      "Params::SampleRate = %d, MicNum = %zu, RefNum = %d, AECon = %d, NlpMode = %d, "
      "DelayAgnostic = %d, ANSon = %d, AnsMode = %d, AGCon = %d, AgcMode = %d, AdapMode = %d, "
      "TarLevel = %d, ComGain = %d, HDon = %d, ptr = %p\n",
      rate_, channel_count_, ref_channels_, echo_.on, echo_.nlp_mode, echo_.delay_agnostic,
      noise_.on, noise_.policy, gain_.on, static_cast<int>(gain_.mode),
      gain_.config.gainAdaptiveMode, gain_.config.targetLevelDbfs, gain_.config.compressionGaindB,
      howling_on_, static_cast<const void*>(this));
}

// Clipping shows only before the DC offset is removed, and the noise level only after.
bool CaptureChain::MeasureRawCapture() {
  for (size_t c = 0; c < channel_count_; ++c) {
    // The DC remover works in place, so the raw copy must be taken before it. Only the lowest band
    // is converted; ControlGain fills in the others later.
    FloatToInt16(bands_[c][0], raw_bands_[c][0]);
    channels_[c].dc_remover.Process(bands_[c][0]);
    FloatToInt16(bands_[c][0], pcm_bands_[c][0]);
  }
  return agc_.ProcessCaptureRawAudio(std::span(raw_bands_).first(channel_count_),
                                     std::span(pcm_bands_).first(channel_count_),
                                     /*high_pass_on=*/true, saturation_) == kAgcOk;
}

void CaptureChain::AnalyzeNoise() {
  for (size_t c = 0; c < channel_count_; ++c) channels_[c].noise->Analyze(bands_[c][0]);
  // The left channel decides for both. Nothing else updates music_ during processing, so while
  // noise suppression is off the gain control goes on using the last verdict.
  music_ = channels_[0].noise->IsMusic();
}

void CaptureChain::CancelEcho() {
  const int64_t start = os::MonotonicMicros();
  for (size_t c = 0; c < cleaned_channels(); ++c) {
    channels_[c].echo->Process(bands_[c], /*delay_ms=*/0, /*skew=*/0);
  }
  // Replaces all bands of the right channel with the cleaned left ones. SuppressNoise repeats the
  // copy, since it too changes only the left channel.
  if (stereo_copy_) bands_[1] = bands_[0];
  echo_cost_.microseconds += os::MonotonicMicros() - start;
  if (++echo_cost_.frames < kLogPeriodFrames) return;

  // The last channel that was cancelled: the right one in plain stereo, the left one in mono or
  // with stereo copy.
  const AecInfo info = channels_[cleaned_channels() - 1].echo->GetInfo();
  APM_LOG(
      "aec info - delayIdx = %d, ecSt = %d, nlpG = %0.2f, divN = %d, level = %d, diff = %d, "
      "sp = %d, del = %d, leak = %d, rate = %0.2f, ms = %d, cost = %0.2f.\n",
      info.delay_index, info.echo_state, info.suppression_gain, info.divergence_count,
      info.output_peak, info.frame_gap, info.free_far_blocks, info.delay_ms, info.leak_ms,
      info.leak_rate, music_, PerFrame(echo_cost_.microseconds));
  echo_cost_ = {};
}

bool CaptureChain::SuppressNoise() {
  for (size_t c = 0; c < cleaned_channels(); ++c) {
    if (channels_[c].noise->Process(bands_[c]) != kNsOk) return false;
  }
  if (stereo_copy_) bands_[1] = bands_[0];
  return true;
}

// The gain control runs even while it is off, so that it knows the levels when it is switched on.
bool CaptureChain::ControlGain() {
  // Reuses the buffers of MeasureRawCapture, whose contents the gain control has already consumed,
  // for the signal after echo cancellation and noise suppression.
  const std::span<Int16Bands> frames = std::span(pcm_bands_).first(channel_count_);
  for (size_t c = 0; c < channel_count_; ++c) {
    for (size_t b = 0; b < layout_.bands; ++b) FloatToInt16(bands_[c][b], frames[c][b]);
  }

  const int64_t start = os::MonotonicMicros();
  const bool ns_active = noise_.on || noise_.external_suppression > 0;
  // Under the strong noise policy the gain control is told that there is no music, whatever the
  // analysis found.
  const bool music = music_ && noise_.policy != static_cast<int>(NsPolicy::kStrong);
  MicSetting recommended;
  const bool processed = agc_.AnalyzeCaptureAudio(frames, ns_active) == kAgcOk &&
                         agc_.ProcessCaptureAudio(frames, gain_.mic, recommended, music) == kAgcOk;
  gain_cost_.microseconds += os::MonotonicMicros() - start;
  // While the gain control is off its output stays in pcm_bands_ and is dropped, so bands_ passes
  // on without gain. A failure still rejects the frame.
  if (!processed || !gain_.on) return processed;

  for (size_t c = 0; c < channel_count_; ++c) {
    for (size_t b = 0; b < layout_.bands; ++b) Int16ToFloat(frames[c][b], bands_[c][b]);
  }
  return true;
}

void CaptureChain::ReportGain() {
  // Once the count is full it waits there while the compression gain is 0, and the line follows as
  // soon as the gain is set to something else.
  if (gain_cost_.frames < kLogPeriodFrames) {
    ++gain_cost_.frames;
  } else if (gain_.config.compressionGaindB != 0) {
    const CorvynAgcStatus status = agc_.GetStatus();
    APM_LOG(
        "corvyn agc status, cost = %0.2f, curMicLevel = %d, rawDataLeveldB = %0.2f, "
        "procdDataLeveldB = %0.2f, comGain = %d, noisyDataLeveldB = %0.1f / %0.1f, "
        "babbleLeveldB = %0.2f, speechReliable = %d, olp = %0.4f.\n",
        PerFrame(gain_cost_.microseconds), status.curMicLevel, status.rawDataLeveldB,
        status.procdDataLeveldB, status.comGain, status.noisyDataLeveldB[0],
        status.noisyDataLeveldB[1], status.babbleLeveldB, status.speechReliable, status.olp);
    gain_cost_ = {};
  }
  if (!dumps_.enabled()) return;
  ChannelSamples gains;
  // The gain is drawn as a flat signal of one frame, so it lines up in time with the audio dumps.
  // A comGain of 9 gives samples of 9000; from 33 on the value saturates at 32767.
  gains.fill(SaturateToInt16(agc_.GetStatus().comGain * 1000));
  dumps_.Write(ApmDump::kDigitalGain, std::span(gains).first(layout_.frame_length()));
}

void CaptureChain::ControlHowling() {
  int result = 0;
  for (size_t c = 0; c < channel_count_; ++c) result = channels_[c].howling->Process(bands_[c]);
  HowlingDetector& first = *channels_[0].howling;
  const std::optional<float> loop_delay_ms = first.GetLoopDelay();

  // Feedback cancellation stays on for good, so only its start is news.
  const bool was_cancelling =
      std::exchange(last_howling_result_, result) == static_cast<int>(HowlingMode::kCancelFeedback);
  // The first detection is due at once. After a report at frame 1000 the next can come at frame
  // 1400 at the earliest, however often howling is found in between.
  const bool due = !last_howling_report_ || frames_ - *last_howling_report_ >= kHowlingReportFrames;
  if (result != 0 && !was_cancelling && due) {
    last_howling_report_ = frames_;
    // There are 100 frames to a second, and -1 stands for an unknown loop delay.
    APM_LOG("Howling info howling happened at %0.2fs,loopdelayms %0.2fs\n",
            static_cast<double>(frames_) / 100, loop_delay_ms.value_or(-1));
  }
  if (frames_ % kLogPeriodFrames == 0) {
    const AecInfo info = first.GetEchoInfo();
    APM_LOG("Howling info - delayIdx = %d, nlpG = %0.2f, divN = %d, del = %d, leak = %d\n",
            info.delay_index, info.suppression_gain, info.divergence_count, info.delay_ms,
            info.leak_ms);
  }
}

// Joins the bands for a dump without changing them. Each dump point passes its own splitter,
// because synthesis filters carry state from frame to frame: using the main splitter would mix the
// dumped signal into the history of the real output.
void CaptureChain::DumpBands(ApmDump dump, BandSplitter Channel::*splitter) {
  if (!dumps_.enabled()) return;
  const size_t length = layout_.frame_length();
  std::array<ChannelSamples, kApmMaxChannels> merged;
  for (size_t c = 0; c < channel_count_; ++c) {
    (channels_[c].*splitter).Merge(bands_[c], std::span(merged[c]).first(length));
  }
  const std::span<int16_t> left = std::span(merged[0]).first(length);
  // Sized for two channels of the longest frame, so nothing is allocated while processing. Mono is
  // written straight from the left channel.
  std::array<int16_t, kApmMaxChannels * std::tuple_size_v<ChannelSamples>> interleaved;
  dumps_.Write(dump, channel_count_ == 2 ? JoinStereo(left, merged[1], interleaved) : left);
}

}  // namespace corvyn_apm
