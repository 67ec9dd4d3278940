#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/sound/pcm_format.h"

namespace platform {

// Brings the sound of a file to the rate and channel count that its reader wants, or the reverse.
// Any pair of rates, blocks of any length, and no delay: output frame n is the sound at time
// n / rate. Between equal rates the samples are kept exactly. One thread at a time.
//
// Mono is the mean of all channels, or is copied to all. Otherwise channels keep their place,
// surplus ones are dropped and missing ones are silent.
class PcmConverter {
 public:
  // Both formats must be valid.
  PcmConverter(PcmFormat from, PcmFormat to);

  // Takes whole frames and appends to `output` those that can now be computed. The filter looks
  // ahead, so the last millisecond or so waits for the next call.
  void Convert(std::span<const int16_t> input, std::vector<int16_t>& output);

  // Ends the stream: appends the frames that were waiting and starts afresh.
  void Flush(std::vector<int16_t>& output);

 private:
  int16_t Remix(const int16_t* frame, size_t channel) const;
  void Resample(std::vector<int16_t>& output);
  void Restart();

  PcmFormat from_;
  PcmFormat to_;
  size_t taps_ = 0;                          // 0 between equal rates.
  std::vector<float> filter_;                // One row of taps for each phase.
  std::vector<std::vector<float>> history_;  // The input still needed, for each output channel.
  int64_t position_ = 0;  // Of the next output in `history_`, in frames times the output rate.
};

}  // namespace platform
