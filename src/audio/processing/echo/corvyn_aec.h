#pragma once

#include <memory>
#include <span>

#include "audio/processing/debug/pcm_dump.h"
#include "audio/processing/delay/ec_align.h"
#include "audio/processing/delay/leak_detector.h"
#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/echo/aec_types.h"

namespace corvyn_apm {

class CorvynAec;

// The echo canceller of one channel. Around the front end it adds a mode that finds the delay by
// itself, a meter of leaking echo, and a bypass for as long as a hardware canceller does its job.
//
// For every 10 ms call ProcessFarend at most once, then Process. One thread at a time.
class Aec {
 public:
  Aec();
  ~Aec();
  Aec(const Aec&) = delete;
  Aec& operator=(const Aec&) = delete;

  // Of the switches below, only the configuration reaches the front end here; set the others
  // afterwards. What has been learned about the far end and the hardware canceller is kept.
  int Init(int rate, int nlp_mode, bool enable_mdf);
  // 0 before Init.
  int rate() const { return rate_; }

  int SetConfig(const AecConfig& config);
  void EnableMdf(bool enable);
  void EnableExtendedFilter(bool enable);
  void EnableRefineFilter(bool enable);
  // Any mode but 0 aligns the far end by listening instead of by the reported delay.
  void SetDelayAgnostic(int mode);
  void SetAlignPreset(DelayPreset preset);
  void IsHardAecUsed(bool used);
  void EnableAudioDump(bool enable);

  // Asks for a ReInit before the next frame that is cancelled.
  void SetReinit(bool enable);
  // Restarts the front end with the present settings.
  void ReInit();
  void ReInitFarendBuffer();

  // The far end comes at the rate of band 0. A frame of the wrong length is passed over.
  void ProcessFarend(std::span<const float> far);
  void Process(FloatBands& frame, int delay_ms, int skew);

  AecInfo GetInfo() const;

 private:
  enum class DumpTag { kFarBuffered = 1, kNearCancelled = 2, kReinitialized = 3 };

  struct Dumps {
    DumpFile near, far, out, info;
  };

  bool bypassed() const { return hard_aec_used_ && !leak_flagged_; }
  void AlignFarEnd(std::span<const float> near);
  void BufferFarend(std::span<const float> far);
  void TrackFarActivity(std::span<const float> far);
  void SelectNlpMode();
  void Cancel(FloatBands& frame, int delay_ms, int skew);
  void Dump(DumpFile& file, std::span<const float> samples);
  void Dump(DumpTag tag);

  std::unique_ptr<CorvynAec> front_end_;
  int rate_ = 0;
  BandLayout layout_;
  int configured_nlp_mode_ = 0;
  AecConfig config_;  // As the front end has it; its NLP mode may differ for a while.
  bool enable_mdf_ = false;
  bool extended_filter_ = false;
  bool refine_filter_ = false;
  int delay_agnostic_ = 0;
  bool enable_reinit_ = false;

  ECAlign aligner_;
  float delay_ms_ = -1;
  bool delay_found_ = false;
  LeakDetector leak_detector_;
  bool hard_aec_used_ = false;
  bool leak_flagged_ = false;

  FloatBand last_far_{};
  int frame_gap_ = 0;
  bool near_started_ = false;
  float far_level_ = 0;
  int loud_far_frames_ = 0;

  bool dump_enabled_ = false;
  Dumps dumps_;
};

}  // namespace corvyn_apm
