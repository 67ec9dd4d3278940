// The notifications that the media server and the QoS engine exchange through the host. The
// engine takes them by value; the network SDK carries the same records inside its messages
// (realtime/common/sdk/qos_notify.h). Losses are out of 255.

#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace rtqos {

// How one stream arrives at the server or at its subscribers.
struct StreamInfo {
  std::string msid = {};
  uint8_t stream_type_level = 0;
  uint32_t ssrc = 0;
  uint16_t alloc_bw = 0;
  uint16_t actual_bw = 0;
  uint8_t status_code = 0;
  uint16_t sub_num_native = 0;
  uint16_t sub_num_h5 = 0;
  uint8_t sub_num_mcu = 0;
  uint8_t real_loss = 0;
  uint8_t fps = 0;
  uint8_t expand_rate = 0;
  uint16_t begin_real_sn = 0;
  uint16_t end_real_sn = 0;
  uint16_t recv_real_sn_cnt = 0;
  std::string url = {};  // Empty from the server and the engine; the SDK fills it for its user.
};

// The way from the server to the subscribers of our streams, without its stream entries.
struct UpstreamPath {
  uint16_t rtt_ms = 0;
  uint8_t loss_rate = 0;
  uint16_t audio_bw_kbps = 0;
  uint16_t video_bw_large_kbps = 0;
  uint16_t video_bw_small_kbps = 0;
  uint16_t video_bw_super_kbps = 0;
  uint16_t video_bw_screen_kbps = 0;
  std::string consumer_id = {};
  uint8_t msg_code = 0;
};

struct UpstreamInfo : UpstreamPath {
  static constexpr uint8_t kRealSnReport = 3;  // The `msg_code` of the engine's own report.

  std::vector<StreamInfo> entries = {};
};

// The way from the publishers that we subscribe to, through the server, to us.
struct DownstreamInfo {
  uint8_t msg_code = 0;
  std::string url = {};
  uint16_t pub_rtt = 0;
  uint8_t pub_loss_rate = 0;
  uint16_t pub_total_bw = 0;
  std::vector<StreamInfo> pub_entries = {};
  uint16_t sub_rtt = 0;
  uint16_t sub_total_bw = 0;
  uint8_t sub_loss_rate = 0;
  std::vector<StreamInfo> sub_entries = {};
};

// An `scc` or `rcc` of 1 asks the stream to do without that non-standard coding tool.
struct ModifyCodecRequest {
  std::string msid = {};
  int32_t scc = 0;
  int32_t rcc = 0;
  uint8_t ltr = 0;
};

// Every video track that has a subscriber.
struct VideoSubscriptions {
  std::vector<std::string> msids = {};
};

using notify_event_info =
    std::variant<UpstreamInfo, DownstreamInfo, ModifyCodecRequest, VideoSubscriptions>;

}  // namespace rtqos
