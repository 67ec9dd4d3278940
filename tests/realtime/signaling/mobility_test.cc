// The refresh exchange after an address change, which nothing in the SDK begins yet.

#include <gmock/gmock.h>

#include <optional>
#include <utility>

#include "realtime/signaling/fixtures.h"
#include "realtime/signaling/reliable/reliable_signaling_processor.h"
#include "support/vrtc_wire.h"

namespace zorvnet {
namespace {

namespace vrtc = nexo::test::vrtc;
using testing::ElementsAre;
using testing::FieldsAre;

// The callback passes these by reference, so they are copied here to be checked once it has
// returned.
struct MobilityResult {
  std::string domain;
  std::string session_id;
  std::string nonce;
  SignalCommonStatus status;
};

// Keeps the message ids of what is sent, the refresh results and the events.
struct Recorder : SignalingBaseCallback {
  void OnSubscribeResult(const StreamParam&, const SignalOutcome&,
                         const AcceptedExtensions&) override {}
  void OnPublishResult(const StreamParam&, const SignalOutcome& outcome,
                       const AcceptedExtensions&) override {
    published.push_back(outcome.code);
  }
  void OnSubscribeUpdate(const StreamParam&, const SignalOutcome&) override {}
  void OnPublishUpdate(const StreamParam&, const SignalOutcome&) override {}
  void OnUnsubscribe(const std::string&, const SignalOutcome&) override {}
  void OnUnpublish(const std::string&, const SignalOutcome&) override {}
  void OnMessage(const SignalNotice& notice) override {
    events.emplace_back(notice.type, notice.param1);
  }
  void OnQosMessage(SignalEvent, QosMsgParamRef) override {}
  void OnFirstTempResponse() override {}
  void OnMobilityResult(const std::string& domain, const std::string& session_id,
                        const std::string& nonce, const SignalCommonStatus& status) override {
    refreshed.push_back({domain, session_id, nonce, status});
  }
  // A version-3 message has its message id behind the four bytes of the reliability header.
  void OnSendByteData(std::span<const uint8_t> packet, bool) override {
    // Acknowledgements begin with 0x9E and are left out, because Send takes the last entry as the
    // id of its own message. In a version-2 message the id is at offset 14, hence 14 + 4 = 18
    // here.
    if (packet[0] != 0x9E) sent_msgids.push_back(rtc::LoadBigEndian<uint16_t>(&packet[18]));
  }
  void OnAckSent(uint16_t) override {}
  void OnRetransmission() override {}

  std::vector<uint16_t> sent_msgids;
  std::vector<SignalResult> published;
  std::vector<MobilityResult> refreshed;
  std::vector<std::pair<SignalEvent, int64_t>> events;
};

// Makes mobility_ reachable, so that a test can put the processor into the middle of an exchange.
class MobileProcessor : public ReliableSignalingProcessor {
 public:
  using ReliableSignalingProcessor::ReliableSignalingProcessor;

  // Starts the exchange at the current clock time. That time and these three strings come back in
  // the result, which is how the tests recognise it.
  void BeginExchange() {
    mobility_ = {.started_ms = ZorvnetNowMillis(), .session_id = "s", .domain = "d", .nonce = "n"};
  }
};

class Mobility : public SignalingTestBase {
 protected:
  // Returns the newest id in the recorder. This relies on the request leaving within the call; if
  // it were held back, the last entry would belong to an earlier message.
  uint16_t Send(CommandType type, skein::MessageBody body) {
    processor_.SendSignaling({type, "u", std::move(body), "call"});
    return callback_.sent_msgids.back();
  }

  void Receive(const vrtc::Signal& signal) {
    ByteDataMsg msg;
    msg.buffer = avbase::Buffer::Copy(signal.Pack());
    msg.signal = true;
    processor_.OnReceiveData(msg);
  }

  // Brings the link up with a publish answered by 200, then drops the events of doing so, so that
  // a test sees only what follows.
  void Connect() {
    const uint16_t msgid = Send(CommandType::kPublish, skein::PubParam{.url = "u"});
    Receive({vrtc::kPub, vrtc::kFinal, msgid, vrtc::Items().AddNumber(vrtc::kCodeTag, 200, 2)});
    ASSERT_THAT(callback_.published, ElementsAre(SignalResult::kOk));
    callback_.events.clear();
  }

  uint16_t Refresh() { return Send(CommandType::kRefresh, skein::RefreshParam{{1, 2}}); }

  static vrtc::Signal Redirect(uint16_t msgid, uint16_t code) {
    const vrtc::Items common =
        vrtc::Items().AddText(4, "127.0.0.2").AddNumber(5, 1106, 2).AddText(1, "crumb");
    return {vrtc::kRefresh, vrtc::kFinal, msgid,
            vrtc::Items().AddNumber(vrtc::kCodeTag, code, 2).Add(vrtc::kCommonTag, common)};
  }

  // Declared ahead of processor_, since members are built in this order and the processor is
  // constructed from both.
  SignalConfig config_;
  Recorder callback_;
  MobileProcessor processor_{callback_, config_};
};

// A refresh counts for the exchange only if it was sent after BeginExchange. Either of the two
// that were can end it, whichever is answered first.
TEST_F(Mobility, TheAnswerToARefreshOfTheExchangeEndsIt) {
  Connect();
  const uint16_t outside = Refresh();
  processor_.BeginExchange();
  const int64_t begun_ms = clock_.NowMs();
  const uint16_t first = Refresh();
  const uint16_t second = Refresh();
  clock_.AdvanceMs(70);

  Receive(Redirect(outside, 200));
  EXPECT_TRUE(callback_.refreshed.empty());
  Receive(Redirect(second, 200));
  ASSERT_EQ(callback_.refreshed.size(), 1u);
  const MobilityResult& result = callback_.refreshed[0];
  // These are the strings from BeginExchange, not the text carried by the answer.
  EXPECT_EQ(std::tie(result.domain, result.session_id, result.nonce), std::tuple("d", "s", "n"));
  // Start, end, time taken and refreshes sent. The count is 2 because the refresh from before the
  // exchange is not included.
  EXPECT_THAT(result.status, FieldsAre(begun_ms, begun_ms + 70, 70, 2));

  Receive(Redirect(first, 200));  // The exchange is over.
  EXPECT_EQ(callback_.refreshed.size(), 1u);
  EXPECT_TRUE(callback_.events.empty());
}

TEST_F(Mobility, ARefusedRefreshLosesTheLink) {
  Connect();
  processor_.BeginExchange();
  // Refresh() is evaluated as an argument, so the request has left before its answer arrives. The
  // 503 yields no result, only the event.
  Receive(Redirect(Refresh(), 503));
  EXPECT_TRUE(callback_.refreshed.empty());
  EXPECT_THAT(callback_.events, ElementsAre(FieldsAre(SignalEvent::kLost, -10)));
}

}  // namespace
}  // namespace zorvnet
