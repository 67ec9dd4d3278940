#pragma once

#include <cstdint>
#include <memory>

#include "audio/common/audio_plugin.h"
#include "audio/encode/audio_encoder.h"

namespace avcore {

enum class AudioEncoderInfo {
  kBitrate = 0,    // bit/s, as configured.
  kFrameRate = 1,  // Packets in the last full second.
};

// Turns the mixed frames into AAC and sends it downstream as `AudioPacket`s, the
// AudioSpecificConfig first. Frames are dropped until there is a link. Failures and a backlog of
// input reach the engine as `AudioEncoderStateRsp` messages.
//
// Any thread may call; the operations block until the plugin's queue has run them.
class AudioEncoderPlugin : public AudioPlugin {
 public:
  AudioEncoderPlugin(MicroCoreHandler* handler, int id);
  ~AudioEncoderPlugin() override;

  // Changes `config` to what HE-AAC can do, if that is asked for: its bitrate, and for version 2
  // the object type (mono) or the bitstream type (stereo).
  int InitEnc(avbase::AudioEncoderConfig& config);
  int UnInitEnc();
  int getAudioEncoderInfo(AudioEncoderInfo kind);

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;

 private:
  // Makes packets of the encoder's output, and counts them.
  class AudioEncoderCallback final : public avbase::AudioEncoderHandler {
   public:
    explicit AudioEncoderCallback(AudioEncoderPlugin& plugin) : plugin_(plugin) {}

    int OnEncodedAudio(std::shared_ptr<avbase::EncodedAudioFrame> frame) override;
    int OnEncoderState(int code) override;

    void ResetCounters();
    int packets_per_second() const { return packets_last_second_; }

   private:
    void CountPacket(int64_t now_ms);

    AudioEncoderPlugin& plugin_;
    int64_t second_start_ms_ = 0;
    int packets_this_second_ = 0;
    int packets_last_second_ = 0;
  };

  int OpenEncoder(const avbase::AudioEncoderConfig& config);
  void CheckIsReset() const;
  void CheckCongestion();
  // Returns `code`.
  int SendState(int code);

  AudioEncoderCallback callback_{*this};
  std::unique_ptr<avbase::AudioEncoder> encoder_;  // Null while reset.
  avbase::AudioEncoderConfig config_;              // Of the last successful `InitEnc`.
  int pending_frames_ = 0;                         // In the queue, at the last encode.
  bool congested_ = false;
};

}  // namespace avcore
