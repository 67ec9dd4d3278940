// The signalling as the engine sees it: messages in, messages out, with the test as the server.

#include "realtime/signaling/signaling_plugin.h"

#include <gmock/gmock.h>

#include <functional>
#include <random>
#include <utility>

#include "realtime/common/sdk/dispatcher.h"
#include "realtime/signaling/fixtures.h"
#include "support/vrtc_wire.h"

namespace zorvnet {
namespace {

namespace vrtc = nexo::test::vrtc;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;
using testing::SizeIs;
using vrtc::Bytes;
using vrtc::Items;
using vrtc::Signal;

// The step of the clock in Run. Whatever falls due between two ticks happens at the later one: 100
// ms shows up at 105.
constexpr int kTickMs = 15;

// Stands in for the engine and the transport.
struct Neighbour : Plugin {
  Neighbour() : Plugin("Neighbour") {}

  // Sorts messages by their dynamic type and keeps copies, as the message itself belongs to the
  // caller.
  void OnProcessMsg(Msg& msg) override {
    if (const auto* data = dynamic_cast<ByteDataMsg*>(&msg)) packets.push_back(*data);
    if (const auto* result = dynamic_cast<StreamResultMsg*>(&msg)) results.push_back(*result);
    if (const auto* stop = dynamic_cast<UrlResultMsg*>(&msg)) stops.push_back(stop->code);
    if (const auto* event = dynamic_cast<SignalingCallbackMsg*>(&msg)) events.push_back(*event);
    if (const auto* report = dynamic_cast<SignalingStatisticMsg*>(&msg)) {
      reports.push_back(report->statistics);
    }
  }

  std::vector<ByteDataMsg> packets;
  std::vector<StreamResultMsg> results;
  std::vector<SignalResult> stops;
  std::vector<SignalingCallbackMsg> events;
  std::vector<SignalingStatistics> reports;
};

// Runs one plugin in the given mode, with seen_ receiving both its events and its packets. Tests
// post messages, move the clock with Run and then look at what seen_ has collected.
template <StreamMode kMode>
class PluginTest : public SignalingTestBase {
 protected:
  // With the inline thread type, what the plugin sends is in seen_ as soon as the call returns, so
  // no test has to wait.
  PluginTest() {
    Dispatcher::Instance().RegPlugin(seen_, ThreadType::kInline, "", 0);
    plugin_.SetEventAddr(seen_.GetAddr());
    plugin_.SetTransportAddr(seen_.GetAddr());
  }
  // The dispatcher outlives the test, so it must let go of seen_ before that is destroyed.
  ~PluginTest() override { Dispatcher::Instance().UnregPlugin(seen_); }

  void Post(Msg&& msg) { plugin_.OnProcessMsg(msg); }

  // Publish, subscribe and publish-update requests have the same fields, so the message type alone
  // decides what is asked for.
  template <typename Request = StreamPubMsg>
  void Ask(const std::string& url = "u") {
    Request request;
    request.invocation = "call";
    request.param = LiveStream(url);
    request.requested_extensions = {{1, 5}};
    Post(std::move(request));
  }

  void Unpublish(const std::string& url = "u") {
    StreamUnpubMsg request;
    request.url = url;
    Post(std::move(request));
  }

  void Receive(const Bytes& packet) {
    ByteDataMsg msg;
    msg.buffer = avbase::Buffer::Copy(packet);
    msg.signal = true;
    Post(std::move(msg));
  }
  void Receive(const Signal& signal) { Receive(signal.Pack()); }

  // Rounds up to whole ticks: Run(1'000) makes 67 of them and moves the clock by 1005 ms. The
  // clock moves before OnTime, so a tick sees the new time.
  void Run(int duration_ms) {
    for (int ms = 0; ms < duration_ms; ms += kTickMs) {
      clock_.AdvanceMs(kTickMs);
      plugin_.OnTime();
    }
  }

