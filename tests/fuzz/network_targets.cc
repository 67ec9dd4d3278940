/*
 * Feeds arbitrary bytes to the code that parses what arrives from the network or from an
 * application: RTMP chunks, a server's side of a publish, URLs, parameter sets, remote
 * configuration and time answers. The table at the end pairs each reader with a function that
 * builds its seeds, and a seed must follow the layout its reader expects, such as the leading
 * chunk-size byte of the RTMP chunks. The readers compare no results, so a finding is a crash, a
 * hang or a sanitizer report. The publish target alone needs a second thread and a real socket,
 * and there the order of shutting down matters.
 */
#include <algorithm>
#include <future>
#include <memory>

#include "base/byte_reader.h"
#include "base/url_mask.h"
#include "core/cloud_config_answer.h"
#include "diagnostics/network_time/ntp_network_time.h"
#include "fuzz/fuzz_targets.h"
#include "rtmp/client/amf.h"
#include "rtmp/client/chunk_stream.h"
#include "rtmp/client/link.h"
#include "rtmp/client/trace.h"
#include "rtmp/flv_tags.h"
#include "rtmp/rtmp_pusher.h"
#include "support/canned_media.h"
#include "support/manual_clock.h"
#include "support/tcp_socket.h"

namespace nexo::test {
namespace {

void SilenceRtmpClient() {
  rtmp::RTMP_SetLogSink([](rtmp::TraceLevel, const char*, va_list) {});
}

void ReadRtmpChunks(std::span<const uint8_t> input) {
  SilenceRtmpClient();
  rtc::ByteReader in(input);
  // The callback returns false once the input can't fill a request; that makes the read fail, and
  // kFailed is the loop's only way out.
  rtmp::ChunkReader reader([&](std::span<uint8_t> bytes) {
    std::ranges::copy(in.ReadBytes(bytes.size()), bytes.begin());
    return in.ok();
  });
  // Adding one keeps the chunk size within 1 to 256, so it is never zero. The byte must be taken
  // before the first Read, which draws on the same input.
  reader.set_chunk_size(1 + in.ReadU8());
  rtmp::RTMPMessage message;
  for (auto result = reader.Read(message); result != rtmp::ChunkReader::Result::kFailed;
       result = reader.Read(message)) {
    // Any other result means that no whole message is ready yet, so its body must not be decoded.
    if (result != rtmp::ChunkReader::Result::kComplete) continue;
    if (const auto values = rtmp::AMF_Decode(message.body)) {
      rtmp::AMF_Dump(*values, [](std::string_view) { return false; });
    }
  }
}

std::vector<Bytes> RtmpChunkSeeds() {
  using rtmp::AMFProp;
  // The string of 130 characters alone exceeds RTMP's default chunk of 128 bytes, so the seed also
  // covers a message continued in a second chunk.
  const auto body =
      rtmp::AMF_Encode({AMFProp::String("onStatus"), AMFProp::Number(0), AMFProp::Null(),
                        AMFProp::Object({AMFProp::String(std::string(130, 'x')).Named("code"),
                                         AMFProp::Boolean(true).Named("flag")})});
  // One less than the size meant, because the reader adds one to this byte.
  Bytes wire = {rtmp::kDefaultChunkSize - 1};
  rtmp::ChunkWriter([&](std::span<const uint8_t> chunk) {
    wire.insert(wire.end(), chunk.begin(), chunk.end());
    return true;
  }).Write({rtmp::HeaderType::kLarge, rtmp::MessageType::kCommand, 3}, {*body});
  return {wire};
}

// What a server says to a publisher once the handshake is done: the publisher connects over
// loopback, answers, asks to publish and, once it may, sends a stream's description twice, which
// handles what came after the answer to the publish. The server then hangs up. The clock stands
// still, so only what the server says ends the attempt.
void PublishToServer(std::span<const uint8_t> input) {
  // The version byte and two blocks of 1536 bytes, 3073 in all, which is what each side of an RTMP
  // handshake sends.
  constexpr size_t kHandshakeBytes = 1 + 2 * 1536;
  SilenceRtmpClient();
  const ManualClock clock;
  const TcpSocket listener = TcpSocket::Listen();
  // The server needs a thread of its own, since Connect below waits for its answers. A deferred
  // task would not start before get().
  auto server = std::async(std::launch::async, [&] {
    const TcpSocket client = listener.Accept();
    // The server's whole handshake goes out at once, without regard to the client's. Filling it
    // with 3 also gives the leading version byte the value RTMP expects.
    client.Send(Bytes(kHandshakeBytes, 3));
    client.Receive(kHandshakeBytes);
    client.Send(input);
    client.Shutdown();
    // Reads until the client closes. Closing a socket with unread data can reset the connection,
    // and the client could then lose input it had not yet read.
    while (!client.ReceiveSome(1 << 16).empty()) {
    }
  });
  auto pusher = std::make_unique<avcore::RtmpPusher>();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/key";
  if (pusher->Connect(url, nullptr, "v1") == avcore::RtmpConnectResult::kConnected) {
    for (int round = 0; round < 2; ++round) pusher->SendMetaData({30, 64, 48, 500, 64});
  }
  // The pusher must go first: the server's thread drains the connection until the client closes
  // it, so get() would otherwise wait forever.
  pusher.reset();
  server.get();
}

// Commands after the handshake, each a whole message in chunks of the default size.
class ServerScript {
 public:
  // Each message gets a new writer and a full header, so none depends on the header of the one
  // before.
  ServerScript& Message(rtmp::MessageType type, const Bytes& body) {
    rtmp::ChunkWriter([this](std::span<const uint8_t> chunk) {
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      return true;
    }).Write({rtmp::HeaderType::kLarge, type, rtmp::kCommandChunkStream}, {body});
    return *this;
  }
  ServerScript& Command(const char* name, double transaction,
                        rtmp::AMFProp information = rtmp::AMFProp::Null()) {
    using rtmp::AMFProp;
    // The null stands where RTMP commands carry their command object; the information follows it.
    return Message(rtmp::MessageType::kCommand,
                   *rtmp::AMF_Encode({AMFProp::String(name), AMFProp::Number(transaction),
                                      AMFProp::Null(), std::move(information)}));
  }
  ServerScript& Status(const char* code, const char* level = "status") {
    using rtmp::AMFProp;
    return Command(
        "onStatus", 0,
        AMFProp::Object({AMFProp::String(level).Named("level"), AMFProp::String(code).Named("code"),
                         AMFProp::String("described").Named("description")}));
  }
  ServerScript& Accept() {
    // RTMP's connect is always transaction 1. The second result carries the number 1, as the
    // answer to createStream carries the new stream's number.
    Command("_result", 1).Command("_result", 4, rtmp::AMFProp::Number(1));
    return Status("NetStream.Publish.Start");
  }

