#include "audio/common/audio_plugin.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"

namespace avcore {

AudioPlugin::AudioPlugin(MicroCoreHandler* handler, int id, const char* tag, std::string short_name)
    : PluginInterface(handler, id, tag, std::move(short_name)), tag_(tag) {}

int AudioPlugin::MsgProcess(std::shared_ptr<PluginMsg>) {
  NEXO_LOGF(LS_DEBUG, tag_, "plugin a msg process");
  return kOk;
}

int AudioPlugin::AddDownstreamLink(std::shared_ptr<PluginLinkInfo> link) {
  NEXO_LOGF(LS_DEBUG, tag_, "plugin a link process");
  return link ? PluginInterface::AddDownstreamLink(std::move(link)) : kOk;
}

int AudioPlugin::RemoveDownstreamLink(std::shared_ptr<PluginLinkInfo> link) {
  NEXO_LOGF(LS_DEBUG, tag_, "plugin a unlink process");
  return PluginInterface::RemoveDownstreamLink(std::move(link));
}

ConsumeStateNotifier AudioPlugin::TrackProducedBlock() const {
  monitor().CountPosted(TrafficClass::kAudio);
  return TrackConsumption(PluginDataType::kAudioFrame);
}

std::shared_ptr<wend::WENDAudioFrame> MakeAudioFrame(size_t samples_per_channel,
                                                     platform::PcmFormat format, int source_id,
                                                     int64_t pts_us) {
  auto frame = std::make_shared<avbase::AudioFrame>(
      samples_per_channel * format.channels * sizeof(int16_t),
      avbase::AudioFrame::Info{.channels = static_cast<int>(format.channels),
                               .sample_rate = format.sample_rate,
                               .samples_per_channel = static_cast<int>(samples_per_channel),
                               .source_id = source_id,
                               .pts = static_cast<uint64_t>(pts_us)});
  std::ranges::fill(frame->samples(), 0);
  return std::make_shared<wend::WENDAudioFrame>(std::move(frame));
}

std::shared_ptr<wend::WENDAudioFrame> CopyAudioFrame(std::span<const std::byte> pcm,
                                                     platform::PcmFormat format, int source_id,
                                                     int64_t pts_us) {
  auto copy =
      MakeAudioFrame(pcm.size() / sizeof(int16_t) / format.channels, format, source_id, pts_us);
  const auto bytes = std::as_writable_bytes(copy->frame->bytes());
  std::copy_n(pcm.begin(), bytes.size(), bytes.begin());
  return copy;
}

const avbase::AudioFrame* AudioFrameOf(const PluginData* data) {
  const auto* wrapper = dynamic_cast<const wend::WENDAudioFrame*>(data);
  return wrapper ? wrapper->frame.get() : nullptr;
}

}  // namespace avcore
