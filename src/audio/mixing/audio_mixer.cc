/*
 * Builds one 10 ms frame per call: it picks a rate, asks each registered source for its sound,
 * keeps the loudest, then copies or sums them. The records sit in a list, so the pointers in
 * `selected_` stay valid while other sources are added or removed. That selection is rebuilt for
 * each frame.
 */
#include "audio/mixing/audio_mixer.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "media/audio_block.h"
#include "media/audio_frame_tools.h"
#include "media/audio_kernels.h"

namespace rtmedia {
namespace {

constexpr std::array kMixingRates = {8000, 16000, 32000, 48000};

int16_t RoundToInt16(float value) { return SaturateToInt16(value + (value > 0 ? 0.5f : -0.5f)); }

}  // namespace

void AudioMixer::AddMixSource(Source& source) {
  sources_.push_back({&source});
  // Room for every source, so that the inserts in `SelectLoudest` need not allocate while mixing.
  selected_.reserve(sources_.size());
}

void AudioMixer::RemoveMixSource(Source& source) {
  sources_.remove_if([&](const SourceRecord& record) { return record.source == &source; });
}

void AudioMixer::MixFrame(size_t channels, FixedAudioFrame& output) {
  output.sample_rate = ChooseOutputRate();
  output.samples_per_channel = avbase::SamplesPerBlock(output.sample_rate);
  output.channels = channels;
  output.Mute();

  SelectLoudest(output.sample_rate);
  for (SourceRecord* record : selected_) {
    // The stored gain is 0 until a source is first selected and 1 from then on, so only that first
    // frame ramps from silence.
    AudioFrameTools::RampGain(record->frame, false, std::exchange(record->gain, 1), 1);
    AudioFrameTools::RemixChannels(channels, record->frame);
  }

  // Counts the registered sources, not the selected ones, so the path stays the same when one of
  // two delivers nothing.
  if (sources_.size() > 1) {
    Sum(output);
  } else if (!selected_.empty()) {
    std::ranges::copy(selected_.front()->frame.samples(), output.mutable_data().begin());
  }
}

int AudioMixer::ChooseOutputRate() const {
  if (sources_.empty()) return kMixingRates.back();
  int highest = 0;
  for (const SourceRecord& record : sources_) {
    highest = std::max(highest, record.source->GetSampleRate());
  }
  // 44100 gives 48000, and 16000 gives 16000. The cap at the last entry keeps the search from
  // ending past the array.
  return *std::ranges::lower_bound(kMixingRates, std::min(highest, kMixingRates.back()));
}

void AudioMixer::SelectLoudest(int sample_rate) {
  selected_.clear();
  for (SourceRecord& record : sources_) {
    if (record.source->FetchFrame(sample_rate, record.frame) != Source::FetchResult::kNormal) {
      continue;
    }
    record.loudness = AudioFrameTools::PeakAbsSample(record.frame);
    // Behind its equals, so that the source added first wins a tie.
    const auto place = std::ranges::upper_bound(selected_, record.loudness, std::greater(),
                                                &SourceRecord::loudness);
    selected_.insert(place, &record);
  }
  // The sources cut here were fetched too, so their sound moves on in step with the rest.
  selected_.resize(std::min(selected_.size(), kMaxMixedSources));
}

void AudioMixer::Sum(FixedAudioFrame& output) {
  const std::span<float> sum = std::span(sum_).first(output.size());
  std::ranges::fill(sum, 0.f);
  for (const SourceRecord* record : selected_) {
    const auto samples = record->frame.data();
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += samples[i];
  }
  limiter_.Process(sum, output.channels);
  std::ranges::transform(sum, output.mutable_data().begin(), RoundToInt16);
}

}  // namespace rtmedia

namespace audio_process {

void AudioMixerImpl::MixInto(std::span<int16_t> samples) {
  mixer_.MixFrame(format_.channels, output_);
  std::ranges::copy(output_.data().first(samples.size()), samples.begin());
}

}  // namespace audio_process
