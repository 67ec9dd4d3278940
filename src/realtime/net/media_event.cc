/*
 * Turns network events into short key=value texts, and event codes into the names they are
 * reported under. The overrides of ToString() write their own keys and do not call the base
 * version, so the trace, server and URL appear only where an override writes them itself. An '&'
 * separates items, while a comma joins values that belong to one item. Nothing here changes an
 * event.
 */
#include "realtime/net/media_event.h"

#include <algorithm>
#include <cinttypes>

#include "base/string_format.h"
#include "base/url_mask.h"

namespace zorvnet {

using rtc::StringPrintf;

// The names cannot be derived from the enumerators, as KNetEventVideoEncStatusStrategy shows, so
// each is spelled out. An event without a case here gets the empty name.
std::string_view GetNetEventTag(NetEvent event) {
  switch (event) {
    case NetEvent::kEngineOpen:
      return "kNetEventEngineOpen";
    case NetEvent::kEngineClose:
      return "kNetEventEngineClose";
    case NetEvent::kPublish:
      return "kNetEventPublish";
    case NetEvent::kUnPublish:
      return "kNetEventUnPublish";
    case NetEvent::kVideoEncodingStatusStrategy:
      return "KNetEventVideoEncStatusStrategy";
    case NetEvent::kFirstAudioRtpPub:
      return "KNetEventFirstAudioRtpPub";
    case NetEvent::kFirstVideoRtpPub:
      return "KNetEventFirstVideoRtpPub";
    case NetEvent::kFirstVideoFramePub:
      return "KNetEventFirstVideoFramePub";
    case NetEvent::kFirstAudioFramePub:
      return "KNetEventFirstAudioFramePub";
    case NetEvent::kIpSwitch:
      return "KNetEventIpSwitch";
    case NetEvent::kConnected:
      return "KNetEventConnected";
    case NetEvent::kConnectBroken:
      return "KNetEventConnectBroken";
    case NetEvent::kStats:
      return "kNetEventStats";
    case NetEvent::kDnsFailed:
      return "kNetEventDnsFailed";
    default:
      return "";
  }
}

std::string NetEventBase::ToString() const {
  std::string text = StringPrintf("evt=%d&trace=%s&server=%s,%d", static_cast<int>(evt),
                                  trace.c_str(), server.c_str(), port);
  if (evt == NetEvent::kConnectBroken) text += StringPrintf("&reason=%d", reason);
  // The key is written even without a URL, as a bare "&url=" at the end; an empty URL is not
  // handed to the masking.
  return text.append("&url=").append(url.empty() ? "" : rtc::MaskPushUrl(url));
}

// Gives the track and the picture size only; the event code, bitrate and QP limits are left out.
std::string VideoEncodingStatusStrategy::ToString() const {
  return StringPrintf("ssrc=%u&track=%s&vw=%d&vh=%d", ssrc, track.c_str(), vw, vh);
}

std::string AVFirstEvent::ToString() const {
  std::string text = StringPrintf("evt=%d&codec=%d&ct=%d&pt=%" PRId64 "&kpt=%" PRId64,
                                  static_cast<int>(evt), static_cast<int>(codec), ct, pt, kpt);
  // Audio events and received video go without the picture size.
  if (evt == NetEvent::kFirstVideoRtpPub || evt == NetEvent::kFirstVideoFramePub) {
    text += StringPrintf("&vw=%d&vh=%d", vw, vh);
  }
  return text;
}

// The pointer leads into this event's own list, so it must not be used after the event has gone or
// `qos.streams` has changed.
const rtqos::rqse_stream_status_s* NetStats::FirstStream(bool audio) const {
  const auto found = std::ranges::find(qos.streams, audio, &rtqos::rqse_stream_status_s::is_audio);
  return found == qos.streams.end() ? nullptr : &*found;
}

std::string NetStats::ToString() const {
  // The letter is put before each key: 'p' gives psb, psp, psf, prb and prp for the period, 't'
  // gives tsb to trp for the totals.
  const auto counts = [](char p, const TrafficCounts& c) {
    return StringPrintf("%csb=%" PRIu64 "&%csp=%" PRIu64 "&%csf=%" PRIu64 "&%crb=%" PRIu64
                        "&%crp=%" PRIu64,
                        p, c.sent_bytes, p, c.sent_packets, p, c.send_failures, p, c.received_bytes,
                        p, c.received_packets);
  };
  std::string text = counts('p', transport.period) + "&" + counts('t', transport.total);
  for (const rtqos::rqse_stream_status_s& s : qos.streams) {
    // One item for each stream, opened by its SSRC: audio stream 7 starts with "&as=7,tbs=". Only
    // video has an `fbs` value.
    text += s.is_audio ? StringPrintf("&as=%u,tbs=%u,pbs=%u,rbs=%u,nak=%u", s.ssrc, s.all_bw,
                                      s.pad_bw, s.retr_bw, s.nack_ct)
                       : StringPrintf("&vs=%u,tbs=%u,pbs=%u,fbs=%u,rbs=%u,nak=%u", s.ssrc, s.all_bw,
                                      s.pad_bw, s.fec_bw, s.retr_bw, s.nack_ct);
  }
  return text;
}

std::string TransportEvent::ToString() const {
  // The `port` key is the local port; the server's own port follows its name after the comma. Any
  // transport but UDP is written as "ws".
  std::string text =
      StringPrintf("evt=%d&trans=%s&server=%s,%d&port=%d&errno=%d&inkid=%s", static_cast<int>(evt),
                   trans == TransportType::kUdp ? "udp" : "ws", server.c_str(), port, local_port,
                   error, inkid.c_str());
  // The buffer sizes and the socket are meant for this event only; in others they would show up as
  // misleading zeros.
  if (evt == NetEvent::kTransportInfo) {
    text += StringPrintf("&rbd=%d&rbc=%d&rbs=%d&sbd=%d&sbc=%d&sbs=%d&ls=%d",
                         receive_buffer.system_default, receive_buffer.configured,
                         receive_buffer.actual, send_buffer.system_default, send_buffer.configured,
                         send_buffer.actual, socket);
  }
  return text;
}

// A kTransportIoFailed event can also be a TransportEvent; the `nrpd` key is found in this text
// only.
std::string TransportNotRecvDataEvent::ToString() const {
  return StringPrintf("nrpd=%" PRId64, nrpd);
}

std::string ThreadWorkEvent::ToString() const {
  std::string text;
  for (const auto& [thread, plugins] : drops) {
    // Thread a with 3 drops for plugin b, then thread c with 1 for d, gives
    // "t=a,p=b,dmsg=3&t=c,p=d,dmsg=1". Without drops the text is empty.
    text.append(text.empty() ? "t=" : "&t=").append(thread);
    for (const auto& [plugin, count] : plugins) {
      text += StringPrintf(",p=%s,dmsg=%" PRIu64, plugin.c_str(), count);
    }
  }
  return text;
}

std::string ServerNotifyStopEvent::ToString() const {
  std::string text =
      StringPrintf("code=%d&%surl=%s&st=%d&sst=%" PRId64 "&set=%" PRId64 "&nt=%" PRId64, code,
                   is_pub ? "pub" : "sub", rtc::MaskPushUrl(url).c_str(), st, sst, set, nt);
  // The separator starts out as the key and turns into a comma after the first label: a and b give
  // "&1stpkt=a,b". Without labels the key is missing altogether.
  for (const char* separator = "&1stpkt="; const std::string& label : first_packets) {
    text.append(separator).append(label);
    separator = ",";
  }
  return text;
}

// The transport is written as its number here, 0 for UDP, not by name as in TransportEvent.
std::string NetDetectEvent::ToString() const {
  return StringPrintf("trans=%d&tdt=%d&ss=%d", static_cast<int>(trans), tdt, ss);
}

}  // namespace zorvnet
