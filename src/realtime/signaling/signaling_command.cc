#include "realtime/signaling/signaling_command.h"

#include <iterator>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {

const char* CommandTypeName(CommandType type) {
  static constexpr const char* kNames[] = {"SUB",   "PUB",  "SUBU", "PUBU",   "unsub",
                                           "unpub", "NOTI", "DISC", "server", "NWRF"};
  const auto index = static_cast<size_t>(type);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

skein::Subtype SignalingRequest::subtype() const {
  switch (type) {
    case CommandType::kSubscribe:
      return skein::Subtype::kSubscribe;
    case CommandType::kPublish:
      return skein::Subtype::kPublish;
    case CommandType::kSubscribeUpdate:
      return skein::Subtype::kSubscribeUpdate;
    case CommandType::kPublishUpdate:
      return skein::Subtype::kPublishUpdate;
    case CommandType::kUnsubscribe:
    case CommandType::kUnpublish:
      return skein::Subtype::kStop;
    case CommandType::kNotify:
      return skein::Subtype::kNotify;
    case CommandType::kDisconnect:
      return skein::Subtype::kDisconnect;
    case CommandType::kRefresh:
      break;
  }
  return skein::Subtype::kRefresh;
}

void SignalingRequest::SetCookie(const std::string& cookie) {
  if (auto* publish = std::get_if<skein::PubParam>(&body)) publish->common.cookie = cookie;
  if (auto* subscribe = std::get_if<skein::SubParam>(&body)) subscribe->common.cookie = cookie;
}

SignalingRequest MakeStopRequest(CommandType type, const std::string& url,
                                 const std::string& invoke_id) {
  return {.type = type,
          .url = url,
          .body = skein::StopParam{.url = url},
          .invoke_id = invoke_id,
          .need_callback = false};
}

SignalCommonStatus SignalingCommand::Status() const {
  const int64_t now_ms = ZorvnetNowMillis();
  return {.sst = created_ms, .set = now_ms, .sct = now_ms - created_ms, .stc = send_count};
}

}  // namespace zorvnet
