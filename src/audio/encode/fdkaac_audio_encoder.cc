/*
 * Cuts interleaved 16-bit samples into pieces that fdk-aac accepts and passes the resulting AAC
 * frames to the handler. `SetHandler` and a successful `Init` must precede `Encode`, which
 * delivers the stream configuration before it accepts any samples. Samples then go through
 * `gathered_`, or directly, to `EncodeSamples`, `RunCodec` and `EmitFrame`. `frame_position_`
 * follows the input within a codec frame, while `samples_emitted_` follows the output and yields
 * the time stamps. `Flush` drains both the gathered remainder and the codec.
 */
#include "audio/encode/fdkaac_audio_encoder.h"

#include <fdk-aac/aacenc_lib.h>

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "core/event_codes.h"
#include "core/result_codes.h"

namespace avbase {
namespace {

using avcore::kOk;

constexpr const char* kTag = kAudioEncoderLogTag;
constexpr int kMaxChannels = 6;
constexpr int kInvalidValue = -1;
constexpr int kExplicitHierarchicalSignalling = 2;
constexpr int kWavChannelOrder = 1;
constexpr int kEndOfInput = -1;

// An unknown type is not stopped here: the invalid value goes on to the codec, whose refusal makes
// `Init` return `kParameterRefused`.
int TransportOf(AacBitStreamType type) {
  switch (type) {
    case AacBitStreamType::kRaw:
      return TT_MP4_RAW;
    case AacBitStreamType::kAdts:
      return TT_MP4_ADTS;
    case AacBitStreamType::kLatm:
      return TT_MP4_LATM_MCP1;
  }
  NEXO_LOGF(LS_ERROR, kTag, "unknown AacBitStreamType %d", static_cast<int>(type));
  return kInvalidValue;
}

// From 1 to 6 channels, the library's channel mode has the same number as the channel count, so no
// table is needed.
int ChannelModeOf(int channels) {
  if (channels >= 1 && channels <= kMaxChannels) return channels;
  NEXO_LOGF(LS_ERROR, kTag, "not support channel %d", channels);
  return kInvalidValue;
}

// The `&&` chain ends at the first refusal, so the log names the one parameter that failed and
// later ones are not tried. The SBR switch is set only for ELD; the HE object types imply SBR by
// themselves.
bool SetParameters(AACENCODER* codec, const AudioEncoderConfig& config) {
  const auto set = [codec](AACENC_PARAM id, int value, const char* what) {
    if (aacEncoder_SetParam(codec, id, static_cast<UINT>(value)) == AACENC_OK) return true;
    NEXO_LOGF(LS_ERROR, kTag, "Unable to set %s", what);
    return false;
  };
  const bool eld_with_sbr = config.object_type == kAacEld && config.eld_with_sbr;
  return set(AACENC_BITRATE, config.bitrate, "the AACENC_BITRATE mode") &&
         set(AACENC_SAMPLERATE, config.sample_rate, "the AACENC_SAMPLERATE mode") &&
         set(AACENC_AOT, config.object_type, "the AACENC_AOT mode") &&
         (!eld_with_sbr || set(AACENC_SBR_MODE, 1, "SBR mode for ELD")) &&
         set(AACENC_TRANSMUX, TransportOf(config.bitstream_type), "the AACENC_TRANSMUX mode") &&
         set(AACENC_SIGNALING_MODE, kExplicitHierarchicalSignalling,
             "the AACENC_SIGNALING_MODE mode") &&
         set(AACENC_CHANNELMODE, ChannelModeOf(config.channels), "the AACENC_CHANNELMODE mode") &&
         set(AACENC_CHANNELORDER, kWavChannelOrder, "the AACENC_CHANNELORDER mode") &&
         set(AACENC_AFTERBURNER, 1, "the afterburner mode");
}

int OpenFailed() {
  NEXO_LOGF(LS_ERROR, kTag, "fdk enc_init initial failed, maybe configuration is not proper!");
  return avcore::kErrAudioEncoderOpen;
}

// One buffer, in the form that the codec takes.
struct CodecBuffer {
  // The library's descriptor has no const form, hence the cast; input buffers are only read.
  template <typename T>
  CodecBuffer(std::span<T> elements, AACENC_BufferIdentifier identifier)
      : data(const_cast<std::remove_const_t<T>*>(elements.data())),
        identifier(identifier),
        size(static_cast<INT>(elements.size_bytes())),
        element_size(sizeof(T)) {}