  // What was sent since the last call, without the reliability header and its acknowledgements.
  std::vector<Signal> TakeSent() {
    std::vector<Signal> signals;
    for (const ByteDataMsg& msg : std::exchange(seen_.packets, {})) {
      Bytes packet(msg.buffer->bytes().begin(), msg.buffer->bytes().end());
      if (packet[0] == 0x9E) continue;
      // The reverse of Numbered: removes the four header bytes, sets the version back to 2 and
      // shortens the length by one word, so that both modes can be parsed and compared alike.
      if (kMode == StreamMode::kRtc) {
        packet.erase(packet.begin() + 13, packet.begin() + 17);
        packet[12] = 2;
        --packet[3];
      }
      signals.push_back(Signal::Parse(packet).value());
    }
    return signals;
  }

  // Empties the events and keeps only their types. A test that needs param1 or the data reads
  // seen_.events instead.
  std::vector<SignalEvent> TakeEvents() {
    std::vector<SignalEvent> types;
    for (const auto& event : std::exchange(seen_.events, {})) types.push_back(event.type);
    return types;
  }

  // Takes the last packet, as acknowledgements or heartbeats from earlier steps may stand before
  // it. The publish must be free to leave at once and not be held behind another request.
  Signal Publish() {
    Ask();
    return TakeSent().back();
  }

  // Clears the packets, events and results of connecting, so that later checks count only what the
  // test itself causes.
  void Connect() {
    Receive(Publish().Accept("trace"));
    TakeSent();
    TakeEvents();
    seen_.results.clear();
  }

  // Defined further down, after the message helpers it uses.
  void SurviveDamagedPackets();

