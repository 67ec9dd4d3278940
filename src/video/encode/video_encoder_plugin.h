#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/encoder_statistics.h"
#include "core/plugin_interface.h"
#include "media/frame_wrappers.h"
#include "media/packet.h"
#include "video/common/frame_counter.h"
#include "video/common/i420_converter.h"
#include "video/encode/software_video_encoder.h"

namespace avcore {

// There is one encoder, H.264 in software without B-frames, so there is none to choose.
struct VideoEncoderConfig {
  int width = 0;
  int height = 0;
  int initial_bitrate_kbps = 0;
  int fps = 0;
  int gop_frames = 0;
};

// Turns pictures into `VideoPacket`s for a pusher plugin. Answers `kMsgForceKeyFrame` and
// `kMsgSetBitrate`, and tells the engine of errors and overload by `VideoEncoderStateRsp`. The
// pictures of a push that the stream goes without count as discarded in the plugin's monitor:
// skipped by the rate control, given up as too late in a backlog, or failed. Each leaves its time
// empty; none delays the next. Any thread may call.
class VideoEncoderPlugin final : public PluginInterface {
 public:
  VideoEncoderPlugin(MicroCoreHandler* handler, int id);

  // The plugin that `InitEnc` tells which format to deliver, or `kNoPluginId`.
  void SetMode(int render_plugin_id) { render_plugin_id_ = render_plugin_id; }
  int InitEnc(const VideoEncoderConfig& config);
  int UnInitEnc();

  // These give `kErrVideoEncoderWrongState` unless initialised.
  int UpdateConfigReq(int bitrate_kbps, int max_bitrate_kbps);
  // Stays on software whichever is asked for, but begins a new group of pictures as a switch would.
  int SwitchEncoderType(int hardware);

  // Neither waits for the plugin's queue.
  void FlushQueue();
  // All zero unless initialised.
  EncoderRealtimeInfo GetEncoderRealtimeInfo();

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;

 private:
  // What lives from `InitEnc` to `UnInitEnc`.
  struct Run {
    avbase::SoftwareVideoEncoder encoder;
    I420Converter converter;
    FrameCounter input_counter;
    std::vector<uint8_t> parameter_sets;  // Of the last key frame that was delivered.
    int input_fps = 0;
    double average_cost_us = 0;
    bool overloaded = false;
  };

  int SetBitrate(int bitrate_bps);
  bool ShedBacklog();
  bool Encode(const wend::WENDVideoFrame& input);
  void Deliver(const std::shared_ptr<VideoPacket>& packet);
  void CountLost();
  void ReportState(int code, int value = 0, int encoder_result = 0);

  std::atomic<int> render_plugin_id_ = kNoPluginId;
  std::unique_ptr<Run> run_;  // The plugin's queue only.

  std::mutex statistics_mutex_;
  std::optional<ExternVideoPacketInfo> statistics_;
  int last_qp_ = 0;
};

}  // namespace avcore
