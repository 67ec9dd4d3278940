/*
 * Fits blocks of interleaved samples to the fixed frames of the chain. A block of exactly one
 * frame goes straight through ProcessFrame; other lengths pass through input_ and output_ with the
 * same ProcessFrame between them. That method separates the channels, resamples each to the
 * processing rate, runs the chain, resamples to the output rate and interleaves again. Both routes
 * share the channel buffers and resamplers, so InitResamplers must have succeeded first.
 */
#include "audio/processing/corvyn_apm_framer.h"

#include "audio/processing/debug/module_log.h"
#include "audio/processing/dsp/sample_math.h"
#include "media/audio_block.h"

namespace corvyn_apm {
namespace {

// Both lists must stay in ascending order, because they are searched by bisection.
constexpr int kSupportedRates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr int kProcessingRates[] = {8000, 16000, 32000, 48000};

}  // namespace

bool CaptureFramer::IsSupportedRate(int rate) {
  return std::ranges::binary_search(kSupportedRates, rate);
}

// Picks the lowest processing rate that keeps the bandwidth of the narrower side: 48000 in and
// 24000 out give 32000. Both rates must be supported ones; a minimum above 48000 would find no
// entry to dereference.
int CaptureFramer::ProcessingRate(int near_rate, int out_rate) {
  return *std::ranges::lower_bound(kProcessingRates, std::min(near_rate, out_rate));
}

// At 22050 Hz, 10 ms would be 220.5 samples. If either rate is 22050 a frame is therefore 20 ms,
// or 441 samples, and the chain runs twice on it.
CaptureFramer::CaptureFramer(CaptureChain& chain, size_t channels, int near_rate, int out_rate)
    : chain_(chain),
      channel_count_(channels),
      near_rate_(near_rate),
      out_rate_(out_rate),
      processing_rate_(ProcessingRate(near_rate, out_rate)),
      chain_runs_(near_rate % avbase::kAudioBlocksPerSecond != 0 ||
                          out_rate % avbase::kAudioBlocksPerSecond != 0
                      ? 2
                      : 1) {}

bool CaptureFramer::InitResamplers() {
  return std::ranges::all_of(channels_, [&](Channel& channel) {
    return channel.to_processing.Init(near_rate_, processing_rate_) &&
           channel.to_out.Init(processing_rate_, out_rate_);
  });
}

int CaptureFramer::Process(std::span<const int16_t> in, std::span<int16_t> out, size_t& out_count) {
  if (in.size() != channel_count_ * FrameLength(near_rate_))
    return ProcessQueued(in, out, out_count);
  const size_t count = channel_count_ * FrameLength(out_rate_);
  if (out.size() < count) return kApmProcessingFailed;
  out_count = count;
  return ProcessFrame(in, out.first(count)) ? kApmOk : kApmProcessingFailed;
}

int CaptureFramer::ProcessQueued(std::span<const int16_t> in, std::span<int16_t> out,
                                 size_t& out_count) {
  // One buffer serves as input and output frame, which ProcessFrame allows.
  std::array<int16_t, kApmMaxChannels * kMaxFrameLength> storage;
  const auto near_frame = std::span(storage).first(channel_count_ * FrameLength(near_rate_));
  const auto out_frame = std::span(storage).first(channel_count_ * FrameLength(out_rate_));
  const size_t frames = (input_.size() + in.size()) / near_frame.size();
  // Room in both queues is checked before anything is queued, so the loop below cannot overflow
  // them.
  if (in.size() > input_.free_space() || frames * out_frame.size() > output_.free_space()) {
    return kApmProcessingFailed;
  }
  const size_t count = NextOutputCount(in.size());
  if (out.size() < count) return kApmProcessingFailed;

  input_.Put(in);
  // Takes every complete frame; the rest waits for the next call.
  while (input_.Get(near_frame)) {
    if (!ProcessFrame(near_frame, out_frame)) return kApmProcessingFailed;
    output_.Put(out_frame);
  }
  out_count = output_.GetOrZero(out.first(count)) ? count : 0;
  return kApmOk;
}

size_t CaptureFramer::NextOutputCount(size_t input_count) {
  if (near_rate_ == out_rate_) return input_count;
  const auto exact = static_cast<float>(static_cast<double>(input_count) * out_rate_ / near_rate_);
  const auto count = static_cast<size_t>(exact);
  // Carries the fraction over so that the output keeps pace with the input. With 100 samples a
  // call from 44100 to 48000 Hz, 108.84 are due: the first call gives 108 and the second, at a
  // remainder of 1.69, gives 109.
  output_remainder_ += exact - static_cast<float>(count);
  if (output_remainder_ <= 1) return count;
  output_remainder_ -= 1;
  return count + 1;
}

// `out` may overlap `in`.
bool CaptureFramer::ProcessFrame(std::span<const int16_t> in, std::span<int16_t> out) {
  auto& [left, right] = channels_;
  // Must come first, since writing `out` may overwrite `in`.
  chain_.dumps().Write(ApmDump::kNear, in);
  if (channel_count_ == 2) {
    SplitStereo(in, left.samples, right.samples);
  } else {
    std::ranges::copy(in, left.samples.begin());
  }

  if (!Resample(&Channel::to_processing, near_rate_, processing_rate_) || !RunChain() ||
      !Resample(&Channel::to_out, processing_rate_, out_rate_)) {
    return false;
  }

  if (channel_count_ == 2) {
    JoinStereo(std::span(left.samples).first(out.size() / 2), right.samples, out);
  } else {
    std::copy_n(left.samples.begin(), out.size(), out.begin());
  }
  chain_.dumps().Write(ApmDump::kOut, out);
  return true;
}

bool CaptureFramer::Resample(rtmedia::AudioResampler Channel::*resampler, int from_rate,
                             int to_rate) {
  if (from_rate == to_rate) return true;
  for (Channel& channel : std::span(channels_).first(channel_count_)) {
    const auto samples = std::span(channel.samples);
    // Input and output share the channel's buffer, so it has to hold the longer of the two.
    if (!(channel.*resampler).Process(samples.first(FrameLength(from_rate)), samples)) {
      APM_LOG("something wrong when resampling.");
      return false;
    }
  }
  return true;
}

bool CaptureFramer::RunChain() {
  const auto length = static_cast<size_t>(avbase::SamplesPerBlock(processing_rate_));
  for (size_t run = 0; run < chain_runs_; ++run) {
    // For a 20 ms frame at 32000 Hz the runs cover samples 0 to 319 and 320 to 639. In mono the
    // right span is passed too, but the chain ignores it.
    const CaptureChain::Frame frame = {
        std::span(channels_[0].samples).subspan(run * length, length),
        std::span(channels_[1].samples).subspan(run * length, length)};
    if (!chain_.Process(frame)) {
      APM_LOG("something wrong when processing capture audio.");
      return false;
    }
  }
  return true;
}

}  // namespace corvyn_apm
