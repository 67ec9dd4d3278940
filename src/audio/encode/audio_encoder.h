// The interface of an audio encoder. An encoder has no lock: one thread makes every call, and the
// handler is called back from inside `Encode` and `Flush`.

#pragma once

#include <memory>

#include "media/audio_frame.h"

namespace avbase {

enum class AudioCodec { kUnset = 1000, kAac = 1006 };

// MPEG-4 audio object types.
enum AacObjectType : int {
  kAacLc = 2,
  kAacHe = 5,
  kAacLd = 23,
  kAacHeV2 = 29,
  kAacEld = 39,
};

enum class AacBitStreamType { kRaw = 0, kAdts = 1, kLatm = 2 };

struct AudioEncoderConfig {
  AudioCodec codec = AudioCodec::kUnset;
  int sample_rate = 48000;
  int channels = 1;  // 1 to 6.
  int bitrate = 0;   // bit/s.
  int object_type = kAacLc;
  bool eld_with_sbr = false;
  AacBitStreamType bitstream_type = AacBitStreamType::kRaw;
  bool subtract_encoder_delay = false;  // From the first time stamp.
  bool gather_whole_frames = true;      // Before the codec is called.
  bool software_encoder = true;         // Carried only: there is no other kind.
};

class AudioEncoderHandler {
 public:
  static constexpr int kNotTaken = -1;

  virtual ~AudioEncoderHandler() = default;

  // Returns 0 or `kNotTaken`.
  virtual int OnEncodedAudio(std::shared_ptr<EncodedAudioFrame> frame) = 0;
  virtual int OnEncoderState(int code) = 0;
};

// Results are 0 or a `kErrAudioEncoder…` code of core/event_codes.h.
class AudioEncoder {
 public:
  // From `Init`, for a configuration that the codec does not support.
  static constexpr int kParameterRefused = 1;

  virtual ~AudioEncoder() = default;

  // Comes first. `handler` must outlive the encoder.
  virtual int SetHandler(AudioEncoderHandler* handler) = 0;
  virtual int Init(const AudioEncoderConfig& config) = 0;
  // The stream's configuration comes out before its first frame; until the handler has taken it,
  // input is dropped with `kErrAudioEncoderWrongState`. `frame` may be null.
  virtual int Encode(const AudioFrame* frame) = 0;
  // Ends the stream and emits what the codec still holds.
  virtual int Flush() = 0;
  virtual int Close() = 0;
};

class AudioEncoderFactory {
 public:
  // Null for a codec other than AAC.
  static std::unique_ptr<AudioEncoder> CreateEncoder(const AudioEncoderConfig& config);
};

}  // namespace avbase
