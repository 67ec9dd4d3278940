// What the four audio plugins have in common.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/plugin_interface.h"
#include "media/frame_wrappers.h"
#include "platform/sound/pcm_format.h"

namespace avcore {

// A plugin with a thread of its own that logs its messages and link changes under its tag.
class AudioPlugin : public PluginInterface {
 public:
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int AddDownstreamLink(std::shared_ptr<PluginLinkInfo> link) override;
  int RemoveDownstreamLink(std::shared_ptr<PluginLinkInfo> link) override;

 protected:
  // `tag` must be a string literal.
  AudioPlugin(MicroCoreHandler* handler, int id, const char* tag, std::string short_name);

  // `TrackConsumption` for a block that enters the graph here rather than through the queue.
  ConsumeStateNotifier TrackProducedBlock() const;

 private:
  const char* const tag_;
};

// A block of silence, ready to be filled and sent along a link. `format` must have channels.
std::shared_ptr<wend::WENDAudioFrame> MakeAudioFrame(size_t samples_per_channel,
                                                     platform::PcmFormat format, int source_id,
                                                     int64_t pts_us);
// The same with a copy of the whole sample frames in `pcm`, which need not be aligned.
std::shared_ptr<wend::WENDAudioFrame> CopyAudioFrame(std::span<const std::byte> pcm,
                                                     platform::PcmFormat format, int source_id,
                                                     int64_t pts_us);

// The sound in `data`; null if it is anything else.
const avbase::AudioFrame* AudioFrameOf(const PluginData* data);

inline platform::PcmFormat MakePcmFormat(int sample_rate, int channels) {
  return {.sample_rate = sample_rate, .channels = channels > 0 ? static_cast<size_t>(channels) : 0};
}

}  // namespace avcore
