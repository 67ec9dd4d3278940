/*
 * Converts interleaved 16-bit blocks between formats, keeping one resampler and one output buffer
 * and rebuilding the resampler only when the pair of formats differs from that of the last
 * conversion.
 */
#include "audio/mixing/format_converter.h"

#include "base/logging.h"

namespace audio_process {

std::span<const int16_t> FormatConverter::Convert(std::span<const int16_t> samples,
                                                  platform::PcmFormat from,
                                                  platform::PcmFormat to) {
  if (from == to) return samples;
  if (from != from_ || to != to_) {
    from_ = from;
    to_ = to;
    resampler_.emplace(from.sample_rate, to.sample_rate, from.channels);
    NEXO_LOGF(LS_WARNING, tag_, "%s sample form %d to %d, channel from %zu to %zu", description_,
              from.sample_rate, to.sample_rate, from.channels, to.channels);
  }
  // The resampler counts in frames: 960 stereo samples go in as 480, and the frames that come out
  // are multiplied by the target's channels.
  converted_.resize(resampler_->OutputFrames(samples.size() / from.channels) * to.channels);
  resampler_->Process(samples, converted_, to.channels);
  return converted_;
}

}  // namespace audio_process
