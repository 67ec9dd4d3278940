// What the real-time push reads from its server: RTP and RTCP, and the signalling in RTCP APP
// packets. And the H.264 that the application hands in, as the RTP stack cuts and repairs it.

#include <sstream>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "fuzz/fuzz_targets.h"
#include "media/h264_bitstream.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/sdk/dispatcher.h"
#include "realtime/common/sdk/framework_utils.h"
#include "realtime/common/sdk/messages.h"
#include "realtime/net/qos/rtp_cache.h"
#include "realtime/net/rtp_header.h"
#include "realtime/qos/qos_engine.h"
#include "realtime/qos/simulated_push.h"
#include "realtime/rtcp/packets/transport_feedback.h"
#include "realtime/rtp/rtp_packetizer.h"
#include "realtime/signaling/signaling_plugin.h"
#include "realtime/signaling/wire/skein_rtcp_app.h"
#include "support/canned_media.h"
#include "support/vrtc_wire.h"

namespace nexo::test {
namespace {

// From 32-bit words in hexadecimal.
Bytes Words(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  for (uint32_t word; in >> std::hex >> word;) rtc::ByteWriter(bytes).WriteU32(word);
  return bytes;
}

// The SDK's log is composed, so that the sanitizers see it, and thrown away.
void SilenceNetworkSdk() {
  zorvnet::NetsdkLogSettings::Instance().SetLogParam(
      nullptr, [](void*, zorvnet::LogLevel, const char*) {}, zorvnet::LogLevel::kDebug, false);
}

// An engine that publishes sound and picture and has sent a few frames of each, so that feedback
// finds packets to refer to. It lives as long as the process, as a push lives across many packets.
class PushingEngine {
 public:
  static rtqos::QosEngine& Instance() {
    static PushingEngine pushing;
    return pushing.engine_;
  }

