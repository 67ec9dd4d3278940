/*
 * Converts interleaved blocks by splitting them into channels, running one resampler per channel
 * and interleaving the results again. Configure must succeed first, since it prepares the
 * resamplers and sets channels_, which Resample reads as the sign that they are ready. Equal rates
 * bypass the resamplers' processing and copy the block.
 */
#include "media/push_resampler.h"

#include "base/logging.h"
#include "base/memory.h"

namespace rtmedia {

template <typename T>
PushResampler<T>::PushResampler() {
  NEXO_LOG(LS_INFO) << "[audio]::use modify resample.";
}

template <typename T>
int PushResampler<T>::Configure(int src_rate, int dst_rate, size_t channels) {
  if (channels != 0 && channels == channels_ && src_rate == src_rate_ && dst_rate == dst_rate_) {
    return kOk;
  }
  // Cleared before the checks, so that a failure, even after some resamplers took the new rates,
  // leaves the object unconfigured and the shortcut above cannot match on the next call.
  channels_ = 0;
  if (src_rate <= 0 || dst_rate <= 0 || channels == 0 || channels > resamplers_.size()) {
    return kBadArgument;
  }
  for (AudioResampler& resampler : std::span(resamplers_).first(channels)) {
    if (!resampler.Init(src_rate, dst_rate)) {
      NEXO_LOG(LS_VERBOSE) << "[audio]::wrong samplerate. src_sample_rate_hz = " << src_rate
                           << ", dst_sample_rate_hz = " << dst_rate;
      return kRatesRefused;
    }
  }
  src_rate_ = src_rate;
  dst_rate_ = dst_rate;
  channels_ = channels;
  return kOk;
}

template <typename T>
int PushResampler<T>::Resample(std::span<const T> input, std::span<T> output) {
  if (channels_ == 0) return -1;
  // OutputLength works on one channel. If it gives 160 for 480, a stereo block of 960 samples
  // yields 160 * 2 = 320.
  const size_t length = resamplers_[0].OutputLength(input.size() / channels_) * channels_;
  if (length > output.size()) return -1;

  if (src_rate_ == dst_rate_) {
    avbase::CopyBounded(output.data(), output.size_bytes(), input.data(), length * sizeof(T));
  } else {
    for (size_t channel = 0; channel < channels_; ++channel) {
      ResampleChannel(channel, input, output.first(length));
    }
  }
  return static_cast<int>(length);
}

template <typename T>
void PushResampler<T>::ResampleChannel(size_t channel, std::span<const T> input,
                                       std::span<T> output) {
  channel_input_.resize(input.size() / channels_);
  channel_output_.resize(output.size() / channels_);
  for (size_t i = 0; i < channel_input_.size(); ++i) {
    // Sample i of a channel lies at i * channels_ + channel: in stereo, sample 3 of channel 1 is
    // input[7].
    channel_input_[i] = input[i * channels_ + channel];
  }
  resamplers_[channel].Process(channel_input_, channel_output_);
  for (size_t i = 0; i < channel_output_.size(); ++i) {
    output[i * channels_ + channel] = channel_output_[i];
  }
}

template class PushResampler<int16_t>;

}  // namespace rtmedia
