/*
 * Overwrites configuration fields with the text values of a key-value map. Each ConvertFromMap
 * puts its fields through the same range check and then logs the values now in force, so a missing
 * or refused key shows there with the value it had before. The caller is not told of a refusal.
 */
#include "realtime/common/sdk/netsdk_configs.h"

#include <cstdlib>
#include <string_view>

#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

// Leaves the field untouched if the key is absent or its number lies outside min to max, both of
// which are themselves allowed. Text with no leading number reads as 0, which counts as a value
// wherever the range includes 0.
void Read(const ConfigMap& map, std::string_view key, int& field, int min, int max) {
  const auto entry = map.find(key);
  if (entry == map.end()) return;
  const long long value = std::strtoll(entry->second.c_str(), nullptr, 10);
  // Compared as long long before it is narrowed: 4294967297 cut to 32 bits would be 1 and pass for
  // a switch.
  if (value >= min && value <= max) field = static_cast<int>(value);
}

}  // namespace

// The field's own name is the map key, so renaming a field also changes the key it is read from.
#define READ_KEY(field, min, max) Read(map, #field, field, min, max)

// Keys are checked one by one, so a refused value does not stop the others from being taken.
void SignalConfig::ConvertFromMap(const ConfigMap& map) {
  READ_KEY(heartbeat_response_timeout, 4000, 90000);
  READ_KEY(heartbeat_retransmission_interval, 1000, 10000);
  READ_KEY(heartbeat_warn_interval, 2000, 90000);
  READ_KEY(sfu_connect_timeout, 3000, 90000);
  READ_KEY(signal_response_timeout, 3000, 90000);
  READ_KEY(signal_retransmission_interval, 10, 2000);
  READ_KEY(netsdk_switch_ws_support, 0, 1);
  READ_KEY(netsdk_switch_ws_tcp_timeout, 3000, 90000);
  NETSDK_LOG(kInfo,
             "signal config:heartbeat=[%d,%d,%d],sfuTimeout=%d,respTimeout=%d,transInterval=%d,"
             "netsdkSwitchWsSupport=%d, netsdkSwitchWsTcpTimeout=%d",
             heartbeat_response_timeout, heartbeat_retransmission_interval, heartbeat_warn_interval,
             sfu_connect_timeout, signal_response_timeout, signal_retransmission_interval,
             netsdk_switch_ws_support, netsdk_switch_ws_tcp_timeout);
}

void TransConfig::ConvertFromMap(const ConfigMap& map) {
  READ_KEY(max_receive_buffer_size, 2048, 20971520);
  READ_KEY(max_receive_cache_size, 4096, 4194304);
  READ_KEY(max_send_cache_size, 4096, 4194304);
  READ_KEY(enable_io_thread, 0, 1);
  // A value of 60 is refused, not lowered to 50.
  READ_KEY(timer_interval, 5, 50);
  READ_KEY(ws_ping_pang_interval, 1000, 90000);
  READ_KEY(ws_reconnect_interval, 5000, 90000);
  READ_KEY(ws_ping_timeout, 20000, 90000);
  READ_KEY(ws_support_reconnect, 0, 1);
  READ_KEY(trans_stats_interval, 1000, 10000);
  READ_KEY(trans_default_type, 0, 1);
  READ_KEY(ws_default_port, 0, 65535);
  NETSDK_LOG(kInfo,
             "trans config:recvBuf=%d,recvCache=%d,sendCache=%d,ioThread=%d,timerInterval=%d,"
             "wsPingPangInterval=%d, wsReconnectInterval=%d, wsPingTimeout=%d, "
             "wsSupportReconnect=%d,statsInterval=%d, trans_default_type=%d, ws_default_port=%d",
             max_receive_buffer_size, max_receive_cache_size, max_send_cache_size, enable_io_thread,
             timer_interval, ws_ping_pang_interval, ws_reconnect_interval, ws_ping_timeout,
             ws_support_reconnect, trans_stats_interval, trans_default_type, ws_default_port);
}

void QosConfig::ConvertFromMap(const ConfigMap& map) {
  READ_KEY(rtp_packet_buffer_size, 100, 20000);
  READ_KEY(rtp_packet_buffer_time, 50, 90000);
  READ_KEY(qos_stats_interval, 1000, 10000);
  READ_KEY(qos_enable_netchange, 0, 1);
  NETSDK_LOG(
      kInfo, "qos config:rtpBufSize=%d, rtpBufTime=%d, stats_interval=%d, enable_netchange=%d",
      rtp_packet_buffer_size, rtp_packet_buffer_time, qos_stats_interval, qos_enable_netchange);
}

void RuntimeConfig::ConvertFromMap(const ConfigMap& map) {
  READ_KEY(netsdk_enable_skein_use_srtp, 0, 1);
  // Reading stops at the first character that is no digit, so "1024 msgs" gives 1024.
  READ_KEY(netsdk_msg_queue_size, 512, 8192);
  NETSDK_LOG(kInfo, "srtp config: netsdk_enable_skein_use_srtp=%d", netsdk_enable_skein_use_srtp);
  NETSDK_LOG(kInfo, "netsdk config:msg_queue_size=%d", netsdk_msg_queue_size);
}

#undef READ_KEY

}  // namespace zorvnet
