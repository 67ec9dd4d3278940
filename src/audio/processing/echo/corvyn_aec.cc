/*
 * Wraps the echo canceller front end with far-end alignment, leak detection, dumps and restarts.
 * Far frames go straight to the front end or, in delay-agnostic mode, into the aligner, from which
 * each near frame draws its aligned counterpart. Process then picks the NLP mode, cancels unless
 * bypassed, and checks the result for leaks. Settings are kept here as well as in the front end,
 * because ReInit has to apply them again. Init must succeed before any frame is processed.
 */
#include "audio/processing/echo/corvyn_aec.h"

#include <atomic>

#include "audio/processing/debug/module_log.h"
#include "audio/processing/dsp/processor.h"
#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/echo/echo_cancellation_corvyn.h"

namespace corvyn_apm {
namespace {

constexpr int kCardRate = 48000;
// The aligned far end leads its echo by this much, so the echo stays inside the filter.
constexpr int kAlignMarginMs = 30;
constexpr size_t kAlignedMdfBlocks = 10;
// After a first delay this long, nothing that the canceller has learned so far is of use.
constexpr float kReinitDelayMs = 100;
constexpr int kMaxHardAecLeakMs = 200;
constexpr float kLoudFarLevel = 500;
constexpr int kFramesForActiveFarEnd = 500;

// Numbers the dump files of the cancellers in this process.
std::atomic<int> dump_counter = 0;

}  // namespace

Aec::Aec() : front_end_(std::make_unique<CorvynAec>()) { APM_LOG("[AEC] Aec_Create.\n"); }

Aec::~Aec() {
  if (dump_enabled_) {
    APM_LOG("[AEC] dump files are closed, outer, %d, %0x.\n", dump_counter.load(),
            LogAddress(this));
  }
  dump_counter = 0;
  APM_LOG("[AEC] Aec_Destory.\n");
}

int Aec::Init(int rate, int nlp_mode, bool enable_mdf) {
  // Leaves before any member changes, so after a failed first Init the rate still blocks both
  // processing calls.
  if (const int result = front_end_->Init(rate, kCardRate); result != kAecOk) return result;
  enable_mdf_ = enable_mdf;
  extended_filter_ = true;
  delay_agnostic_ = 0;
  configured_nlp_mode_ = nlp_mode;
  config_ = {.nlp_mode = nlp_mode};
  front_end_->SetConfig(config_);
  rate_ = rate;
  layout_ = *BandLayoutFor(rate);
  APM_LOG("[AEC] Aec_Init.\n");

  leak_detector_.Init(layout_.band_rate());
  aligner_.Configure({.rate = layout_.band_rate(), .marginms = kAlignMarginMs});
  aligner_.Reset();
  delay_ms_ = -1;
  return kAecOk;
}

int Aec::SetConfig(const AecConfig& config) {
  APM_LOG("[AEC] Aec_set_config:log %d,nlpmode %d \n", config.delay_logging, config.nlp_mode);
  // Keeps what the caller asked for apart from config_.nlp_mode, the mode in force, which
  // SelectNlpMode may change.
  configured_nlp_mode_ = config.nlp_mode;
  config_ = config;
  return front_end_->SetConfig(config);
}

void Aec::EnableMdf(bool enable) {
  enable_mdf_ = enable;
  front_end_->core().SetMdfMode(enable);
}

void Aec::EnableExtendedFilter(bool enable) {
  extended_filter_ = enable;
  front_end_->core().EnableExtendedFilter(enable);
}

void Aec::EnableRefineFilter(bool enable) {
  refine_filter_ = enable;
  front_end_->core().EnableRefinedFilter(enable);
}

void Aec::SetDelayAgnostic(int mode) {
  delay_agnostic_ = mode;
  APM_LOG("[AEC] Aec_SetDelayAgnostic:mode %d \n", mode);
  front_end_->core().EnableDelayAgnostic(mode != 0);
}

void Aec::SetAlignPreset(DelayPreset preset) {
  aligner_.Configure({.rate = layout_.band_rate(), .preset = preset, .marginms = kAlignMarginMs});
}

void Aec::IsHardAecUsed(bool used) {
  hard_aec_used_ = used;
  APM_LOG("[AEC] IsHardAecUsed: %d \n", used);
}

void Aec::EnableAudioDump(bool enable) {
  dump_enabled_ = enable;
  front_end_->core().EnableDump(enable, enable_reinit_);
  // The files are opened once. Disabling only stops the writing, and enabling again goes on in the
  // same files.
  if (enable && !dumps_.near.is_open()) {
    const int number = dump_counter++;
    dumps_ = {.near = DumpFile::Numbered("near_outer", number),
              .far = DumpFile::Numbered("far_outer", number),
              .out = DumpFile::Numbered("out_outer", number),
              .info = DumpFile::Numbered("aec_info", number, "log")};
    APM_LOG("[AEC] dump files are created, outer, %d, %0x.\n", number, LogAddress(this));
  }
  APM_LOG("[AEC] Aec_EnableAudioDump %d.\n", enable);
}

void Aec::SetReinit(bool enable) {
  enable_reinit_ = enable;
  APM_LOG("[AEC] Aec_SetReinit.\n");
}

void Aec::ReInit() {
  // On failure enable_reinit_ stays set, so Cancel tries again with the next frame.
  if (front_end_->Init(rate_, kCardRate) != kAecOk) return;
  APM_LOG(
      "[AEC] Aec_ReInit: enable_reinit = %d, delay_agnostic = %d, extended_filter = %d, "
      "refine_filter = %d, enable_mdf = %d \n",
      enable_reinit_, delay_agnostic_, extended_filter_, refine_filter_, enable_mdf_);
  // Drops a lighter mode chosen by SelectNlpMode, which decides afresh on the next frame.
  config_.nlp_mode = configured_nlp_mode_;
  front_end_->SetConfig(config_);
  AecCore& core = front_end_->core();
  core.SetMdfMode(enable_mdf_);
  core.EnableRefinedFilter(refine_filter_);
  core.EnableExtendedFilter(extended_filter_);
  core.EnableDelayAgnostic(delay_agnostic_ != 0);
  core.EnableDump(dump_enabled_, enable_reinit_);
  Dump(DumpTag::kReinitialized);
  // Cleared last, as EnableDump and the log above still read it; this makes the request good for
  // one restart.
  enable_reinit_ = false;
}

void Aec::ReInitFarendBuffer() {
  APM_LOG("[AEC] Aec_ReInitFarendBuffer.\n");
  front_end_->ResetFarend();
}

void Aec::ProcessFarend(std::span<const float> far) {
  if (rate_ == 0 || far.size() != layout_.length) return;
  ++frame_gap_;
  Int16Band storage;
  const std::span<const int16_t> samples = FloatToInt16(far, storage);
  // Must precede the aligner, which is handed the fingerprints of this same frame.
  leak_detector_.ProcessFar(samples);
  if (delay_agnostic_ == 0) {
    BufferFarend(far);
  } else {
    // The frame reaches the canceller later, through AlignFarEnd.
    aligner_.ProcessFar(samples, &leak_detector_.far_fingerprints());
  }
}

void Aec::Process(FloatBands& frame, int delay_ms, int skew) {
  if (rate_ == 0 || frame.length() != layout_.length) return;
  const ScopedFlushDenormals flush_denormals;
  // Has to come before Cancel, as it supplies the far frame that goes with this near frame, and
  // before SelectNlpMode, as it may find the delay.
  if (delay_agnostic_ != 0) AlignFarEnd(frame[0]);
  near_started_ = true;
  SelectNlpMode();

  if (!bypassed()) {
    Cancel(frame, delay_ms, skew);
  } else if (const auto leak = static_cast<int>(leak_detector_.leak_ms());
             leak > kMaxHardAecLeakMs) {
    leak_flagged_ = true;
    APM_LOG("[AEC] hard aec have echo leak %d\n", leak);
  }
  Dump(dumps_.out, frame[0]);

  Int16Band samples;
  // Checks the frame after cancellation, so it measures the echo that is left, with or without the
  // bypass.
  leak_detector_.CheckOutput(FloatToInt16(frame[0], samples));
  --frame_gap_;
}

// Nothing of the far end reaches the canceller before its delay is known.
void Aec::AlignFarEnd(std::span<const float> near) {
  Int16Band near_samples, far_samples;
  const std::span<int16_t> aligned = std::span(far_samples).first(near.size());
  const float delay_ms = aligner_.ProcessNear(FloatToInt16(near, near_samples), aligned);

  // True only when a delay is first found or found again after being lost. Going from -1 to 60 ms
  // clears the far buffer; going from -1 to 120 ms restarts the whole canceller as well.
  if (delay_ms_ < 0 && delay_ms >= 0) {
    front_end_->core().SetMdfTail(kAlignedMdfBlocks);
    ReInitFarendBuffer();
    if (delay_ms >= kReinitDelayMs) ReInit();
    delay_found_ = true;
  }
  // Either delay will do, so the frame in which the delay gets lost is still buffered, and the
  // ones after it are not.
  if (delay_ms_ >= 0 || delay_ms >= 0) {
    FloatBand far;
    BufferFarend(Int16ToFloat(aligned, far));
  }
  if (aligner_.jump() != AlignJump::kNone) front_end_->core().RestartStartup();
  // Stored last, because the tests above compare the new delay with that of the previous frame.
  delay_ms_ = delay_ms;
}

void Aec::BufferFarend(std::span<const float> far) {
  Dump(dumps_.far, far);
  Dump(DumpTag::kFarBuffered);
  if (!bypassed()) front_end_->BufferFarend(far);
  // Kept for Cancel to play again after a restart. Cancel passes this very buffer, and copying it
  // onto itself is not allowed.
  if (far.data() != last_far_.data()) std::ranges::copy(far, last_far_.begin());
  // Far frames that arrive before the first near frame say nothing about missing echo, so they are
  // not counted.
  if (near_started_) TrackFarActivity(far);
}

void Aec::TrackFarActivity(std::span<const float> far) {
  Smooth(far_level_, MeanAbs(far.first(std::min(far.size(), kAecBlockLength))), 0.9f, 0.1f);
  // Loud frames need not be consecutive. The count stops at the limit, which lets SelectNlpMode
  // test for equality.
  if (far_level_ > kLoudFarLevel && loud_far_frames_ < kFramesForActiveFarEnd) ++loud_far_frames_;
}

// A far end that has long been loud without a delay being found has no echo worth suppressing.
void Aec::SelectNlpMode() {
  const bool no_echo =
      !delay_found_ && loud_far_frames_ == kFramesForActiveFarEnd && delay_agnostic_ != 0;
  const int mode = no_echo ? static_cast<int>(NlpMode::kPreprocessorLight) : configured_nlp_mode_;
  // Configures the front end only on a change, not for every frame.
  if (mode == config_.nlp_mode) return;
  if (!no_echo) APM_LOG("[AEC] Corvyn_Aec_Process:changeback to nlpmode %d \n", mode);
  config_.nlp_mode = mode;
  front_end_->SetConfig(config_);
}

void Aec::Cancel(FloatBands& frame, int delay_ms, int skew) {
  if (enable_reinit_) {
    ReInit();
    // Gives the restarted canceller the latest far frame again, so that it does not begin without
    // far-end data.
    BufferFarend(std::span(last_far_).first(layout_.length));
    APM_LOG("[AEC] Corvyn_Aec_ReInit.\n");
  }
  Dump(dumps_.near, frame[0]);
  Dump(DumpTag::kNearCancelled);
  front_end_->Process(frame, delay_ms, skew);
}

void Aec::Dump(DumpFile& file, std::span<const float> samples) {
  if (dump_enabled_) file.WriteSaturated(samples);
}

void Aec::Dump(DumpTag tag) {
  if (dump_enabled_) dumps_.info.WriteValue(static_cast<int16_t>(tag));
}

AecInfo Aec::GetInfo() const {
  AecInfo info = front_end_->GetInfo();
  // In the other mode the front end's own gap and delay stand, as no alignment takes place here.
  if (delay_agnostic_ != 0) {
    info.frame_gap = frame_gap_;
    info.delay_ms = static_cast<int>(delay_ms_);
  }
  info.hard_aec_used = hard_aec_used_;
  info.leak_ms = static_cast<int>(leak_detector_.leak_ms());
  info.leak_rate = leak_detector_.leak_rate();
  return info;
}

}  // namespace corvyn_apm
