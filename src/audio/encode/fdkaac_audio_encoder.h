#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/encode/audio_encoder.h"

struct AACENCODER;

namespace avbase {

inline constexpr char kAudioEncoderLogTag[] = "a_encode";

// AAC through fdk-aac. Time stamps count samples from the first input frame's, whatever those of
// later frames say.
class AudioEncoderFdkAAC final : public AudioEncoder {
 public:
  int SetHandler(AudioEncoderHandler* handler) override;
  int Init(const AudioEncoderConfig& config) override;
  int Encode(const AudioFrame* frame) override;
  int Flush() override;
  int Close() override;

 private:
  static constexpr size_t kOutputBufferSize = 20480;

  struct CloseCodec {
    void operator()(AACENCODER* codec) const;
  };
  using Codec = std::unique_ptr<AACENCODER, CloseCodec>;

  struct CodecResult {
    int error;
    size_t bytes;  // In `output_`.
  };

  bool SendConfiguration();
  int EncodeGathered();
  int EncodeSamples(std::span<const int16_t> samples);
  // Without samples, asks for what is left at the end of the stream.
  CodecResult RunCodec(std::span<const int16_t> samples);
  void EmitFrame(size_t bytes);
  int64_t ToMicros(int64_t samples_per_channel) const;

  AudioEncoderHandler* handler_ = nullptr;
  AudioEncoderConfig config_;
  Codec codec_;
  std::vector<uint8_t> audio_specific_config_;
  size_t frame_length_ = 0;  // These four count samples per channel.
  int64_t encoder_delay_ = 0;
  size_t frame_position_ = 0;  // Within the AAC frame in progress.
  int64_t samples_emitted_ = 0;

  bool configuration_sent_ = false;
  std::optional<int64_t> first_pts_us_;
  std::vector<int16_t> gathered_;
  std::array<uint8_t, kOutputBufferSize> output_;
};

}  // namespace avbase
