#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "realtime/common/qos_notifications.h"

// The notifications that the server and the QoS engine exchange through the signalling. The
// records travel between plugins by reference; their fields are the engine's own records.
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

using QosNotifyStreamInfo = rtqos::StreamInfo;

struct QosMsgParamUpStream : QosMsgParamBase, rtqos::UpstreamPath {
  QosMsgParamUpStream() : QosMsgParamBase(QosNotifyType::kUpStream) {}

  // Carried unchanged from the QoS engine; 0 in what the server sends.
  int64_t engine_values[2] = {};
  std::map<uint32_t, QosNotifyStreamInfo> streams;  // By SSRC.
};

struct QosMsgParamDownStream : QosMsgParamBase, rtqos::DownstreamInfo {
  QosMsgParamDownStream() : QosMsgParamBase(QosNotifyType::kDownStream) {}
};

// As the server words it; the engine's `rtqos::ModifyCodecRequest` keeps only what it knows.
struct QosMsgParamModifyCodec : QosMsgParamBase {
  QosMsgParamModifyCodec() : QosMsgParamBase(QosNotifyType::kModifyCodec) {}

  std::string msid;
  int modify_type = 0;  // 0 if unset.
  int remove_ns = 0;
  uint8_t modify_codec_max_qp = 0;
};

// An empty label ends the list for the engine.
struct QosMsgParamSubInfo : QosMsgParamBase {
  QosMsgParamSubInfo() : QosMsgParamBase(QosNotifyType::kSubInfo) {}

  std::vector<std::string> track_labels;
};

}  // namespace zorvnet