  // The descriptor points into this object, which must therefore stay in place and outlive the
  // codec call. An empty span is described as no buffers at all.
  AACENC_BufDesc Describe() { return {size > 0 ? 1 : 0, &data, &identifier, &size, &element_size}; }

  void* data;
  INT identifier;
  INT size;
  INT element_size;
};

}  // namespace

std::unique_ptr<AudioEncoder> AudioEncoderFactory::CreateEncoder(const AudioEncoderConfig& config) {
  if (config.codec != AudioCodec::kAac) return nullptr;
  return std::make_unique<AudioEncoderFdkAAC>();
}

// `aacEncClose` wants the address of a handle and clears it. Here that is the local parameter,
// which is enough because the owner is already letting go of the pointer.
void AudioEncoderFdkAAC::CloseCodec::operator()(AACENCODER* codec) const { aacEncClose(&codec); }

int AudioEncoderFdkAAC::SetHandler(AudioEncoderHandler* handler) {
  handler_ = handler;
  return kOk;
}

// The old codec is closed first, so a failed `Init` leaves none, and `Encode` reports the wrong
// state until another succeeds. The new one is built in a local and moved into the member only
// after every step has worked.
int AudioEncoderFdkAAC::Init(const AudioEncoderConfig& config) {
  if (!handler_) {
    NEXO_LOGF(LS_ERROR, kTag, "encoder widthout work");
    return avcore::kErrAudioEncoderNoHandler;
  }
  Close();
  HANDLE_AACENCODER handle = nullptr;
  if (aacEncOpen(&handle, 0, static_cast<UINT>(config.channels)) != AACENC_OK) return OpenFailed();
  // Owned from here on, so each early return below closes the handle.
  Codec codec(handle);
  if (!SetParameters(handle, config)) return kParameterRefused;

  // A call without buffers makes the codec apply its parameters.
  AACENC_InfoStruct info = {};
  if (aacEncEncode(handle, nullptr, nullptr, nullptr, nullptr) != AACENC_OK ||
      aacEncInfo(handle, &info) != AACENC_OK) {
    return OpenFailed();
  }

  codec_ = std::move(codec);
  config_ = config;
  // These values are known only once the codec has applied its parameters. The configuration bytes
  // lie inside the local `info` and must be copied out.
  audio_specific_config_.assign(info.confBuf, info.confBuf + info.confSize);
  frame_length_ = info.frameLength;
  encoder_delay_ = info.nDelay;
  frame_position_ = 0;
  samples_emitted_ = 0;
  configuration_sent_ = false;
  first_pts_us_.reset();
  gathered_.clear();
  NEXO_LOGF(LS_WARNING, kTag, "fdkaac init channels %d, bitrate %d , sample rate %d ",
            config.channels, config.bitrate, config.sample_rate);
  return kOk;
}

int AudioEncoderFdkAAC::Encode(const AudioFrame* frame) {
  if (!codec_) {
    NEXO_LOGF(LS_ERROR, kTag, "without prepare encoder");
    return avcore::kErrAudioEncoderWrongState;
  }
  // Comes before the null test, so a call with a null frame can be used to deliver just the
  // configuration. A frame dropped here does not set `first_pts_us_`; the time line starts at the
  // first frame that is accepted.
  if (!configuration_sent_ && !SendConfiguration()) return avcore::kErrAudioEncoderWrongState;
  if (!frame) {
    NEXO_LOGF(LS_DEBUG, kTag, "fdk-aac encode frame is empty");
    return kOk;
  }
  const std::span<const int16_t> samples = frame->samples();
  // A partial sample group would shift the channels against each other in everything gathered
  // after it.
  if (frame->channels() != config_.channels || samples.size() % config_.channels != 0) {
    NEXO_LOGF(LS_ERROR, kTag, "fdk-aac encode frame has %zu samples in %d channels, expected %d",
              samples.size(), frame->channels(), config_.channels);
    return avcore::kErrAudioEncoderInput;
  }
  // With a delay of 2048 samples at 48000 Hz, 42666 µs are taken off, so a first stamp of 1000000
  // becomes 957334.
  if (!first_pts_us_) {
    first_pts_us_ = static_cast<int64_t>(frame->pts()) -
                    (config_.subtract_encoder_delay ? ToMicros(encoder_delay_) : 0);
  }
  if (!config_.gather_whole_frames) return EncodeSamples(samples);

  gathered_.insert(gathered_.end(), samples.begin(), samples.end());
  const size_t gathered = gathered_.size() / config_.channels;
  // Given a codec frame of 1024 and inputs of 480 samples per channel, the first two calls only
  // gather. The third reaches 1440, encodes 1024 and keeps 416.
  if (gathered >= frame_length_) return EncodeGathered();
  NEXO_LOGF(LS_DEBUG, kTag, "fdk-aac encode buffer sample.count=%zu, fdkinfo.frame.len=%zu",
            gathered, frame_length_);
  return kOk;
}

int AudioEncoderFdkAAC::Flush() {
  if (!codec_) {
    NEXO_LOGF(LS_ERROR, kTag, "AAC Encoder Flush Failed, Encoder Not Exists!");
    return avcore::kErrAudioEncoderWrongState;
  }
  // The remainder may be shorter than a codec frame. If it is empty, the codec is not called here,
  // and the loop below signals the end of the input.
  const int result = EncodeSamples(gathered_);
  gathered_.clear();
  if (result != kOk) return result;
  while (true) {
    const auto [error, bytes] = RunCodec({});
    // Bytes are emitted before the error is examined, so output that arrives together with a final
    // status is not lost.
    if (bytes > 0) EmitFrame(bytes);
    if (error == AACENC_ENCODE_EOF) return kOk;
    if (error != AACENC_OK) {
      NEXO_LOGF(LS_ERROR, kTag, "soft AAC Encoder Failed!");
      return avcore::kErrAudioEncoderEncode;
    }
  }
}

int AudioEncoderFdkAAC::Close() {
  codec_.reset();
  return kOk;
}

bool AudioEncoderFdkAAC::SendConfiguration() {
  auto frame = std::make_shared<EncodedAudioFrame>(audio_specific_config_);
  frame->set_kind(EncodedAudioFrame::Kind::kCodecConfig);
  frame->set_pts_us(0);
  // The flag stays false when the handler refuses, which makes the next `Encode` offer the
  // configuration again.
  configuration_sent_ =
      handler_->OnEncodedAudio(std::move(frame)) != AudioEncoderHandler::kNotTaken;
  return configuration_sent_;
}

// Whole codec frames only, the rest waits for more: the library's parametric stereo breaks down
// on a frame that it is given in pieces.
int AudioEncoderFdkAAC::EncodeGathered() {
  const size_t frame_samples = frame_length_ * config_.channels;
  // The division rounds down to whole frames: in stereo with 1024 per channel, 5000 gathered
  // values give 4096 to encode and 904 to keep. They are erased even if encoding fails, so the
  // same samples are not tried twice.
  const auto whole = static_cast<ptrdiff_t>(gathered_.size() / frame_samples * frame_samples);
  const int result = EncodeSamples(std::span(gathered_).first(whole));
  gathered_.erase(gathered_.begin(), gathered_.begin() + whole);
  return result;
}

// Without gathering, a call can start in the middle of a frame. At position 1000 of 1024, an input
// of 480 is split into 24, which completes the frame, and 456, which becomes the new position.
int AudioEncoderFdkAAC::EncodeSamples(std::span<const int16_t> samples) {
  const size_t channels = config_.channels;
  const size_t total = samples.size() / channels;
  int calls = 0;
  // The codec takes no more than completes the frame in progress.
  for (size_t left = total; left > 0; ++calls) {
    // At least 1, since the position stays below the frame length. An empty piece would tell the
    // codec that the stream has ended.
    const size_t count = std::min(frame_length_ - frame_position_, left);
    const auto piece = samples.subspan((total - left) * channels, count * channels);
    left -= count;
    frame_position_ = (frame_position_ + count) % frame_length_;

    const auto [error, bytes] = RunCodec(piece);
    if (error != AACENC_OK) {
      NEXO_LOGF(LS_ERROR, kTag, "fdk-aac encode failure result=%d, in.size=%zu, in.samples=%zu",
                error, piece.size_bytes(), piece.size());
      return avcore::kErrAudioEncoderEncode;
    }
    // No bytes is a normal result: the piece may not have completed a frame, or the codec may
    // still be filling its delay.
    if (bytes > 0) {
      EmitFrame(bytes);
    } else {
      NEXO_LOGF(LS_DEBUG, kTag,
                "fdk-aac encode without audio packet out, input.sample=%zu, in.ecnode.samples=%zu, "
                "req.samples=%zu, pkg.frame.len=%zu, cur.req.samples=%zu, left.samples=%zu, "
                "loops=%d",
                total, piece.size(), count, frame_length_, frame_position_, left, calls);
    }
  }
  NEXO_LOGF(LS_DEBUG, kTag,
            "[statics] fdk-aac encode audio input.sample=%zu, left.samples=%zu, loop.time=%d",
            total, frame_position_, calls);
  return kOk;
}

// The codec counts input samples over all channels together, unlike the per-channel counters of
// this class.
AudioEncoderFdkAAC::CodecResult AudioEncoderFdkAAC::RunCodec(std::span<const int16_t> samples) {
  CodecBuffer input(samples, IN_AUDIO_DATA);
  CodecBuffer output(std::span<uint8_t>(output_), OUT_BITSTREAM_DATA);
  const AACENC_BufDesc input_description = input.Describe();
  const AACENC_BufDesc output_description = output.Describe();
  const AACENC_InArgs arguments = {
      .numInSamples = samples.empty() ? kEndOfInput : static_cast<INT>(samples.size()),
      .numAncBytes = 0};
  AACENC_OutArgs results = {};
  const AACENC_ERROR error =
      aacEncEncode(codec_.get(), &input_description, &output_description, &arguments, &results);
  return {error, static_cast<size_t>(std::max(results.numOutBytes, 0))};
}

void AudioEncoderFdkAAC::EmitFrame(size_t bytes) {
  auto frame = std::make_shared<EncodedAudioFrame>(std::span(output_).first(bytes));
  // Computed from the running total, so rounding does not add up: at 48000 Hz, frames of 1024
  // start at 0, 21333, 42666 and 64000 µs, where adding 21333 each time would give 63999.
  frame->set_pts_us(first_pts_us_.value_or(0) + ToMicros(samples_emitted_));
  frame->set_duration_us(ToMicros(static_cast<int64_t>(frame_length_)));
  samples_emitted_ += static_cast<int64_t>(frame_length_);
  // The answer is ignored. A frame that is not taken is gone, but its duration still counts, so
  // later stamps stay in place.
  handler_->OnEncodedAudio(std::move(frame));
}

// Multiplies before dividing to keep the fraction until the end; the result is truncated to whole
// microseconds.
int64_t AudioEncoderFdkAAC::ToMicros(int64_t samples_per_channel) const {
  return samples_per_channel * 1'000'000 / config_.sample_rate;
}

}  // namespace avbase
