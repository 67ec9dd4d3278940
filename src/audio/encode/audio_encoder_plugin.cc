/*
 * Runs one AAC encoder on behalf of the engine. `InitEnc` creates it, `DataProcess` hands it
 * frames, and the encoder answers from inside `Encode` through `callback_`, which turns its output
 * into packets labelled from `config_`. Faults met while a frame is processed are both returned
 * and sent as a message, whereas a failed opening is only returned. The backlog is measured at
 * each encoded frame and judged at the next check, so a report trails the queue by one frame.
 */
#include "audio/encode/audio_encoder_plugin.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "audio/encode/fdkaac_audio_encoder.h"
#include "base/logging.h"
#include "core/event_codes.h"
#include "media/packet.h"
#include "os/clock.h"

namespace avcore {
namespace {

using avbase::kAacHe;
using avbase::kAacHeV2;

constexpr const char* kTag = avbase::kAudioEncoderLogTag;
// The two limits lie far apart so that a backlog hovering around one of them does not make the
// reports alternate.
constexpr int kCongestedFrames = 100;
constexpr int kDrainedFrames = 1;

// For one object type and channel count the rows rise by sample rate, so the first fit is the
// narrowest. Mono HE-AAC at 16000 Hz and 64000 bit/s stops at the 24000 Hz row and gets 11999
// bit/s.
struct BitrateRange {
  int object_type;
  int channels;
  int max_sample_rate;
  int min_bitrate;
  int max_bitrate;
};

// The first row that fits applies.
constexpr BitrateRange kHighEfficiencyRanges[] = {
    {kAacHeV2, 2, 24000, 8000, 11999},  {kAacHeV2, 2, 32000, 12000, 17999},
    {kAacHeV2, 2, 44100, 18000, 40000}, {kAacHe, 1, 24000, 8000, 11999},
    {kAacHe, 1, 32000, 12000, 17999},   {kAacHe, 1, 44100, 18000, 40000},
    {kAacHe, 2, 32000, 16000, 27999},   {kAacHe, 2, 44100, 28000, 64000},
};
constexpr int kTopHeV2Bitrate = 40000;

// Other object types match no row and keep their bitrate, and so does a sample rate above 44100
// Hz. The mono downgrade must come before the search, because the table has no mono rows for
// version 2.
void FitToHighEfficiency(avbase::AudioEncoderConfig& config) {
  // Version 2 is parametric stereo, which needs two channels.
  if (config.object_type == kAacHeV2 && config.channels == 1) config.object_type = kAacHe;
  if (config.object_type == kAacHeV2) config.bitstream_type = avbase::AacBitStreamType::kAdts;

  for (const BitrateRange& range : kHighEfficiencyRanges) {
    if (range.object_type != config.object_type || range.channels != config.channels ||
        range.max_sample_rate < config.sample_rate) {
      continue;
    }
    config.bitrate = std::clamp(config.bitrate, range.min_bitrate, range.max_bitrate);
    // A request for 39999 bit/s passes the clamp unchanged and is then rounded up to 40000.
    if (config.object_type == kAacHeV2 && config.bitrate == kTopHeV2Bitrate - 1) {
      config.bitrate = kTopHeV2Bitrate;
    }
    return;
  }
}

}  // namespace

AudioEncoderPlugin::AudioEncoderPlugin(MicroCoreHandler* handler, int id)
    : AudioPlugin(handler, id, kTag, "ae") {}

AudioEncoderPlugin::~AudioEncoderPlugin() { CheckIsReset(); }

int AudioEncoderPlugin::InitEnc(avbase::AudioEncoderConfig& config) {
  return Invoke(NEXO_FROM_HERE, [&] {
    CheckIsReset();
    CheckCongestion();
    // The fitting works on the caller's own object, before the opening, so the caller can read
    // back the values that the encoder was given.
    FitToHighEfficiency(config);
    return OpenEncoder(config);
  });
}

// The handler is set before `Init`, which refuses to run without one. `config_` changes only after
// success, so a failed attempt leaves the previous values to be reported.
int AudioEncoderPlugin::OpenEncoder(const avbase::AudioEncoderConfig& config) {
  encoder_ = avbase::AudioEncoderFactory::CreateEncoder(config);
  if (!encoder_) {
    NEXO_LOGF(LS_ERROR, kTag, "init encoder failed, create encoder failed.");
    return kErrAudioEncoderMissing;
  }
  callback_.ResetCounters();
  encoder_->SetHandler(&callback_);
  if (const int result = encoder_->Init(config); result != kOk) {
    NEXO_LOGF(LS_ERROR, kTag, "audio encoder=%p init failure=%d, and will release, plugin=%p",
              static_cast<void*>(encoder_.get()), result, static_cast<void*>(this));
    // A non-null `encoder_` means an initialised one; `DataProcess` relies on that and tests
    // nothing else.
    encoder_.reset();
    return result;
  }
  config_ = config;
  NEXO_LOGF(LS_WARNING, kTag, "audio encoder=%p init success, plugin=%p",
            static_cast<void*>(encoder_.get()), static_cast<void*>(this));
  return kOk;
}

int AudioEncoderPlugin::UnInitEnc() {
  return Invoke(NEXO_FROM_HERE, [&] {
    CheckCongestion();
    if (!encoder_) {
      NEXO_LOGF(LS_ERROR, kTag, "audio encoder plugin uninit, failed to uninit audio encoder");
      return SendState(kErrAudioEncoderWrongState);
    }
    // There is no `Flush` here, so samples still gathered in the encoder are dropped. `config_`
    // stays, and the bitrate can still be queried afterwards.
    encoder_.reset();
    NEXO_LOGF(LS_WARNING, kTag, "audio encoder plugin uninit encoder, left.msg=%d",
              pending_frames_);
    return kOk;
  });
}

// The packet rate is 0 until a first full second has been counted. It is renewed only when a
// packet arrives, so it keeps its last value once the output stops.
int AudioEncoderPlugin::getAudioEncoderInfo(AudioEncoderInfo kind) {
  return InvokeOr(NEXO_FROM_HERE, 0, [&] {
    switch (kind) {
      case AudioEncoderInfo::kBitrate:
        return config_.bitrate;
      case AudioEncoderInfo::kFrameRate:
        return callback_.packets_per_second();
    }
    return 0;
  });
}

int AudioEncoderPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                    std::shared_ptr<PluginLinkInfo> /*link*/) {
  ConsumeStateNotifier notifier =
      TrackConsumption(data ? data->type() : PluginDataType::kAudioFrame);
  const avbase::AudioFrame* frame = AudioFrameOf(data.get());
  if (!frame) {
    NEXO_LOGF(LS_ERROR, kTag, "data process failure, invalid param, data=%p",
              static_cast<void*>(data.get()));
    return SendState(kErrAudioEncoderInput);
  }
  if (!encoder_) return SendState(kErrAudioEncoderWrongState);

  // Judges the count stored by the previous frame; the new count is taken below.
  CheckCongestion();
  NEXO_LOGF(LS_DEBUG, kTag, "data process, add audio frame=%p, data=%p, size=%zu, pts=%" PRIu64,
            static_cast<const void*>(frame), static_cast<void*>(frame->data()), frame->size(),
            frame->pts());
  notifier.MarkConsumed();
  pending_frames_ = GetTaskQueue()->DataTaskCount();

  // The wrong state here only means that there is no link yet to take the configuration.
  const int result = encoder_->Encode(frame);
  if (result == kOk || result == kErrAudioEncoderWrongState) return kOk;
  NEXO_LOGF(LS_ERROR, kTag, "encoder failed ret %d", result);
  return SendState(result);
}