  Bytes bytes;
};

std::vector<Bytes> ServerSeeds() {
  using rtmp::MessageType;
  // The chunk size message announces 4096 bytes, yet the script goes on cutting at the default of
  // 128. The two agree only while each later body fits in one chunk, as the publish status does
  // with its 98 bytes.
  ServerScript controls;
  controls.Message(MessageType::kUserControl, {0, 0, 0, 0, 0, 1})
      .Message(MessageType::kUserControl, {0, 6, 'P', 'I', 'N', 'G'})
      .Message(MessageType::kWindowSize, {0, 0x26, 0x25, 0xA0})
      .Message(MessageType::kPeerBandwidth, {0, 0x26, 0x25, 0xA0, 2})
      .Message(MessageType::kChunkSize, {0, 0, 0x10, 0})
      .Command("ping", 9)
      .Accept()
      .Command("onBWDone", 0)
      .Command("close", 0);
  ServerScript refused;
  refused.Command("_result", 1).Command("_error", 4).Status("NetStream.Publish.BadName", "error");
  return {controls.bytes, refused.bytes};
}

void ReadUrl(std::span<const uint8_t> input) {
  SilenceRtmpClient();
  const std::string_view url = rtc::AsText(input);
  rtc::MaskPushUrl(url);
  diagnostics::AuthKeyExpiry(url);
  // Masking and the expiry take the text whether or not it is a valid link; the calls below need a
  // parsed one.
  if (const auto link = rtmp::RTMP_ParseLink(url)) {
    link->RevealsStreamKey(url);
    rtmp::AMF_Encode(link->extra_connect_values);
  }
}

std::vector<Bytes> UrlSeeds() {
  // The first seed has an escaped path and a query. The second has options separated by spaces,
  // with an escaped space and an object opened and closed by conn.
  return {ToBytes("rtmp://host:1935/live/a%20b.mp4?auth_key=1-2&x=y"),
          ToBytes("rtmp://host/app?slist=a.flv app=l\\20 conn=O:1 conn=NS:a:b conn=O:0 timeout=3")};
}

// What an application passes as a key frame.
void ReadParameterSets(std::span<const uint8_t> input) {
  rtmp::VideoSequenceHeader(avcore::VideoPacketCodec::kH264, input);
  rtmp::VideoSequenceHeader(avcore::VideoPacketCodec::kH265, input);
}

std::vector<Bytes> ParameterSetSeeds() { return {CannedKeyFrame(16, 16, 1)}; }

void ReadRemoteConfiguration(std::span<const uint8_t> input) {
  const std::string text(rtc::AsText(input));
  avcore::IsValidUtf8(text);
  avcore::ParseCloudConfigAnswer(text);
}

std::vector<Bytes> RemoteConfigurationSeeds() {
  return {ToBytes(R"({"code":0,"msg":"","config":{"device_config":{"audioMode":3.5,"a":true}}})")};
}

// Each 48 bytes are made the answer to a fresh query, which no fuzzer could guess.
void ReadTimeAnswers(std::span<const uint8_t> input) {
  constexpr size_t kOriginOffset = 24;
  diagnostics::NtpServerAssociation association("server");
  // The raw input is decoded once before any query exists, whatever its length.
  association.decodePacket(input);
  // Only whole packets are used: 100 bytes give two answers, and the last 4 are ignored. The
  // association is kept, so later answers meet the state left by earlier ones.
  for (rtc::ByteReader in(input); in.remaining() >= association.kPacketSize;) {
    const auto bytes = in.ReadBytes(association.kPacketSize);
    Bytes answer(bytes.begin(), bytes.end());
    const Bytes query = association.createPacket();
    // An NTP query ends with its transmit timestamp, and a reply must return it as the origin
    // timestamp, at bytes 24 to 31. The query therefore has to be made before the answer is
    // decoded.
    std::ranges::copy(std::span(query).last(sizeof(diagnostics::ntpTime)), &answer[kOriginOffset]);
    association.decodePacket(answer);
    association.description();
    association.prettyPrintPacket();
    association.prettyPrintTimers();
  }
}

std::vector<Bytes> TimeAnswerSeeds() {
  // In NTP's first byte, 0x24 is version 4 and mode 4, a server's reply; the 2 is the stratum. The
  // resize fills the rest with zeros.
  Bytes answer = {0x24, 2};
  answer.resize(diagnostics::NtpServerAssociation::kPacketSize);
  return {answer};
}

}  // namespace

std::vector<FuzzTarget> NetworkFuzzTargets() {
  return {
      {"rtmp_chunks", ReadRtmpChunks, RtmpChunkSeeds},
      {"rtmp_server", PublishToServer, ServerSeeds},
      {"url", ReadUrl, UrlSeeds},
      {"parameter_sets", ReadParameterSets, ParameterSetSeeds},
      {"remote_configuration", ReadRemoteConfiguration, RemoteConfigurationSeeds},
      {"network_time", ReadTimeAnswers, TimeAnswerSeeds},
  };
}

}  // namespace nexo::test