  Neighbour seen_;
  SignalingPlugin plugin_{kMode};
};

using LiveSignaling = PluginTest<StreamMode::kWend>;
using CallSignaling = PluginTest<StreamMode::kRtc>;

// Tag 19 carries the type of the notification in one byte, and tag 21 wraps its payload.
Signal Notification(uint16_t msgid, uint8_t type, const Items& payload) {
  return {vrtc::kNotify, vrtc::kRequest, msgid, Items().AddNumber(19, type, 1).Add(21, payload)};
}

Items StreamEntry(uint32_t ssrc, uint16_t bandwidth) {
  return Items().AddNumber(3, ssrc, 4).AddNumber(4, bandwidth, 2);
}

// Code 601 together with a cookie asks the client to send the request again with that cookie in
// it.
Signal AskForCookie(const Signal& request) {
  Signal answer = request.Answer(601);
  answer.items.Add(vrtc::kCommonTag, Items().AddText(vrtc::kCookieTag, "crumb"));
  return answer;
}

// Items are a one-byte tag, a two-byte length and the value, and they nest: 04 005E holds 3 + 42
// bytes of audio and 3 + 46 of video, 94 in all. The sample rate 48000 appears as 0000BB80. The
// message comes to 163 bytes, and the closing FF pads it to 164, which is 41 words, so the length
// field is 0x28 = 40.
TEST_F(LiveSignaling, APublishHasTheBytesOfTheProtocol) {
  Ask();
  const std::span<const uint8_t> sent = seen_.packets.at(0).buffer->bytes();
  Bytes packet(sent.begin(), sent.end());
  packet.erase(packet.begin() + 4, packet.begin() + 8);  // The SSRC is random.
  EXPECT_EQ(packet, Hex("81CC0028 50554200 | 02 00 0064 | 03 0001 75 | 04 005E"
                        "  02 002A | 0E000101 01000163 02000161 03000401020304"
                        "            040006010000BB8001 0C0006001800000000 070002D000"
                        "  03 002E | 12000101 01000164 02000176 03000405060708 04000101"
                        "            050002D000 0E000700020000000000 0F000100 13000100"
                        "0C 0001 01 | 17 0027 | 03000400000001"
                        "  07 001D | 01000101 0200020105 030009 0100023230 02000100"
                        "            04000180 06000101 | FF"));
}

TEST_F(LiveSignaling, ResendsAPublishUntilItIsAccepted) {
  const Signal request = Publish();
  // Nothing is resent by 90 ms; the two copies leave by 210 ms, seven ticks or 105 ms apart.
  Run(90);
  EXPECT_THAT(TakeSent(), IsEmpty());
  Run(120);
  ASSERT_THAT(TakeSent(), SizeIs(2));

  Receive(request.Accept("trace"));
  // The second acceptance changes nothing: one acknowledgement, one event and one result, which
  // keeps the first trace id.
  Receive(request.Accept("a copy"));
  EXPECT_THAT(TakeSent(), ElementsAre(FieldsAre(vrtc::kPub, vrtc::kAck, 100, testing::_)));
  EXPECT_THAT(TakeEvents(), ElementsAre(SignalEvent::kConnected));
  ASSERT_THAT(seen_.results, SizeIs(1));
  const StreamResultMsg& result = seen_.results[0];
  EXPECT_EQ(result.id, MsgId::kSignalingPubResult);
  EXPECT_EQ(result.code, SignalResult::kOk);
  EXPECT_EQ(result.invocation, "call");
  // Start, end, time taken and times sent: the original and two copies make 3.
  EXPECT_THAT(result.status, FieldsAre(clock_.kStartMs, clock_.NowMs(), 210, 3));
  EXPECT_EQ(result.param.trace_id, "trace");
  // LiveStream sets no payload type. 99 is 0x63, which the publish carries in its audio track.
  EXPECT_EQ(result.param.audio_tracks.at(0).ssrc_infos.at(0).payload.at(0).payload_type, 99);
  EXPECT_EQ(result.param.video_tracks.at(0).ssrc_infos.at(0).ssrc, 0x05060708u);
  EXPECT_EQ(result.video_extensions.at(0).id, 5);
  // Longer than the 30 s timeout, to show that an accepted request leaves no timer behind.
  Run(31'000);
  EXPECT_THAT(seen_.results, SizeIs(1));
}

TEST_F(LiveSignaling, TranslatesRefusals) {
  // The last case is a bare 200. Without the contents that Accept adds, it does not count as
  // success for a publish.
  const std::pair<uint16_t, int> cases[] = {{404, 1}, {403, 2}, {611, 3}, {612, 4},
                                            {511, 5}, {501, 7}, {200, 9}};
  for (const auto& [code, result] : cases) {
    Receive(Publish().Answer(code));
    EXPECT_EQ(static_cast<int>(seen_.results.back().code), result) << code;
    // Without the reset the next round would start from the state that this one left behind.
    Post(PluginResetMsg());
  }
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

// An answer with a foreign id or the wrong subtype is ignored, so the publish is resent every
// seventh tick: 2000 / 7 gives 285 copies, 286 sends with the original. A temporary answer or a
// 409 ends the resending but not the wait, so the count stays at 1.
TEST_F(LiveSignaling, APublishWithoutAVerdictTimesOut) {
  const struct {
    const char* name;
    Signal (*answer)(const Signal&);
    int send_count;
  } cases[] = {
      {"another request's answer",
       [](const Signal&) {
         return Signal{vrtc::kPub, vrtc::kFinal, 1};
       },
       286},
      {"wrong subtype",
       [](const Signal& s) {
         return Signal{vrtc::kStop, vrtc::kFinal, s.msgid};
       },
       286},
      {"temporary",
       [](const Signal& s) {
         return Signal{vrtc::kPub, vrtc::kTemporary, s.msgid};
       },
       1},
      {"repeated", [](const Signal& s) { return s.Answer(409); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receive(c.answer(Publish()));
    Run(30'000);
    ASSERT_THAT(seen_.results, IsEmpty());
    // At exactly 30,000 ms the request is still waiting; the next tick ends it.
    Run(kTickMs);
    ASSERT_THAT(seen_.results, SizeIs(1));
    EXPECT_EQ(seen_.results[0].code, SignalResult::kTimeout);
    EXPECT_EQ(seen_.results[0].status.stc, c.send_count);
    // One less than the count, because Publish() has already taken the original.
    EXPECT_THAT(TakeSent(), SizeIs(c.send_count - 1));
    seen_.results.clear();
    Post(PluginResetMsg());
  }
  EXPECT_THAT(TakeEvents(), ElementsAre(SignalEvent::kFirstTempResponse));
}

// A 409 to an update is acknowledged and stops the resending, while the update itself stays open.
// A later 200 settles it, even a bare one; otherwise it times out.
TEST_F(LiveSignaling, AnUpdateCalledARepeatWaitsForItsVerdict) {
  Connect();
  for (const SignalResult verdict : {SignalResult::kOk, SignalResult::kTimeout}) {
    Ask<StreamPubUpdateMsg>();
    const Signal update = TakeSent().back();
    Receive(update.Answer(409));
    EXPECT_THAT(TakeSent(),
                ElementsAre(FieldsAre(vrtc::kPubUpdate, vrtc::kAck, update.msgid, testing::_)));
    Run(29'000);
    EXPECT_THAT(TakeSent(), testing::Each(testing::Field(&Signal::subtype, vrtc::kHeartbeat)));
    if (verdict == SignalResult::kOk) Receive(update.Answer(200));
    // Together with the 29 s before, this passes the limit of 30 s, so the second round ends in a
    // timeout.
    Run(1'100);
    ASSERT_THAT(seen_.results, SizeIs(1));
    EXPECT_EQ(seen_.results[0].id, MsgId::kSignalingPubUpdateResult);
    EXPECT_EQ(std::exchange(seen_.results, {})[0].code, verdict);
  }
}

// The request that was bringing the link up has ended without doing so: the next one must not wait
// behind it for good.
TEST_F(LiveSignaling, APublishThatEndsWithoutALinkLeavesItFreeForTheNext) {
  const struct {
    const char* name;
    std::function<void(const Signal&)> end;
  } cases[] = {
      {"refused", [this](const Signal& first) { Receive(first.Answer(611)); }},
      {"withdrawn", [this](const Signal&) { Unpublish(); }},
      {"timed out", [this](const Signal&) { Run(30'015); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.end(Publish());
    seen_.results.clear();
    Ask();
    const std::vector<Signal> sent = TakeSent();
    ASSERT_THAT(sent, testing::Not(IsEmpty()));
    // The last packet is the new publish; an acknowledgement or a stop from ending the first one
    // may come before it.
    EXPECT_THAT(sent.back(), FieldsAre(vrtc::kPub, vrtc::kRequest, testing::_, testing::_));
    Receive(sent.back().Accept("trace"));
    ASSERT_THAT(seen_.results, SizeIs(1));
    EXPECT_EQ(seen_.results[0].code, SignalResult::kOk);
    // The single event comes from the second publish, as none of the three endings reports a
    // connection.
    EXPECT_THAT(TakeEvents(), ElementsAre(SignalEvent::kConnected));
    Post(PluginResetMsg());
    seen_.results.clear();
  }

  // What waited behind a refused publish goes out then, and the next opener holds the rest.
  const Signal first = Publish();
  Ask<StreamSubMsg>("held");
  Unpublish("held");
  Ask<StreamSubMsg>("held too");
  Receive(first.Answer(404));
  EXPECT_THAT(TakeSent(),
              ElementsAre(FieldsAre(vrtc::kPub, vrtc::kAck, first.msgid, testing::_),
                          FieldsAre(vrtc::kSub, vrtc::kRequest, testing::_, testing::_)));
}

// While the first publish is unanswered, the subscribe is held. The request for a cookie already
// counts as bringing the link up: the publish leaves again under a new id, 101, and the subscribe
// follows as 102, both with the cookie.
TEST_F(LiveSignaling, ReturnsTheCookieOnceAndThenSendsWhatWasHeld) {
  const Signal first = Publish();
  Ask<StreamSubMsg>("held");
  EXPECT_THAT(TakeSent(), IsEmpty());

  Receive(AskForCookie(first));
  EXPECT_THAT(TakeEvents(), ElementsAre(SignalEvent::kConnected));
  EXPECT_THAT(seen_.results, IsEmpty());
  const std::vector<Signal> sent = TakeSent();
  ASSERT_THAT(sent, ElementsAre(FieldsAre(vrtc::kPub, vrtc::kRequest, 101, testing::_),
                                FieldsAre(vrtc::kSub, vrtc::kRequest, 102, testing::_)));
  for (const Signal& request : sent) {
    EXPECT_EQ(request.items.List(vrtc::kCommonTag).Text(vrtc::kCookieTag), "crumb");
  }

  // A second request for a cookie is not followed, or the two sides could go on for ever. The
  // publish fails instead, while the subscribe goes its own way.
  Receive(AskForCookie(sent[0]));
  EXPECT_EQ(seen_.results.at(0).code, SignalResult::kFailed);
  Receive(sent[1].Accept("trace"));
  EXPECT_EQ(seen_.results.at(1).id, MsgId::kSignalingSubResult);
  EXPECT_EQ(seen_.results.at(1).param.url, "held");
}

TEST_F(LiveSignaling, SilenceWarnsAndThenBreaksTheLink) {
  SignalingClientRoleMsg role;
  role.role = 2;
  Post(std::move(role));
  Connect();
  // One heartbeat leaves on the first tick and the next ones every 2010 ms, the first tick past 2
  // s, which makes 1 + 7 = 8. About 14 s have gone by, still too early for a warning.
  Run(kTickMs + 7 * 2010);
  const std::vector<Signal> beats = TakeSent();
  ASSERT_THAT(beats, SizeIs(8));
  EXPECT_EQ(beats[7].subtype, vrtc::kHeartbeat);
  EXPECT_EQ(beats[7].items.Number(40), 2u);
  EXPECT_THAT(TakeEvents(), IsEmpty());

  Run(1'000);
  EXPECT_THAT(TakeEvents(), ElementsAre(SignalEvent::kHeartbeatWarning));
  // Packets counted by the transport end the silence as well; it need not be an answer to a
  // heartbeat.
  TransportStatisticMsg traffic;
  traffic.statistics.period.received_packets = 1;
  Post(std::move(traffic));
  Run(kTickMs);
  EXPECT_THAT(TakeEvents(), ElementsAre(SignalEvent::kHeartbeatRecovered));

  // Five warnings fit in before the 90 s are full, and one more tick breaks the link.
  Run(90'000 - kTickMs);
  EXPECT_THAT(TakeEvents(),
              testing::AllOf(SizeIs(5), testing::Each(SignalEvent::kHeartbeatWarning)));
  Run(kTickMs);
  EXPECT_EQ(seen_.events.at(0).type, SignalEvent::kLost);
  EXPECT_EQ(seen_.events.at(0).param1, -11);
  TakeSent();
  // Long enough for two more heartbeats, so an empty list shows that they have stopped.
  Run(5'000);
  EXPECT_THAT(TakeSent(), IsEmpty());
}

TEST_F(LiveSignaling, TheServerCanEndTheLink) {
  const struct {
    Bytes packet;
    SignalEvent event;
    int param1;
  } cases[] = {
      {Signal{vrtc::kHeartbeat}.Answer(500).Pack(), SignalEvent::kLost, -1},
      {Hex("8DCC0001 00000001"), SignalEvent::kLost, -10},
      {Signal{vrtc::kDisc}.Pack(), SignalEvent::kServerDisconnect, 0},
  };
  for (const auto& c : cases) {
    // Connects anew after each ending, without a reset, and so also shows that the plugin can be
    // used again. It clears the events of the round before.
    Connect();
    Receive(c.packet);
    EXPECT_EQ(seen_.events.at(0).type, c.event);
    EXPECT_EQ(seen_.events.at(0).param1, c.param1);
  }
}

// The interval of 0 makes the plugin ignore the timeout of 3000 as well, so nothing ends within 4
// s. Once the interval is usable, the timeout applies to the publish already waiting, which is
// then overdue at the next tick.
TEST_F(LiveSignaling, OneUnusableSettingBringsBackAllDefaults) {
  SignalingConfigMsg msg;
  msg.config = {.signal_response_timeout = 3000, .signal_retransmission_interval = 0};
  plugin_.OnProcessMsg(msg);
  Publish();
  Run(4'000);
  EXPECT_THAT(seen_.results, IsEmpty());
  msg.config.signal_retransmission_interval = 1;
  plugin_.OnProcessMsg(msg);
  Run(kTickMs);
  EXPECT_THAT(seen_.results, SizeIs(1));
}

TEST_F(LiveSignaling, StopsAndDisconnectsOnlyWhatHasBegun) {
  // With no stream there is nothing to tell the server, yet the caller still gets a kOk.
  Unpublish();
  Post(SignalingDisconnectMsg());
  EXPECT_THAT(TakeSent(), IsEmpty());
  EXPECT_THAT(std::exchange(seen_.stops, {}), ElementsAre(SignalResult::kOk));

  Connect();
  Ask<StreamPubUpdateMsg>();
  Unpublish();  // Drops the update.
  const Signal stop = TakeSent().back();
  EXPECT_EQ(stop.items.Text(vrtc::kUrlTag), "u");
  Receive(stop.Answer(404));
  // The 404 reaches the caller as kNotFound, behind a kOk.
  EXPECT_THAT(seen_.stops, ElementsAre(SignalResult::kOk, SignalResult::kNotFound));
  // An update that was still waiting would have timed out by now, so this shows that it is gone.
  Run(31'000);
  EXPECT_THAT(seen_.results, IsEmpty());

  TakeSent();
  TakeEvents();
  // The disconnect leaves as four copies even with this switched off, and is reported once.
  plugin_.SetMediaMessagePostEnable(false);
  Post(SignalingDisconnectMsg());
  EXPECT_TRUE(seen_.packets.at(0).disconnect);
  EXPECT_THAT(TakeSent(), SizeIs(4));
  EXPECT_THAT(TakeEvents(), ElementsAre(SignalEvent::kDisconnected));
}

// A repeat after exactly 4000 ms is still swallowed and does not restart the period: one
// millisecond later the same request is answered again.
TEST_F(LiveSignaling, AnswersAServerRequestOnceInFourSeconds) {
  const Signal stop{vrtc::kStop, vrtc::kRequest, 7};
  Receive(stop);
  clock_.AdvanceMs(4000);
  Receive(stop);
  const std::vector<Signal> answers = TakeSent();
  ASSERT_THAT(answers, SizeIs(1));
  EXPECT_EQ(answers[0].items.Number(vrtc::kCodeTag), 200u);
  clock_.AdvanceMs(1);
  Receive(stop);
  EXPECT_THAT(TakeSent(), SizeIs(1));
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

// Six notifications are answered but only five become events, as the last one has an empty
// payload.
TEST_F(LiveSignaling, ReadsNotifications) {
  Receive(Notification(1, 2,
                       Items()
                           .AddNumber(1, 80, 2)
                           .AddNumber(5, 900, 2)
                           .Add(10, StreamEntry(5, 1))
                           .Add(10, StreamEntry(0, 2))
                           .Add(10, StreamEntry(5, 3))));
  Receive(Notification(
      2, 7, Items().Add(6, StreamEntry(0, 1)).Add(9, StreamEntry(5, 2)).AddNumber(10, 700, 2)));
  Receive(Notification(3, 3, Items().AddText(1, "a").AddNumber(4, 1, 1)));
  Receive(Notification(4, 4, Items().AddText(1, "a").AddText(1, "").AddText(1, "v")));
  Receive(Notification(5, 6, Items(Hex("C0FFEE"))));
  Receive(Notification(6, 5, {}));
  EXPECT_THAT(TakeSent(), SizeIs(6));
  ASSERT_THAT(seen_.events, SizeIs(5));

  // A cast to a reference throws if the plugin has chosen another type, which fails the test.
  const auto& up = dynamic_cast<QosMsgParamUpStream&>(*seen_.events[0].qos_param);
  EXPECT_EQ(up.rtt_ms, 80);
  EXPECT_EQ(up.video_bw_large_kbps, 900);
  // Entries are keyed by SSRC. The one with 0 is left out, and of the two for 5 the later one
  // wins, with a bandwidth of 3.
  EXPECT_THAT(up.streams, SizeIs(1));
  EXPECT_EQ(up.streams.at(5).alloc_bw, 3);
  const auto& down = dynamic_cast<QosMsgParamDownStream&>(*seen_.events[1].qos_param);
  // Here an SSRC of 0 does not drop the entry, unlike in the upstream list.
  EXPECT_THAT(down.pub_entries, SizeIs(1));
  EXPECT_EQ(down.sub_entries.at(0).alloc_bw, 2);
  EXPECT_EQ(down.sub_total_bw, 700);
  const auto& modify = dynamic_cast<QosMsgParamModifyCodec&>(*seen_.events[2].qos_param);
  // The payload has no item for modify_type, which therefore reads 0.
  EXPECT_EQ(std::tie(modify.msid, modify.modify_type, modify.remove_ns), std::tuple("a", 0, 1));
  // The empty label between the two is skipped.
  EXPECT_THAT(dynamic_cast<QosMsgParamSubInfo&>(*seen_.events[3].qos_param).track_labels,
              ElementsAre("a", "v"));
  EXPECT_EQ(seen_.events[4].data, Hex("C0FFEE"));
}

// The record goes out only once its msg_code is 3; until then the plugin sends nothing for it.
TEST_F(LiveSignaling, SendsSequenceReportsAndNoOtherUpstreamRecord) {
  Connect();
  const auto record = std::make_shared<QosMsgParamUpStream>();
  record->ssrc = 9;
  record->streams[9] = {.ssrc = 9, .begin_real_sn = 1, .end_real_sn = 3, .recv_real_sn_cnt = 2};
  NotifySendMsg msg;
  msg.param = record;
  plugin_.OnProcessMsg(msg);
  EXPECT_THAT(TakeSent(), IsEmpty());

  record->msg_code = 3;
  plugin_.OnProcessMsg(msg);
  // Reading the fourth packet also requires that there are at least four.
  const Items items = TakeSent().at(3).items;
  EXPECT_EQ(items.Number(19), 2u);
  EXPECT_EQ(items.Number(25), 9u);
  // Tag 09 holds the code 3. Tag 0A holds 0x16 = 22 bytes: the SSRC 9 in 7, then 5 each for the
  // first number 1, the last number 3 and the count 2.
  EXPECT_EQ(items.Get(21), Hex("09000103 0A0016 03000400000009 0D00020001 0E00020003 0F00020002"));
}

// A report needs more than 5000 ms since the last, so the packet at exactly 5000 brings none.
TEST_F(LiveSignaling, ReportsItsCountersAtMostEveryFiveSeconds) {
  Connect();
  clock_.AdvanceMs(5000);
  Receive(Bytes{0});
  ASSERT_THAT(seen_.reports, SizeIs(1));
  clock_.AdvanceMs(1);
  Receive(Bytes{0});
  // Three packets came in: the acceptance and two of a single byte, which count although they hold
  // no message. Two went out, the publish and its acknowledgement, and the publish was already in
  // the first report.
  EXPECT_THAT(seen_.reports.at(1),
              FieldsAre(FieldsAre(1, 0, 0, 3), FieldsAre(2, 0, 0, 3), clock_.NowMs()));
}

// Turns a version-2 message into a reliable version-3 one: four header bytes behind the version,
// ending in the number, and one more word of length.
Bytes Numbered(const Signal& signal, uint8_t sn) {
  Bytes packet = signal.Pack();
  const uint8_t head[] = {0x10, 0, 0, sn};
  packet.insert(packet.begin() + 13, std::begin(head), std::end(head));
  packet[12] = 3;
  ++packet[3];
  return packet;
}

// Acknowledges every number up to and including sn.
Bytes AckOf(uint8_t sn) {
  Bytes packet = Hex("9ECC0004 00000000 41434B00 03 00 0000 00 FFFFFF");
  packet[15] = sn;
  return packet;
}

// An acknowledgement by the reliability layer ends the resending but not the request, which goes
// on waiting for its answer. The copy sent at 60 ms still has the connect flag.
TEST_F(CallSignaling, ResendsUntilAcknowledgedAndTakesANumberedAnswer) {
  Ask();
  Run(60);
  ASSERT_THAT(seen_.packets, SizeIs(2));
  EXPECT_TRUE(seen_.packets[1].connect);
  const Signal request = TakeSent().back();
  Receive(AckOf(0));
  Run(6'000);
  EXPECT_THAT(TakeSent(), IsEmpty());

  Receive(Numbered(request.Accept("trace"), 0));
  EXPECT_EQ(seen_.results.at(0).code, SignalResult::kOk);
  // Counts both sends, the original and the copy.
  EXPECT_EQ(seen_.results.at(0).status.stc, 2);
  EXPECT_THAT(seen_.reports.back().total, FieldsAre(2, 1, 1, 2));
}

// The second round starts after a reset and still gets 30 s, so a reset does not bring back the 10
// s limit. An acceptance that comes after the timeout adds no second result.
TEST_F(CallSignaling, OnlyTheFirstRequestEverHasTheShortTimeout) {
  const std::pair<int, SignalResult> rounds[] = {{10'000, SignalResult::kFirstRequestTimeout},
                                                 {30'000, SignalResult::kTimeout}};
  for (const auto& [limit_ms, code] : rounds) {
    const Signal request = Publish();
    Run(limit_ms - kTickMs);
    ASSERT_THAT(seen_.results, IsEmpty());
    Run(kTickMs);
    Receive(request.Accept("too late"));
    ASSERT_THAT(seen_.results, SizeIs(1));
    EXPECT_EQ(std::exchange(seen_.results, {})[0].code, code);
    Post(PluginResetMsg());
  }
}

TEST_F(CallSignaling, WithdrawsAnUnansweredSubscribeButNotAnUpdate) {
  Connect();
  Ask<StreamSubMsg>("other");
  Ask<StreamPubUpdateMsg>();
  // Ends the resending, so that both requests time out for want of an answer.
  Receive(AckOf(3));
  Run(30'000);
  ASSERT_THAT(seen_.results, SizeIs(2));
  EXPECT_EQ(seen_.results[0].id, MsgId::kSignalingSubResult);
  EXPECT_EQ(seen_.results[1].id, MsgId::kSignalingPubUpdateResult);
  EXPECT_EQ(seen_.results[1].code, SignalResult::kTimeout);

  std::vector<Signal> stops = TakeSent();
  // Only the stops matter here; the list also holds what else was sent in those 30 s.
  std::erase_if(stops, [](const Signal& signal) { return signal.subtype != vrtc::kStop; });
  ASSERT_THAT(stops, SizeIs(1));
  EXPECT_EQ(stops[0].items.Text(vrtc::kUrlTag), "other");
}

// The publish has no answer yet, and still the subscribe leaves at once instead of waiting behind
// it.
TEST_F(CallSignaling, AClientThatHasJoinedHoldsNothing) {
  Post(JoinInfoMsg());
  Ask();
  Ask<StreamSubMsg>();
  EXPECT_THAT(TakeSent(), SizeIs(2));
}

// Each publish is answered by a few damaged packets, and must end in a result all the same.
template <StreamMode kMode>
void PluginTest<kMode>::SurviveDamagedPackets() {
  // A fixed seed makes a failing round happen again in the next run.
  std::mt19937 random(1);
  for (int round = 0; round < 10'000; ++round) {
    if (round == 500) SetLogLevel(LogLevel::kOff);
    const Signal request = Publish();
    const Signal seeds[] = {request.Accept("trace"),
                            AskForCookie(request),
                            Notification(1, 2, Items().Add(10, StreamEntry(5, 1))),
                            Notification(2, 7, Items().Add(6, StreamEntry(5, 1))),
                            {vrtc::kStop, vrtc::kRequest, 3, request.items}};
    for (int i = 0; i < 10; ++i) {
      const Signal& seed = seeds[random() % std::size(seeds)];
      // Numbers from 0 to 3 at random give the reliability layer repeats and gaps as well as
      // damage.
      Bytes packet = kMode == StreamMode::kRtc ? Numbered(seed, random() % 4) : seed.Pack();
      // Now and then an acknowledgement that also asks for packets again, to reach that part of
      // the parser in both modes.
      if (random() % 8 == 0)
        packet = Hex("9ECC0005 00000000 41434B00 03 C0 0000 0001 11 01 0000 0003");
      // At least one byte is left, since the next line divides by the size.
      if (random() % 4 == 0) packet.resize(1 + random() % packet.size());
      for (int n = 1 + random() % 3; n > 0; --n) packet[random() % packet.size()] = random();
      Receive(packet);
    }
    // One jump past the longest timeout, so a publish that the packets have not settled ends here.
    // Exactly one result is due either way.
    clock_.AdvanceMs(30'001);
    plugin_.OnTime();
    ASSERT_THAT(std::exchange(seen_.results, {}), SizeIs(1)) << "round " << round;
    // Frees the link for the next publish, whatever state the damaged packets have left it in.
    Post(PluginResetMsg());
    seen_.packets.clear();
    seen_.events.clear();
  }
}

TEST_F(LiveSignaling, SurvivesDamagedPackets) { SurviveDamagedPackets(); }
TEST_F(CallSignaling, SurvivesDamagedPackets) { SurviveDamagedPackets(); }

}  // namespace
}  // namespace zorvnet