// Only logs: the caller carries on, and `OpenEncoder` then replaces the encoder that was still
// there.
void AudioEncoderPlugin::CheckIsReset() const {
  if (encoder_) NEXO_LOGF(LS_NONE, "check", "CHECK(mState == NEXO_AENCODER_RESET)");
}

// Above 100 pending frames, every check reports a full queue; the empty report comes once. With
// counts of 101, 50 and 1 the messages are full, none, empty, because 50 leaves `congested_` set.
void AudioEncoderPlugin::CheckCongestion() {
  if (pending_frames_ > kCongestedFrames) {
    congested_ = true;
    SendState(kEncoderQueueFull);
  } else if (congested_ && pending_frames_ <= kDrainedFrames) {
    congested_ = false;
    SendState(kEncoderQueueEmpty);
  }
}

// Handing the code back lets a caller report and return in one statement.
int AudioEncoderPlugin::SendState(int code) {
  NEXO_LOGF(LS_DEBUG, kTag, "send event msgid %d", code);
  SendExternMsg(std::make_shared<AudioEncoderStateRsp>(code));
  return code;
}

int AudioEncoderPlugin::AudioEncoderCallback::OnEncodedAudio(
    std::shared_ptr<avbase::EncodedAudioFrame> frame) {
  const auto packet = std::make_shared<AudioPacket>(frame->bytes());
  packet->kind = frame->kind() == avbase::EncodedAudioFrame::Kind::kCodecConfig
                     ? FrameKind::kAudioSpecificConfig
                     : FrameKind::kAacFrame;
  packet->timestamp = frame->pts_us();
  packet->tag = frame->tag();
  packet->channels = plugin_.config_.channels;
  packet->sample_rate = plugin_.config_.sample_rate;

  const int64_t now_ms = os::MonotonicMillis();
  CountPacket(now_ms);
  NEXO_LOGF(LS_DEBUG, kTag,
            "fdk-aac encode encoder.cb audio.pkt=%p, type=%d, frame.size=%zu, audio.pkt.fps=%d, "
            "pts=%" PRId64 ", pkt.out=%d, first.pkt.time=%" PRId64 ", now=%" PRId64 ", cb.obj=%p",
            static_cast<void*>(packet.get()), static_cast<int>(packet->kind), frame->size(),
            packets_last_second_, packet->timestamp, packets_this_second_, second_start_ms_, now_ms,
            static_cast<void*>(this));
  // The encoder offers the stream configuration again after `kNotTaken`; for an ordinary frame it
  // ignores the answer, and the packet is not repeated.
  return plugin_.SendDownstream(packet) == kOk ? kOk : kNotTaken;
}

int AudioEncoderPlugin::AudioEncoderCallback::OnEncoderState(int code) {
  plugin_.SendState(code);
  return kOk;
}

void AudioEncoderPlugin::AudioEncoderCallback::ResetCounters() {
  second_start_ms_ = 0;
  packets_this_second_ = 0;
  packets_last_second_ = 0;
}

// A start of 0 means that no packet has come yet. The packet that completes the second is counted
// in it and also starts the next one. With packets every 100 ms from 5000, the one at 6000 closes
// a count of 11, and the following second, 6100 to 7000, gives 10.
void AudioEncoderPlugin::AudioEncoderCallback::CountPacket(int64_t now_ms) {
  if (second_start_ms_ == 0) second_start_ms_ = now_ms;
  ++packets_this_second_;
  if (now_ms - second_start_ms_ < 1000) return;
  packets_last_second_ = std::exchange(packets_this_second_, 0);
  second_start_ms_ = now_ms;
}

}  // namespace avcore
