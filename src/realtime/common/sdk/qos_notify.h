#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The notifications that the server and the QoS engine exchange through the signalling.
namespace zorvnet {

enum class QosNotifyType { kUpStream = 1, kDownStream = 2, kModifyCodec = 3, kSubInfo = 4 };

struct QosMsgParamBase {
  explicit QosMsgParamBase(QosNotifyType notify_type) : type(notify_type) {}
  virtual ~QosMsgParamBase() = default;

  QosNotifyType type;  // Tells the class.
  // These two are set only on the way to the server.
  uint32_t ssrc = 0;
  bool notify_need_ack = false;
};

using QosMsgParamRef = std::shared_ptr<QosMsgParamBase>;

struct QosNotifyStreamInfo {
  std::string msid;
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
  std::string url;  // Filled in by the engine, for downstream entries.
};

struct QosMsgParamUpStream : QosMsgParamBase {
  QosMsgParamUpStream() : QosMsgParamBase(QosNotifyType::kUpStream) {}

  // Carried unchanged from the QoS engine; 0 in what the server sends.
  int64_t engine_values[2] = {};
  uint16_t rtt_ms = 0;
  uint8_t loss_rate = 0;
  uint16_t audio_bw_kbps = 0;
  uint16_t video_bw_large_kbps = 0;
  uint16_t video_bw_small_kbps = 0;
  uint16_t video_bw_super_kbps = 0;
  uint16_t video_bw_screen_kbps = 0;
  std::string consumer_id;
  uint8_t msg_code = 0;
  std::map<uint32_t, QosNotifyStreamInfo> streams;  // By SSRC.
};

struct QosMsgParamDownStream : QosMsgParamBase {
  QosMsgParamDownStream() : QosMsgParamBase(QosNotifyType::kDownStream) {}

  uint8_t msg_code = 0;
  std::string url;
  uint16_t pub_rtt = 0;
  uint8_t pub_loss_rate = 0;
  uint16_t pub_total_bw = 0;
  std::vector<QosNotifyStreamInfo> pub_streams;
  uint16_t sub_rtt = 0;
  uint16_t sub_total_bw = 0;
  uint8_t sub_loss_rate = 0;
  std::vector<QosNotifyStreamInfo> sub_streams;
};

struct QosMsgParamModifyCodec : QosMsgParamBase {
  QosMsgParamModifyCodec() : QosMsgParamBase(QosNotifyType::kModifyCodec) {}

  std::string msid;
  int modify_type = 0;  // 0 if unset.
  int remove_ns = 0;
  uint8_t modify_codec_max_qp = 0;
};

struct QosMsgParamSubInfo : QosMsgParamBase {
  QosMsgParamSubInfo() : QosMsgParamBase(QosNotifyType::kSubInfo) {}

  std::vector<std::string> track_labels;
};

}  // namespace zorvnet
