// The QoS adapter's receiving side: frames out of the receive engine and audio decoding.

#include <utility>

#include "realtime/common/sdk/framework_utils.h"
#include "realtime/net/qos/zorvrtc_qos.h"

namespace zorvnet {
namespace {

constexpr int64_t kSlowDecodeMs = 100;
constexpr int kLastKnownCodecType = 3;

}  // namespace

void ZorvrtcQos::ReadFrames() {
  for (const auto& [ssrc, track] : tracks_) {
    if (track.is_pub) continue;
    uint64_t frames = 0;
    if (!track.profile.is_audio && !video_read_) {
      while (auto packet = PullVideoFrame(ssrc)) {
        ++frames;
        callback_.OnSendVideoPacket(std::move(packet), ssrc, track.stream_id, track.profile.msid);
      }
    } else if (track.profile.is_audio && !audio_read_) {
      if (auto packet = PullAudioFrame(ssrc)) {
        ++frames;
        NETSDK_LOG(kDebug, "packet data %p size %zu ts %lld samplerate %d channels %d",
                   static_cast<const void*>(packet->payload->data()), packet->payload->size(),
                   static_cast<long long>(packet->timestamp), packet->sample_rate,
                   packet->channels);
        callback_.OnSendAudioPacket(std::move(packet), ssrc, track.stream_id, track.profile.msid);
      }
    } else {
      continue;
    }
    CountRead(ssrc, frames);
  }
}

std::shared_ptr<const VideoPacket> ZorvrtcQos::GetVideoFrame(uint32_t ssrc) {
  auto packet = PullVideoFrame(ssrc);
  CountRead(ssrc, packet ? 1 : 0);
  return packet;
}

std::shared_ptr<const AudioPacket> ZorvrtcQos::GetAudioFrame(uint32_t ssrc) {
  auto packet = PullAudioFrame(ssrc);
  CountRead(ssrc, packet ? 1 : 0);
  return packet;
}

void ZorvrtcQos::CountRead(uint32_t ssrc, uint64_t frames) {
  const std::lock_guard lock(mutex_);
  const auto found = tracks_.find(ssrc);
  if (found == tracks_.end()) return;
  Counters& counters = found->second.counters;
  if (frames == 0) {
    ++counters.frames_none;
  } else {
    counters.frames_out += frames;
  }
}

std::shared_ptr<const VideoPacket> ZorvrtcQos::PullVideoFrame(uint32_t ssrc) {
  std::optional<ReceivedVideoFrame> frame = receive_->GetVideoFrame(ssrc);
  if (!frame) return nullptr;
  auto packet = std::make_shared<VideoPacket>();
  packet->payload = frame->payload ? std::move(frame->payload) : avbase::Buffer::Copy({});
  packet->codec = frame->codec_type >= 0 && frame->codec_type <= kLastKnownCodecType
                      ? static_cast<Codec>(frame->codec_type + 1)
                      : Codec::kH264;
  packet->timestamp = frame->time_us / 1000;
  packet->key_frame = frame->intra;
  packet->picture.picture_id = frame->picture_id;
  packet->qp = static_cast<uint8_t>(frame->qp);
  packet->received = {.render_time_ms = frame->render_time_ms,
                      .value = frame->value,
                      .complete = frame->complete,
                      .non_stand_scc = frame->non_stand_scc,
                      .non_stand_rcc = frame->non_stand_rcc};
  NETSDK_LOG(kDebug,
             "frame pass through picture id = %hu, rend time = %lld, complete = %d, qp = %d, non "
             "stand scc = %d, non stand rcc = %d",
             frame->picture_id, static_cast<long long>(frame->render_time_ms), frame->complete,
             frame->qp, frame->non_stand_scc, frame->non_stand_rcc);
  return packet;
}

std::shared_ptr<const AudioPacket> ZorvrtcQos::PullAudioFrame(uint32_t ssrc) {
  std::optional<ReceivedAudioFrame> frame = receive_->GetAudioFrame(ssrc);
  if (!frame) return nullptr;
  auto packet = std::make_shared<AudioPacket>();
  packet->payload = frame->payload ? std::move(frame->payload) : avbase::Buffer::Copy({});
  packet->codec = Codec::kPcm;
  packet->timestamp = frame->timestamp;
  packet->sample_timestamp = frame->timestamp;
  packet->sample_rate = frame->sample_rate;
  packet->channels = frame->channels;
  packet->decoded = true;
  return packet;
}

int ZorvrtcQos::AudioDecodeCallback(uint32_t ssrc, const EncodedAudioFrame& encoded,
                                    DecodedAudioFrame* decoded) {
  if (decoded == nullptr || !decoded->buffer) {
    NETSDK_LOG(kError, "Invalid decoded_frame! ssrc is %u.", ssrc);
    return -1;
  }
  constexpr int kConcealment = 1;
  AudioPacket input;
  input.payload = avbase::Buffer::Copy(encoded.data);
  AudioPacket output;
  output.payload = decoded->buffer;
  if ((encoded.data.empty() && encoded.kind != kConcealment) || output.payload->capacity() == 0) {
    NETSDK_LOG(kError, "Invalid pkt! ssrc=%u inpkt=%p outpkt=%p", ssrc,
               static_cast<const void*>(encoded.data.data()),
               static_cast<const void*>(output.payload.get()));
    return -1;
  }

  std::shared_ptr<AudioDecoder> decoder;
  int channels = 0;
  int sample_rate = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto found = tracks_.find(ssrc);
    if (found == tracks_.end()) {
      NETSDK_LOG(kError, "Invalid ssrc! ssrc is %u.", ssrc);
      return -1;
    }
    decoder = found->second.audio_decoder;
    channels = found->second.audio.channels;
    sample_rate = found->second.audio.sample_rate;
  }
  if (!decoder) {
    NETSDK_LOG(kError, "Without audio decoder, ssrc=%u", ssrc);
    return -1;
  }

  const TimeCost cost("audio decode cost", kSlowDecodeMs);
  if (const int result = decoder->Decode(input, output, 0); result != 0) {
    NETSDK_LOG(kError, "audio frame failed to decode, ssrc=%u ret=%d", ssrc, result);
    return -1;
  }
  constexpr int kSampleBytes = 2;
  decoded->format = 1;
  decoded->buffer = output.payload;
  decoded->channels = channels;
  decoded->sample_rate = sample_rate;
  decoded->samples_per_channel =
      channels > 0 ? static_cast<int>(output.payload->size()) / kSampleBytes / channels : 0;
  decoded->ssrc = ssrc;
  return 0;
}

}  // namespace zorvnet