 private:
  PushingEngine() {
    const rtqos::rqse_stream_profile_s profiles[] = {AudioProfile(), VideoProfile()};
    engine_.UpdateStreams(profiles, rtqos::StreamOperation::kAdd);
    const Bytes key_frame = CannedKeyFrame(64, 64, 1);
    const Bytes sound = CannedAudioFrame();
    for (int frame = 0; frame < 4; ++frame) {
      engine_.AddVideoFrame(kVideoSsrc, {.width = 64,
                                         .height = 64,
                                         .payload = key_frame,
                                         .capture_time_us = frame * 40'000,
                                         .is_key_frame = frame == 0});
      engine_.AddAudioFrame(
          kAudioSsrc, {.capture_time_us = frame * 20'000, .payload_type = 111, .payload = sound});
    }
    engine_.Flush();
  }

  rtqos::QosEngine engine_{{}};
};

struct CollectDatagram : rtqos::rtcp::RtcpPacket::PacketReadyCallback {
  void DeliverPacket(std::span<const uint8_t> datagram) override {
    bytes.assign(datagram.begin(), datagram.end());
  }
  Bytes bytes;
};

// Feedback on the first packets of the video.
Bytes FeedbackOfVideo() {
  rtqos::rtcp::TransportFeedback feedback;
  feedback.sender_ssrc = 1;
  feedback.media_ssrc = kVideoSsrc;
  feedback.SetBaseFields(1, 1'000'000);
  for (uint16_t number = 1; number < 12; number += 1 + number % 3) {
    feedback.AddPacket(number, 1'000'000 + number * 3'000);
  }
  CollectDatagram collect;
  Bytes buffer(1500);
  feedback.BuildInto(buffer, collect);
  return collect.bytes;
}

void ReadRtcp(std::span<const uint8_t> input) { PushingEngine::Instance().AddRtcp(input); }

std::vector<Bytes> RtcpSeeds() {
  // Video is 7d0, sound bb8; the peer is 1.
  std::vector<Bytes> seeds;
  for (const char* words : {
           "81c8000c 1 2 3 4 5 6 7d0 08000009 a b c d  81ca0003 1 01026162 0",
           "81c90007 1 bb8 9 a b c d  81cb0003 1 04616263 64000000",
           "80cf000a 1 04000002 2 3 05000003 7d0 5 6 2a000001 120003e8",
           "81cd0003 1 7d0 00010003",
           "83cd0004 1 0 7d0 0fd09028  84cd0004 1 0 7d0 0fd09028",
           "85cd0002 1 7d0",
           "83ce0004 1 7d0 00608000 00020001",
           "81ce0002 1 7d0  84ce0004 1 0 7d0 07000000",
           "87ce0005 1 7d0 0 01050001 01000000",
           "8fce0005 1 0 52454d42 010bd090 7d0",
       }) {
    seeds.push_back(Words(words));
  }
  seeds.push_back(FeedbackOfVideo());
  return seeds;
}

std::optional<rtqos::rtcp::TransportFeedback> ParseFeedback(std::span<const uint8_t> bytes) {
  rtqos::rtcp::CommonHeader header;
  rtqos::rtcp::TransportFeedback feedback;
  if (!header.Parse(bytes) || !feedback.Parse(header)) return std::nullopt;
  return feedback;
}

// What the congestion control learns from a feedback packet must survive writing it again, which
// the stack does when it adds packets to one it has parsed.
void RewriteTransportFeedback(std::span<const uint8_t> input) {
  const auto feedback = ParseFeedback(input);
  if (!feedback) return;
  CollectDatagram written;
  Bytes buffer(feedback->BlockLength());
  if (!feedback->BuildInto(buffer, written)) std::abort();
  const auto again = ParseFeedback(written.bytes);
  const auto arrivals = [](const rtqos::rtcp::TransportFeedback& packets) {
    std::vector<std::pair<uint16_t, int16_t>> list;
    for (const auto& packet : packets.ReceivedPacketList()) {
      list.emplace_back(packet.sequence_number, packet.delta_ticks);
    }
    return list;
  };
  if (!again || again->BaseSequenceNumber() != feedback->BaseSequenceNumber() ||
      again->status_count() != feedback->status_count() ||
      again->BaseTimeUs() != feedback->BaseTimeUs() || arrivals(*again) != arrivals(*feedback)) {
    std::abort();
  }
}

std::vector<Bytes> TransportFeedbackSeeds() {
  return {FeedbackOfVideo(), Words("8fcd0006 1 7d0 000a0003 00000107 d20004ff ff000000"),
          Words("8fcd0007 1 7d0 00010010 00001001 e5552001 04050607 08090a00")};
}

// Datagrams, each behind its 16-bit length.
std::vector<std::span<const uint8_t>> Unframe(rtc::ByteReader& in) {
  std::vector<std::span<const uint8_t>> datagrams;
  while (!in.empty()) {
    const size_t length = in.ReadU16();
    datagrams.push_back(in.ReadBytes(std::min(length, in.remaining())));
  }
  return datagrams;
}

Bytes Framed(std::initializer_list<Bytes> datagrams, Bytes input = {}) {
  for (const Bytes& datagram : datagrams) {
    rtc::ByteWriter(input).WriteU16(static_cast<uint16_t>(datagram.size()));
    input.insert(input.end(), datagram.begin(), datagram.end());
  }
  return input;
}

// Received RTP waits in the cache until its stream is known.
void ReadRtp(std::span<const uint8_t> input) {
  SilenceNetworkSdk();
  const zorvnet::QosConfig config{.rtp_packet_buffer_size = 2};
  zorvnet::RtpCache cache;
  rtc::ByteReader in(input);
  for (const std::span<const uint8_t> datagram : Unframe(in)) {
    zorvnet::RtpPacket packet(avbase::Buffer::Copy(datagram));
    const uint32_t ssrc = packet.header.ssrc;
    cache.Add(std::move(packet), config);
    if (ssrc % 4 == 0) cache.Take(ssrc);
    for (const int32_t mode : {0, rtqos::kExtendedProtocolMode}) {
      rtqos::PictureIdInfo info;
      rtqos::PictureIdForFecH264::Parse(datagram, info, mode);
    }
  }
  cache.RemoveAgeingRtpPackets(config);
}

std::vector<Bytes> RtpSeeds() {
  return {Framed({Words("80607b00 12345678 7d0 65000102"),
                  Words("90e17b01 12345678 7d0 bede0003 51000132 a1ffc1ff e4010203 65000102"),
                  Words("a2607b02 12345678 7d0 1 2 abcd0001 0 65000102 00000004")})};
}

// As the real-time push cuts what the application hands in, fixing each SPS on the way.
void PacketizeH264(std::span<const uint8_t> input) {
  std::vector<rtqos::FragmentationInfo> units;
  for (const rtqos::h264::NalUnitPosition& unit : rtqos::h264::FindNalUnits(input)) {
    units.push_back({unit.payload_start_offset, unit.payload_size});
  }
  for (const auto mode : {rtqos::H264PacketizationMode::kNonInterleaved,
                          rtqos::H264PacketizationMode::kSingleNalUnit}) {
    const auto packetizer = rtqos::RtpPacketizer::Create(
        rtqos::VideoCodecType::kH264, {.max_payload_len = 1100, .last_packet_reduction_len = 8},
        mode, rtqos::FrameType::kVideoKey);
    if (packetizer->SetPayloadData(input, units) == 0) continue;
    rtqos::RtpPacketToSend packet(nullptr, rtqos::kExtendedProtocolMode);
    while (packetizer->NextPacket(packet)) {
    }
  }
}

std::vector<Bytes> H264Seeds() {
  // An SPS that lets frames be reordered, which the stack rewrites.
  const Bytes reordering = {0,    0, 0, 1,    0x67, 0x42, 0xc0, 0x1e, 0xf4, 0x96,
                            0x40, 0, 0, 0,    1,    0x68, 0xce, 0x38, 0x80, 0,
                            0,    0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
  return {CannedKeyFrame(32, 32, 1), reordering};
}

void ReadSignalingPacket(std::span<const uint8_t> input) {
  zorvnet::skein::SkeinRtcpApp().OnReceivePacket(input);
}

// Stands in for the engine and the transport; it keeps the last packet sent.
struct Neighbour : zorvnet::Plugin {
  Neighbour() : Plugin("Neighbour") {
    zorvnet::Dispatcher::Instance().RegPlugin(*this, zorvnet::ThreadType::kInline, "", 0);
  }

  void OnProcessMsg(zorvnet::Msg& msg) override {
    if (const auto* data = dynamic_cast<zorvnet::ByteDataMsg*>(&msg)) {
      last_packet.assign(data->buffer->bytes().begin(), data->buffer->bytes().end());
    }
  }

  Bytes last_packet;
};

// A client with a publish waiting for its answer, in the live mode or the reliable call mode.
class PublishingClient {
 public:
  explicit PublishingClient(zorvnet::StreamMode mode) : plugin_(mode) {
    static Neighbour neighbour;
    neighbour_ = &neighbour;
    plugin_.SetEventAddr(neighbour.GetAddr());
    plugin_.SetTransportAddr(neighbour.GetAddr());
    zorvnet::StreamPubMsg request;
    request.invocation = "call";
    request.param = Stream();
    request.requested_extensions = {{1, 5}};
    plugin_.OnProcessMsg(request);
  }

  vrtc::Signal Request() const { return vrtc::Signal::Parse(neighbour_->last_packet).value(); }

  void Receive(std::span<const uint8_t> packet) {
    zorvnet::ByteDataMsg msg;
    msg.buffer = avbase::Buffer::Copy(packet);
    msg.signal = true;
    plugin_.OnProcessMsg(msg);
    plugin_.OnTime();
  }

 private:
  static zorvnet::StreamParam Stream() {
    zorvnet::StreamParam param{.url = "u", .stream_mode = zorvnet::StreamMode::kWend};
    zorvnet::AudioTrackParam& audio = param.audio_tracks.emplace_back();
    audio.track_label = "a";
    audio.ssrc_infos.push_back({kAudioSsrc});
    audio.codec = zorvnet::Codec::kAac;
    audio.sample_rate = 48000;
    audio.channels = 1;
    zorvnet::VideoTrackParam& video = param.video_tracks.emplace_back();
    video.track_label = "v";
    video.ssrc_infos.push_back({kVideoSsrc});
    video.codec = zorvnet::Codec::kH264;
    return param;
  }

  Neighbour* neighbour_;
  zorvnet::SignalingPlugin plugin_;
};

// The first byte chooses the mode; framed packets follow.
void ReadSignaling(std::span<const uint8_t> input) {
  SilenceNetworkSdk();
  rtc::ByteReader in(input);
  const bool reliable = in.ReadU8() % 2 == 1;
  PublishingClient client(reliable ? zorvnet::StreamMode::kRtc : zorvnet::StreamMode::kWend);
  for (const std::span<const uint8_t> packet : Unframe(in)) client.Receive(packet);
}

// A version-2 message in its version-3 form, with a reliability header of sequence number `sn`.
Bytes Numbered(const vrtc::Signal& signal, uint8_t sn) {
  constexpr size_t kVersionOffset = 12;
  Bytes packet = signal.Pack();
  const uint8_t head[] = {0x10, 0, 0, sn};
  packet.insert(packet.begin() + kVersionOffset + 1, std::begin(head), std::end(head));
  packet[kVersionOffset] = 3;
  ++packet[3];
  return packet;
}

// What a server answers to the client's publish, and what it may send unasked.
struct ServerPackets {
  ServerPackets() {
    SilenceNetworkSdk();
    const vrtc::Signal request = PublishingClient(zorvnet::StreamMode::kWend).Request();
    vrtc::Signal cookie = request.Answer(601);
    cookie.items.Add(vrtc::kCommonTag, vrtc::Items().AddText(vrtc::kCookieTag, "crumb"));
    const vrtc::Items entry = vrtc::Items().AddNumber(3, kVideoSsrc, 4).AddNumber(4, 300, 2);
    const vrtc::Signal notification{
        vrtc::kNotify, vrtc::kRequest, 1,
        vrtc::Items().AddNumber(19, 2, 1).Add(21, vrtc::Items().Add(10, entry))};
    accept = request.Accept("trace");
    ask_for_cookie = cookie.Pack();
    notify = notification.Pack();
    stop = vrtc::Signal{vrtc::kStop, vrtc::kRequest, 3, request.items}.Pack();
    numbered_accept = Numbered(accept, 0);
    numbered_notify = Numbered(notification, 1);
  }

  vrtc::Signal accept;
  Bytes ask_for_cookie, notify, stop, numbered_accept, numbered_notify;
  Bytes ack = Words("9ecc0004 0 41434b00 03000000 00ffffff");
};

std::vector<Bytes> SignalingPacketSeeds() {
  const ServerPackets server;
  return {server.accept.Pack(),   server.ask_for_cookie,  server.notify, server.stop,
          server.numbered_accept, server.numbered_notify, server.ack};
}

std::vector<Bytes> SignalingSeeds() {
  const ServerPackets server;
  return {Framed({server.accept.Pack(), server.notify}, {0}),
          Framed({server.ask_for_cookie, server.stop}, {0}),
          Framed({server.ack, server.numbered_accept, server.numbered_notify}, {1})};
}

}  // namespace

std::vector<FuzzTarget> RealtimeFuzzTargets() {
  return {
      {"rtcp", ReadRtcp, RtcpSeeds},
      {"transport_feedback", RewriteTransportFeedback, TransportFeedbackSeeds},
      {"rtp", ReadRtp, RtpSeeds},
      {"sps_rewriter", PacketizeH264, H264Seeds},
      {"signaling_packet", ReadSignalingPacket, SignalingPacketSeeds},
      {"signaling", ReadSignaling, SignalingSeeds},
  };
}

}  // namespace nexo::test
