#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "audio/processing/debug/pcm_dump.h"
#include "audio/processing/dsp/band_frame.h"
#include "audio/processing/dsp/fifo.h"
#include "audio/processing/echo/adaptive_filter.h"
#include "audio/processing/echo/aec_metrics.h"
#include "audio/processing/echo/aec_suppressor.h"
#include "audio/processing/echo/mdf.h"
#include "media/audio_ring_buffer.h"

namespace corvyn_apm {

// The block-processing core of the echo canceller. It cuts frames into blocks, pairs each with a
// buffered far-end block, and runs a linear filter and then the suppressor. The output lags by 96
// samples for the framing and one block for the suppressor. One thread at a time.
class AecCore {
 public:
  explicit AecCore(KernelSet kernels = BestKernelSet());
  ~AecCore();
  AecCore(const AecCore&) = delete;
  AecCore& operator=(const AecCore&) = delete;

  // Keeps the extended, refined, delay-agnostic and dump switches, but the filter is back at its
  // normal length until EnableExtendedFilter is called again.
  void Init(BandLayout layout);

  void SetConfig(NlpMode nlp_mode, bool metrics, bool delay_logging);
  void EnableExtendedFilter(bool enable);
  void EnableRefinedFilter(bool enable) { settings_.refined_filter = enable; }
  void EnableDelayAgnostic(bool enable) { settings_.delay_agnostic = enable; }
  void SetMdfMode(bool enable) { settings_.use_mdf = enable; }
  void SetMdfTail(size_t blocks) { mdf_.SetBlocksInUse(blocks); }
  // Makes the suppressors cautious again, as after a jump of the delay.
  void RestartStartup();
  // With `restart`, dumps that are already open begin anew.
  void EnableDump(bool enable, bool restart);

  // A full buffer is emptied first.
  void BufferFarendBlock(const AecBlock& block);
  // Skips blocks, or rewinds for a negative count, and returns how far it could go.
  int MoveFarendBlocks(int blocks);
  size_t FarendBlocksReadable() const { return far_buffer_.AvailableRead(); }
  void ResetFarendBuffer() { far_buffer_.Clear(); }

  // How many far-end samples have been buffered ahead of the near end.
  int SystemDelay() const { return system_delay_; }
  void SetSystemDelay(int samples) { system_delay_ = samples; }

  // Takes kAecFrameLength samples per band; a shorter frame is left as it is. The far end is held
  // back by `known_delay` samples.
  void ProcessFrame(FloatBands& frame, int known_delay);

  const AecSettings& settings() const { return settings_; }
  bool metrics_enabled() const { return metrics_enabled_; }
  bool delay_logging() const { return delay_logging_; }
  const EchoStats& GetEchoStats() const { return metrics_.stats(); }
  const EchoSuppressor& suppressor() const { return suppressor_; }
  const MdfEcho& mdf() const { return mdf_; }
  // As seen by the last far-end block.
  size_t free_far_blocks() const { return free_far_blocks_; }

 private:
  static constexpr size_t kFarBufferBlocks = 100;

  struct Band {
    Fifo<float> input{2 * kAecBlockLength};
    Fifo<float> output{2 * kAecBlockLength};
    AecBlock previous_near{};
  };

  struct Dumps {
    bool is_open() const { return near.is_open() || far.is_open() || out.is_open(); }

    int number = 0;
    DumpFile near, far, out;
  };

  void FollowKnownDelay(int known_delay);
  AecWindow NextFarWindow();
  void ProcessBlock(size_t bands);
  AecBlock RunLinearFilter(const AecWindow& far, const AecBlock& near);
  void OpenDumps(int number);
  void RestartDumps();

  AecSettings settings_;
  bool metrics_enabled_ = false;
  bool delay_logging_ = true;

  rtmedia::AudioRingBuffer<AecBlock> far_buffer_{kFarBufferBlocks};
  size_t free_far_blocks_ = kFarBufferBlocks;
  int system_delay_ = 0;
  int known_delay_ = 0;  // The part of the given delay that the far buffer has been moved by.
  std::array<Band, kMaxBands> bands_;

  AdaptiveFilter filter_;
  MdfEcho mdf_;
  EchoSuppressor suppressor_;
  AecMetrics metrics_;

  bool dump_enabled_ = false;
  Dumps dumps_;
};

}  // namespace corvyn_apm
