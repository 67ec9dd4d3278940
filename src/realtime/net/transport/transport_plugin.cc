/*
 * Drives one SocketTransport from messages that open, redirect, flush or close it and bring it
 * data, and takes its callbacks as a MediaReceiver. Received datagrams are sorted by their first
 * two bytes and posted to the signalling or the media address, while socket events and statistics
 * go out through PostMsg(). The callbacks may run on the transport's I/O thread, so Count() and
 * StatisticInfo() are called with mutex_ held. Traffic and OnTime() both drive StatisticInfo(),
 * which turns the counters into periodic reports and looks for silence.
 */
#include "realtime/net/transport/transport_plugin.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "base/string_format.h"
#include "realtime/common/sdk/framework_utils.h"

namespace zorvnet {
namespace {

constexpr int kErrorNoSuchTransport = 6;
constexpr int kErrorSocketSetup = 7;
constexpr int64_t kRepeatedErrorIntervalMs = 500;

enum class DatagramKind { kUnknown, kSignaling, kRtcp, kRtp };

// Sorts by the second byte, where RTCP has its packet type and RTP its marker and payload type.
// 200 is RTCP; 96 is RTP, and so is 224, the same payload type with the marker set. The version
// bits are checked only in datagrams under 12 bytes.
DatagramKind Classify(std::span<const uint8_t> bytes) {
  constexpr size_t kRtpHeaderSize = 12;
  constexpr size_t kRtcpHeaderSize = 4;
  constexpr uint8_t kRtcpApp = 204;
  if (bytes.empty()) return DatagramKind::kUnknown;
  if (bytes.size() < kRtpHeaderSize && bytes[0] >> 6 != 2) return DatagramKind::kUnknown;
  // Has to come before bytes[1] is read, since a single byte may get this far.
  if (bytes.size() < kRtcpHeaderSize) return DatagramKind::kRtp;
  // 204 lies within the RTCP range below, so it must be tested first.
  if (bytes[1] == kRtcpApp) return DatagramKind::kSignaling;
  return bytes[1] >= 192 && bytes[1] <= 223 ? DatagramKind::kRtcp : DatagramKind::kRtp;
}

// The signalling hears of these through the statistics as well, as signs of a live link.
bool IsLinkKeepingSubtype(uint8_t first_byte) {
  // The subtype is the low five bits: 0x8D gives 13.
  const int subtype = first_byte & 0x1F;
  return subtype == 13 || subtype == 14;
}

std::string CountsText(const TrafficCounts& c) {
  return rtc::StringPrintf(
      "sp=%" PRIu64 " sb=%" PRIu64 " sf=%" PRIu64 ", rp=%" PRIu64 " rb=%" PRIu64, c.sent_packets,
      c.sent_bytes, c.send_failures, c.received_packets, c.received_bytes);
}

}  // namespace

void TransportPlugin::OnProcessMsg(Msg& msg) {
  switch (msg.id) {
    case MsgId::kPluginReset:
      NETSDK_LOG(kInfo, "transport plugin receive reset msg");
      transport_.reset();
      break;
    case MsgId::kTransportConnect:
      OnConnect(As<TransportConnectMsg>(msg));
      break;
    case MsgId::kTransportDisconnect:
      NETSDK_LOG_TAG(kInfo, msg.invocation, "transport plugin receive disconnect msg");
      if (!transport_) NETSDK_LOG(kError, "invalid state when process disconnect");
      // The destructor still lets queued items marked `disconnect` go out before the I/O thread
      // ends.
      transport_.reset();
      break;
    case MsgId::kTransportFlush:
      // Blocks the handling of further messages until the queue has been written.
      if (transport_) transport_->WaitUntilSent();
      break;
    case MsgId::kTransportReconnect:
      // Only a TCP transport would reconnect.
      NETSDK_LOG(kError, "reconnect failed, dst type %d", static_cast<int>(type_));
      break;
    case MsgId::kTransportSocketChange:
      OnSocketChange(As<TransportSocketChangeMsg>(msg));
      break;
    case MsgId::kByteData:
      if (auto& data = As<ByteDataMsg>(msg); transport_) {
        transport_->Send({std::move(data.buffer), data.disconnect});
      } else {
        NETSDK_LOG(kError, "invalid state when process bytedata");
      }
      break;
    default:
      break;
  }
}

void TransportPlugin::OnTime() {
  if (!transport_) return;
  // Called before the lock is taken, because the callbacks it triggers lock mutex_ themselves.
  transport_->Receive();
  const std::lock_guard lock(mutex_);
  // Called even when nothing has arrived, or a silent link would go unnoticed.
  StatisticInfo(true);
}

// Counts from the last RTCP datagram or, until one arrives, from the connect request. It is 0
// before any connect, and also if the clock has stepped back.
int64_t TransportPlugin::MillisWithoutFeedback() const {
  const int64_t last_ms = last_feedback_ms_;
  return last_ms == 0 ? 0 : std::max<int64_t>(ZorvnetNowMillis() - last_ms, 0);
}

void TransportPlugin::OnConnect(const TransportConnectMsg& request) {
  // The old transport goes first: once its thread has ended, no callback can touch the fields set
  // below, so traffic_ needs no lock here.
  transport_.reset();
  server_ = request.server;
  url_ = request.url;
  type_ = request.type;
  config_ = request.config;
  traffic_ = {.report_interval_ms = config_.trans_stats_interval};
  last_feedback_ms_ = ZorvnetNowMillis();
  Connect(request.invocation);
}

void TransportPlugin::Connect(const std::string& tag) {
  NETSDK_LOG_TAG(kInfo, tag, "trans connect, transport=%d ip=%s port=%d url=%s",
                 static_cast<int>(type_), server_.host.c_str(), server_.port, url_.c_str());
  // Also reached from OnSocketChange(), where the traffic counters carry on, as only OnConnect()
  // resets them.
  transport_.reset();
  if (type_ == TransportType::kUdp) {
    transport_ = std::make_unique<SocketTransport>(static_cast<MediaReceiver&>(*this), config_);
    // On failure transport_ stays set, which is how the event below tells a failed setup (7) from
    // a type that has no transport (6). The transport has by then sent an event of its own with
    // the system's error.
    if (transport_->Connect(server_, tag)) return;
  }
  TransportEvent event(NetEvent::kTransportSetupFailed);
  event.trans = type_;
  event.server = server_.host;
  event.port = server_.port;
  event.error = transport_ ? kErrorSocketSetup : kErrorNoSuchTransport;
  event.inkid = tag;
  OnSocketEvent(std::move(event));
}

void TransportPlugin::OnSocketChange(const TransportSocketChangeMsg& request) {
  NETSDK_LOG(kInfo, "udp change, mode=%d dst_type=%d", static_cast<int>(request.change),
             static_cast<int>(type_));
  if (!transport_) {
    NETSDK_LOG(kError, "not support to switch udp port");
    return;
  }
  // A change of the local port alone keeps the present server.
  if (request.change != SocketChange::kLocalPort) server_ = request.server;
  // A server of the other address family needs a socket of its own, as a new local port does.
  if (request.change != SocketChange::kServer || !transport_->ChangeRemoteAddr(server_)) {
    Connect("");
  }
}

void TransportPlugin::OnReceiveRtpRtcp(avbase::BufferRef datagram) {
  // Kept for the counters below, as the buffer is moved away in between.
  const size_t size = datagram->size();
  bool notify_signaling = false;
  switch (Classify(datagram->bytes())) {
    case DatagramKind::kUnknown:
      NETSDK_LOG(kError, "Receive unknown packet");
      // Unknown datagrams leave before the counters, so they do not end a silence.
      return;
    case DatagramKind::kSignaling: {
      // Must be read before the buffer is moved into the message.
      notify_signaling = IsLinkKeepingSubtype(datagram->data()[0]);
      auto msg = std::make_unique<ByteDataMsg>();
      msg->buffer = std::move(datagram);
      msg->signal = true;
      PostMsgTo(std::move(msg), signaling_addr_);
      break;
    }
    case DatagramKind::kRtcp: {
      last_feedback_ms_ = ZorvnetNowMillis();
      auto msg = std::make_unique<RtcpMsg>();
      msg->buffer = std::move(datagram);
      PostMsgTo(std::move(msg), media_addr_);
      break;
    }
    case DatagramKind::kRtp:
      PostMsgTo(std::make_unique<RtpMsg>(std::move(datagram)), media_addr_);
      break;
  }
  const std::lock_guard lock(mutex_);
  Count(&TrafficCounts::received_bytes, size);
  Count(&TrafficCounts::received_packets, 1);
  StatisticInfo(notify_signaling);
}

void TransportPlugin::OnSendResult(size_t bytes) {
  const std::lock_guard lock(mutex_);
  Count(&TrafficCounts::sent_bytes, bytes);
  // 0 bytes stand for a failed send, which adds to send_failures and leaves the sent counts as
  // they are.
  Count(bytes > 0 ? &TrafficCounts::sent_packets : &TrafficCounts::send_failures, 1);
  StatisticInfo(true);
}

void TransportPlugin::OnSocketEvent(TransportEvent event) {
  if (event.evt == NetEvent::kTransportIoFailed && event.error != 0) {
    const std::lock_guard lock(mutex_);
    const int64_t now_ms = ZorvnetNowMillis();
    // With the same error at 1000, 1300 and 1500 ms, the first and the last pass: a dropped one
    // does not restart the interval. Only the latest error is remembered, so two that alternate
    // both get through.
    if (event.error == traffic_.last_error &&
        now_ms - traffic_.last_error_ms < kRepeatedErrorIntervalMs) {
      return;
    }
    traffic_.last_error = event.error;
    traffic_.last_error_ms = now_ms;
  }
  PostMsg(std::make_unique<EventMsg>(MsgId::kTransportEvent,
                                     std::make_unique<TransportEvent>(std::move(event))));
}

// `counter` picks one field, which is raised in the running total and in the current period alike.
void TransportPlugin::Count(uint64_t TrafficCounts::*counter, uint64_t amount) {
  traffic_.total.*counter += amount;
  traffic_.period.*counter += amount;
}

void TransportPlugin::StatisticInfo(bool notify_signaling) {
  const int64_t now_ms = ZorvnetNowMillis();
  if (now_ms - traffic_.last_report_ms <= traffic_.report_interval_ms) return;
  traffic_.last_report_ms = now_ms;
  // Has to run before the period is cleared below, as it looks at the packets received in it.
  TrackSilence();

  const TrafficCounts period = std::exchange(traffic_.period, {});
  NETSDK_LOG(kInfo, "trans_stats:period[%s], total[%s]", CountsText(period).c_str(),
             CountsText(traffic_.total).c_str());
  auto report = std::make_unique<TransportStatisticMsg>();
  report->statistics = {traffic_.total, period, now_ms};
  PostMsg(std::move(report));
  // Sends and timer ticks pass true, a received datagram only if it is of a link-keeping subtype.
  // The signalling gets just the number of packets received.
  if (!notify_signaling) return;
  auto sign_of_life = std::make_unique<TransportStatisticMsg>();
  sign_of_life->statistics.period.received_packets = period.received_packets;
  PostMsgTo(std::move(sign_of_life), signaling_addr_);
}

// A silence is reported every five seconds, and once more when it ends.
void TransportPlugin::TrackSilence() {
  int64_t silence_ms = 0;
  if (traffic_.period.received_packets > 0) {
    // Packets have come again, so the silence ends. Its length is reported even if it never
    // reached the threshold.
    silence_ms = std::exchange(traffic_.silence_ms, 0);
    traffic_.silence_threshold_ms = kSilenceStepMs;
  } else if (traffic_.total.received_packets > 0) {
    // Silence is added up in report intervals, not measured by the clock. With an interval of 2000
    // and a threshold of 5000 it is reported at 6000, then at 10000. Before the first packet ever
    // received nothing is added.
    traffic_.silence_ms += traffic_.report_interval_ms;
    if (traffic_.silence_ms < traffic_.silence_threshold_ms) return;
    traffic_.silence_threshold_ms += kSilenceStepMs;
    silence_ms = traffic_.silence_ms;
  }
  if (silence_ms == 0) return;
  NETSDK_LOG(kWarn, "transport not recv pkt duration = %" PRId64, silence_ms);
  auto event = std::make_unique<TransportNotRecvDataEvent>();
  event->nrpd = silence_ms;
  PostMsg(std::make_unique<EventMsg>(MsgId::kTransportNotRecvData, std::move(event)));
}

}  // namespace zorvnet
