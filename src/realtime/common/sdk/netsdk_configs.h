#pragma once

#include <functional>
#include <map>
#include <string>

// The network SDK's settings. Each field is named like its key in the map that the host gives to
// ZorvNet::Create(); ConvertFromMap() ignores a value outside the field's range. Times are in
// milliseconds, sizes in bytes.
namespace zorvnet {

using ConfigMap = std::map<std::string, std::string, std::less<>>;

struct SignalConfig {
  int heartbeat_response_timeout = 90000;  // Silence that breaks the link.
  int heartbeat_retransmission_interval = 2000;
  int heartbeat_warn_interval = 15000;
  int sfu_connect_timeout = 10000;
  int signal_response_timeout = 30000;
  int signal_retransmission_interval = 100;
  int netsdk_switch_ws_support = 0;  // Whether the engine may fall back from UDP to TCP once.
  int netsdk_switch_ws_tcp_timeout = 5000;

  void ConvertFromMap(const ConfigMap& map);
};

struct TransConfig {
  int max_receive_buffer_size = 4096;  // The largest datagram that is received whole.
  int max_receive_cache_size = 2097152;
  int max_send_cache_size = 262144;
  int enable_io_thread = 1;
  int timer_interval = 15;
  int ws_ping_pang_interval = 3000;
  int ws_reconnect_interval = 5000;
  int ws_ping_timeout = 5000;
  int ws_support_reconnect = 1;
  int trans_stats_interval = 1000;
  int trans_default_type = 0;  // 0 UDP, 1 TCP.
  int ws_default_port = 8080;

  void ConvertFromMap(const ConfigMap& map);
};

struct QosConfig {
  int rtp_packet_buffer_size = 2000;  // In packets.
  int rtp_packet_buffer_time = 1000;
  int qos_stats_interval = 1000;
  int qos_enable_netchange = 1;

  void ConvertFromMap(const ConfigMap& map);
};

struct RuntimeConfig {
  int netsdk_enable_skein_use_srtp = 1;  // Without effect: nothing is encrypted.
  int netsdk_msg_queue_size = 2048;      // In messages, for each plugin thread.

  void ConvertFromMap(const ConfigMap& map);
};

}  // namespace zorvnet
