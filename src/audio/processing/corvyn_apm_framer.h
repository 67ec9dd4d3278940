#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "audio/processing/corvyn_apm.h"
#include "audio/processing/corvyn_apm_chain.h"
#include "audio/processing/dsp/fifo.h"
#include "media/audio_block.h"
#include "media/audio_resampler.h"

namespace corvyn_apm {

// Stands between the caller's blocks and the chain: cuts them into frames, separates the channels,
// converts to the processing rate and back, and queues the result.
class CaptureFramer {
 public:
  static bool IsSupportedRate(int rate);
  // The lowest rate of the chain that loses nothing of what both sides can carry.
  static int ProcessingRate(int near_rate, int out_rate);

  // `chain` is initialised for the processing rate, and outlives the framer.
  CaptureFramer(CaptureChain& chain, size_t channels, int near_rate, int out_rate);

  // Returns false if a resampler refuses its rates.
  bool InitResamplers();
  int Process(std::span<const int16_t> in, std::span<int16_t> out, size_t& out_count);

 private:
  static constexpr size_t kMaxFrameLength = 960;  // 20 ms at 48 kHz.

  struct Channel {
    rtmedia::AudioResampler to_processing;
    rtmedia::AudioResampler to_out;
    std::array<int16_t, kMaxFrameLength> samples{};
  };

  // Per channel.
  size_t FrameLength(int rate) const {
    return static_cast<size_t>(rate) * chain_runs_ / avbase::kAudioBlocksPerSecond;
  }
  int ProcessQueued(std::span<const int16_t> in, std::span<int16_t> out, size_t& out_count);
  size_t NextOutputCount(size_t input_count);
  bool ProcessFrame(std::span<const int16_t> in, std::span<int16_t> out);
  bool Resample(rtmedia::AudioResampler Channel::*resampler, int from_rate, int to_rate);
  bool RunChain();

  CaptureChain& chain_;
  size_t channel_count_;
  int near_rate_;
  int out_rate_;
  int processing_rate_;
  size_t chain_runs_;  // Per frame: 10 ms at 22050 Hz is no whole number of samples.
  std::array<Channel, kApmMaxChannels> channels_;
  SampleFifo input_;
  SampleFifo output_;
  float output_remainder_ = 0;
};

}  // namespace corvyn_apm
